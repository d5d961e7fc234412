/*
 * Prepares and reports what happens around an update: it lists serial ports, checks a hex file on
 * request, and decides before sending whether the file may go out. CheckBeforeSending leaves its
 * findings in the settings, the file facts and, when checking is on, the check result, and an
 * empty optional tells the caller to go on. An EHexFile raised while a file is read becomes a
 * message and ExitUsage, whereas faults in a readable file give ExitRefused.
 */
#include "Commands.h"

#include "ExitCode.h"
#include "FileCheck.h"
#include "PortReport.h"
#include "SystemError.h"

#include "HexCheck.h"

#include <limits>

namespace flash {

namespace {

// Codes of zero or below are passed on as 0, so WithCode gets no negative number.
QString FileReason(const ostra::EHexFile &e)
{
    return QStringLiteral("ostra-flash: cannot read %1: %2")
        .arg(e.Path(), ostra::WithCode(ostra::SystemError{e.Code() > 0 ? e.Code() : 0, e.Reason()}));
}

QString FaultLine(const QString &file, const ostra::THexFaultAt &f)
{
    return QStringLiteral("%1:%2: %3").arg(file).arg(f.line).arg(f.text);
}

} // namespace

int ListPortsCommand(const Options &o)
{
    const QStringList lines = ListPorts();
    // One port a line, whatever its name holds.
    for (const QString &line : lines)
        Out(Printable(line) + QLatin1Char('\n'));
    // Finding no ports still ends with ExitUpdated; the remark goes to stderr, so stdout stays
    // empty for a reader.
    if (lines.isEmpty() && !o.quiet)
        Err(QStringLiteral("ostra-flash: no serial ports are present\n"));
    return ExitUpdated;
}

int CheckCommand(const Options &o)
{
    const QString &file = o.settings.file;
    try {
        const int repack = o.settings.repackData;
        // The largest size_t as the limit keeps the fault list from being cut short, unlike the 20
        // faults kept before sending.
        const ostra::THexCheck result =
            ostra::CheckHexFile(file, std::numeric_limits<std::size_t>::max(), repack);
        QString lines;
        for (const ostra::THexFaultAt &f : result.faults)
            lines += FaultLine(file, f) + QLatin1Char('\n');
        Out(lines);
        // Quiet drops only the summary; the fault lines and the exit status stay.
        if (!o.quiet) {
            if (result.clean() && repack)
                Err(QStringLiteral("%1: clean: %2 records, %3 data bytes; repacked to at most %4 data bytes a record: "
                                   "%5 frames\n")
                        .arg(file)
                        .arg(result.records)
                        .arg(result.dataBytes)
                        .arg(repack)
                        .arg(result.repackedFrames));
            else if (result.clean())
                Err(QStringLiteral("%1: clean: %2 records, %3 data bytes\n")
                        .arg(file)
                        .arg(result.records)
                        .arg(result.dataBytes));
            else
                Err(QStringLiteral("%1: %2 fault%3\n")
                        .arg(file)
                        .arg(result.faultCount)
                        .arg(result.faultCount == 1 ? "" : "s"));
        }
        return result.clean() ? ExitUpdated : ExitRefused;
    } catch (const ostra::EHexFile &e) {
        Err(FileReason(e) + QLatin1Char('\n'));
        return ExitUsage;
    }
}

std::optional<int> CheckBeforeSending(Options &o)
{
    FlashSettings &s = o.settings;
    try {
        if (!o.checkFirst) {
            // Nothing is checked on this path, but an unreadable file must still stop the run
            // before the port opens: an EHexFile raised here ends in the catch below.
            ostra::HexLineReader reader;
            reader.open(s.file);
            reader.close();
            s.facts = ReadFileFacts(s.file);
            return std::nullopt;
        }
        constexpr std::size_t Shown = 20;
        // The record of each unit names the content that was checked.
        constexpr int Attempts = 3;
        FileAdmission admitted = AdmitFile(s.file, s.repackData, Shown, Attempts);
        // A reference into admitted: the Clean case moves the check out, so result must not be
        // read after that.
        const ostra::THexCheck &result = admitted.check;
        switch (admitted.verdict) {
        case Admission::Clean:
            s.facts = std::move(admitted.facts);
            s.check = std::move(admitted.check);
            return std::nullopt;
        case Admission::Unreadable:
            Err(QStringLiteral("ostra-flash: cannot read %1: %2\n").arg(s.file, ostra::WithCode(admitted.error)));
            return ExitUsage;
        case Admission::Unsettled:
            Err(QStringLiteral("ostra-flash: %1 changed while it was checked, %2 times; nothing was sent\n")
                    .arg(s.file)
                    .arg(Attempts));
            return ExitUsage;
        case Admission::Faulty:
            break;
        }
        QString text = QStringLiteral("ostra-flash: %1 has %2 fault%3; nothing was sent (%4):\n")
                           .arg(s.file)
                           .arg(result.faultCount)
                           .arg(result.faultCount == 1 ? "" : "s")
                           .arg(s.repackData ? "--check with the same --repack lists them all"
                                             : "--check lists them all, --no-check sends the file as it is");
        for (const ostra::THexFaultAt &f : result.faults)
            text += FaultLine(s.file, f) + QLatin1Char('\n');
        // faultCount goes on counting beyond the list, which was limited to Shown entries: 25
        // faults give 20 lines and "... and 5 more".
        if (result.faultCount > std::uint64_t(result.faults.size()))
            text += QStringLiteral("... and %1 more\n").arg(result.faultCount - result.faults.size());
        Err(text);
        return ExitRefused;
    } catch (const ostra::EHexFile &e) {
        Err(FileReason(e) + QLatin1Char('\n'));
        return ExitUsage;
    }
}

} // namespace flash
