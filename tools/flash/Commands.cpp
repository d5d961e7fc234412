#include "Commands.h"

#include "ExitCode.h"
#include "FileCheck.h"
#include "PortReport.h"
#include "SystemError.h"

#include "HexCheck.h"

#include <cstdio>
#include <limits>

namespace flash {

namespace {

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
    if (lines.isEmpty() && !o.quiet)
        std::fprintf(stderr, "ostra-flash: no serial ports are present\n");
    return ExitUpdated;
}

int CheckCommand(const Options &o)
{
    const QString &file = o.settings.file;
    try {
        const int repack = o.settings.repackData;
        const ostra::THexCheck result =
            ostra::CheckHexFile(file, std::numeric_limits<std::size_t>::max(), repack);
        for (const ostra::THexFaultAt &f : result.faults)
            Out(FaultLine(file, f) + QLatin1Char('\n'));
        std::fflush(stdout);
        if (!o.quiet) {
            if (result.clean() && repack)
                std::fprintf(stderr, "%s: clean: %llu records, %llu data bytes; repacked to at most %d data bytes a "
                                     "record: %llu frames\n",
                             qPrintable(file), static_cast<unsigned long long>(result.records),
                             static_cast<unsigned long long>(result.dataBytes), repack,
                             static_cast<unsigned long long>(result.repackedFrames));
            else if (result.clean())
                std::fprintf(stderr, "%s: clean: %llu records, %llu data bytes\n", qPrintable(file),
                             static_cast<unsigned long long>(result.records),
                             static_cast<unsigned long long>(result.dataBytes));
            else
                std::fprintf(stderr, "%s: %llu fault%s\n", qPrintable(file),
                             static_cast<unsigned long long>(result.faultCount), result.faultCount == 1 ? "" : "s");
        }
        return result.clean() ? ExitUpdated : ExitRefused;
    } catch (const ostra::EHexFile &e) {
        std::fprintf(stderr, "%s\n", qPrintable(FileReason(e)));
        return ExitUsage;
    }
}

std::optional<int> CheckBeforeSending(Options &o)
{
    FlashSettings &s = o.settings;
    try {
        if (!o.checkFirst) {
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
        const ostra::THexCheck &result = admitted.check;
        switch (admitted.verdict) {
        case Admission::Clean:
            s.facts = std::move(admitted.facts);
            s.check = std::move(admitted.check);
            return std::nullopt;
        case Admission::Unreadable:
            std::fprintf(stderr, "ostra-flash: cannot read %s: %s\n", qPrintable(s.file),
                         qPrintable(ostra::WithCode(admitted.error)));
            return ExitUsage;
        case Admission::Unsettled:
            std::fprintf(stderr, "ostra-flash: %s changed while it was checked, %d times; nothing was sent\n",
                         qPrintable(s.file), Attempts);
            return ExitUsage;
        case Admission::Faulty:
            break;
        }
        std::fprintf(stderr, "ostra-flash: %s has %llu fault%s; nothing was sent (%s):\n", qPrintable(s.file),
                     static_cast<unsigned long long>(result.faultCount), result.faultCount == 1 ? "" : "s",
                     s.repackData ? "--check with the same --repack lists them all"
                                  : "--check lists them all, --no-check sends the file as it is");
        for (const ostra::THexFaultAt &f : result.faults)
            std::fprintf(stderr, "%s\n", qPrintable(FaultLine(s.file, f)));
        if (result.faultCount > std::uint64_t(result.faults.size()))
            std::fprintf(stderr, "... and %llu more\n",
                         static_cast<unsigned long long>(result.faultCount - result.faults.size()));
        return ExitRefused;
    } catch (const ostra::EHexFile &e) {
        std::fprintf(stderr, "%s\n", qPrintable(FileReason(e)));
        return ExitUsage;
    }
}

} // namespace flash
