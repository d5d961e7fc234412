#include "UnitReport.h"

#include "OutputFile.h"
#include "SystemError.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

#include <algorithm>

namespace flash {

RecordContext RecordContext::OfThisProcess()
{
    RecordContext c;
    c.station = QSysInfo::machineHostName();
    c.operatorName = qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME", qEnvironmentVariable("LOGNAME")));
    c.program = QCoreApplication::applicationName();
    if (!c.program.isEmpty() && !QCoreApplication::applicationVersion().isEmpty())
        c.program += QLatin1Char(' ') + QCoreApplication::applicationVersion();
    return c;
}

store::UnitRecord RecordOf(const FlashOutcome &u, const QString &port, const QString &file,
                           const std::optional<FileFacts> &facts, const RecordContext &context)
{
    const FlashFigures &f = u.figures;
    store::UnitRecord r;
    r.uuid = u.uuid;
    r.unit = u.unit;
    r.start = u.started;
    r.end = u.ended;
    r.port = port;
    r.device = u.device;
    r.usb = u.usbId;
    r.serial = u.serialNumber;
    r.file = facts ? facts->path : QFileInfo(file).absoluteFilePath();
    if (facts)
        r.sha256 = QString::fromLatin1(facts->sha256);
    r.result = QString::fromLatin1(RecordResultName(u.result));
    r.exit = u.exitCode;
    r.frames = f.frame;
    r.bytes = f.bytes;
    r.resends = f.resends;
    r.seconds = f.seconds;
    r.message = u.message;
    r.unitId = u.unitId;
    r.patch = u.patch;
    r.imageSha256 = u.imageSha256;
    r.station = context.station;
    r.operatorName = context.operatorName;
    r.program = context.program;
    r.profile = context.profile;
    r.profileSha256 = context.profileSha256;
    return r;
}

QByteArray UnitReportLine(const FlashOutcome &u, const QString &port, const QString &file,
                          const std::optional<FileFacts> &facts, const RecordContext &context)
{
    return store::RecordLine(RecordOf(u, port, file, facts, context));
}

namespace {

// The highest unit number in an existing report; a line cut short (a power cut) or of another kind
// is passed over.
long LastUnitIn(const QString &path)
{
    // Nothing but a regular file is read: a FIFO would hold the open for ever (the open below refuses it).
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return 0;
    long last = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        last = std::max(last, long(o.value(QLatin1String("unit")).toInteger()));
    }
    return last;
}

} // namespace

QString ReportFile::open(const QString &path, long *lastUnit)
{
    m_path = path;
    if (lastUnit)
        *lastUnit = LastUnitIn(path);
    const auto refused = m_file.open(path, ostra::OutputFile::Mode::Append);
    return refused ? ostra::WithCode(*refused) : QString();
}

QString ReportFile::append(const QByteArray &line)
{
    if (!m_file.isOpen())
        return QStringLiteral("the report is not open");
    const auto failed = m_file.appendDurably(line);
    return failed ? ostra::WithCode(*failed) : QString();
}

} // namespace flash
