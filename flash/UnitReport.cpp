/*
 * Builds a unit's record from its outcome and appends it to the report as a line. RecordOf()
 * merges the outcome, the port, the file's facts and the station's context; UnitReportLine() turns
 * that record into bytes; ReportFile writes them. open() has to succeed before append() is of use,
 * and both return an empty text on success.
 */
#include "UnitReport.h"

#include "LoginName.h"
#include "OutputFile.h"
#include "RecordedIds.h"
#include "SystemError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSysInfo>


namespace flash {

// The profile and its digest stay empty here, for the caller to fill in.
RecordContext RecordContext::OfThisProcess()
{
    RecordContext c;
    c.station = QSysInfo::machineHostName();
    c.operatorName = ostra::LoginName();
    c.program = QCoreApplication::applicationName();
    // The version is added only when there is a name for it to follow; a version alone would read
    // as the program's name.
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
    // Without facts the path comes from the name as given, made absolute against the current
    // directory, and the file's digest stays empty.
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

// The path is kept before the file is opened, so path() names the report even when opening it was
// refused.
QString ReportFile::open(const QString &path, long *lastUnit)
{
    m_path = path;
    if (lastUnit) {
        // Nothing but a regular file is read: a FIFO would hold the open for ever (the open below
        // refuses it). A report that cannot be read for its numbers cannot be appended to either.
        store::RecordedUnits recorded;
        // A missing report is skipped, and `lastUnit` then gets the value a fresh RecordedUnits
        // starts with.
        if (QFileInfo(path).isFile())
            store::ReadRecordedUnits(path, &recorded);
        *lastUnit = recorded.lastUnit;
    }
    const auto refused = m_file.open(path, ostra::OutputFile::Mode::Append);
    return refused ? ostra::WithCode(*refused) : QString();
}

// Writes the line as it stands: the newline has to be in it already, as it is in one from
// UnitReportLine().
QString ReportFile::append(const QByteArray &line)
{
    if (!m_file.isOpen())
        return QStringLiteral("the report is not open");
    const auto failed = m_file.appendDurably(line);
    return failed ? ostra::WithCode(*failed) : QString();
}

} // namespace flash
