// The station's window section: the paced gang through ostra-station (Qt's offscreen platform,
// preloaded and started by its command line) and through one ostra-flash, in turns. It measures what
// the window's table, log and painting cost the ports (efficiency against the command line's) and
// what the window itself costs a frame (CPU of every thread, peak memory).

#include "gangrun.h"

#include "benchkit.h"

#include <QFileInfo>
#include <QTextStream>

#include <map>
#include <vector>

bool WindowSection(const Setup &s, QTextStream &out, int n, int runs, int bytes)
{
    if (!QFileInfo::exists(s.bin + QStringLiteral("/ostra-station"))) {
        out << "### The station's window\n\nNot measured: this build has no ostra-station.\n";
        out.flush();
        return true;
    }
    // No display needed: Qt's offscreen platform paints into memory as a screen's would.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString file = s.work + QStringLiteral("/window.hex");
    const std::optional<double> paced = PacedFile(file, bytes);
    if (!paced)
        return false;
    const double ideal = *paced;
    const Host hosts[] = {Host::Flash, Host::Window};
    std::map<Host, std::vector<GangRun>> all;
    int repeated = 0;
    for (int k = 0; k < runs; ++k)
        for (Host host : hosts) {
            GangRun r = GangAgain(s, file, ideal, n, host, repeated);
            if (!r.ok)
                return false;
            all[host].push_back(std::move(r));
        }
    std::map<Host, KeptRuns> kept;
    for (const auto &[host, list] : all)
        kept[host] = Kept(list);
    out << "### The station's window: " << n << " devices paced at " << Baud << " baud, " << bytes / 1024
        << " KiB each, through ostra-station (offscreen platform) and through ostra-flash, taken in turns (median of "
        << runs << " runs by mean efficiency)\n\n"
        << "| host | efficiency, mean | worst port | range over runs | turnaround p50 / worst p99 µs | CPU µs/frame "
           "| % of a core | peak RSS KiB | machine busy |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (Host host : hosts) {
        const GangRun &r = kept[host].median;
        out << "| " << HostName(host) << " | " << Fmt(r.meanEfficiency(), 4) << " | " << Fmt(r.worstEfficiency(), 4)
            << " | " << Fmt(kept[host].low, 4) << "-" << Fmt(kept[host].high, 4) << " | " << Fmt(r.p50) << " / "
            << Fmt(r.p99) << " | " << Fmt(r.hostCpuUs / double(r.frames), 1) << " | "
            << Fmt(100.0 * r.hostCpuUs / (r.windowSec * 1e6), 1) << " | " << r.hostPeakKiB << " | "
            << Fmt(100.0 * r.machineBusy) << " % |\n";
    }
    const GangRun &flash = kept[Host::Flash].median, &window = kept[Host::Window].median;
    const double eff = window.meanEfficiency() / flash.meanEfficiency();
    const double cpu = (window.hostCpuUs / double(window.frames)) / (flash.hostCpuUs / double(flash.frames));
    out << "\nThe window against the command line: per-port efficiency " << Fmt(eff, 4) << " (goal at least 0.98: "
        << (eff >= 0.98 ? "met" : "not met") << "); CPU a frame " << Fmt(cpu, 2) << "x.\n";
    if (repeated > 0)
        out << "\nRuns taken again after a failure (see the bench's stderr): " << repeated << ".\n";
    out.flush();
    return true;
}
