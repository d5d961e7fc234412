#include "UnitReport.h"

#include "OutputFile.h"
#include "SystemError.h"

#include <QFileInfo>

namespace flash {

QByteArray UnitReportLine(const FlashOutcome &u, const QString &port, const QString &file,
                          const std::optional<FileFacts> &facts)
{
    const FlashFigures &f = u.figures;
    store::UnitRecord r;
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
    return store::RecordLine(r);
}

QString ReportFile::open(const QString &path)
{
    m_path = path;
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
