// The gang section: N devices paced at 115200 baud in one ostra-flash against the smallest N, and
// beside it one floor host a port. It measures what more ports cost each port (efficiency, its
// ideal wire time over first frame to done), the host (CPU a frame, share of a core, peak memory a
// port) and the devices' process, with the turnarounds and how busy the machine was; the targets
// for the largest gang against the smallest are said after the tables.

#include "gangrun.h"

#include "benchkit.h"

#include <QTextStream>

#include <map>
#include <vector>

bool GangSection(const Setup &s, QTextStream &out, const QList<int> &sizes, int runs, int bytes)
{
    const QString file = s.work + QStringLiteral("/gang.hex");
    const std::optional<double> paced = PacedFile(file, bytes);
    if (!paced)
        return false;
    const double ideal = *paced;

    // In turns, so that a noisy moment of the machine falls on every size and host alike.
    const bool withFloor = !s.floor.isEmpty();
    std::map<int, std::vector<GangRun>> ours, floors;
    int repeated = 0;
    for (int k = 0; k < runs; ++k) {
        for (int n : sizes) {
            for (bool floor : {false, true}) {
                if (floor && !withFloor)
                    continue;
                GangRun r = GangAgain(s, file, ideal, n, floor ? Host::Floor : Host::Flash, repeated);
                if (!r.ok)
                    return false;
                (floor ? floors : ours)[n].push_back(std::move(r));
            }
        }
    }
    auto keep = [](const std::map<int, std::vector<GangRun>> &all) {
        std::map<int, KeptRuns> kept;
        for (const auto &[n, list] : all)
            kept[n] = Kept(list);
        return kept;
    };
    const std::map<int, KeptRuns> mine = keep(ours), floor = keep(floors);
    const GangRun &one = mine.begin()->second.median;
    const double oneCpu = one.hostCpuUs / double(one.frames);
    const QString ref = QStringLiteral("N=%1").arg(one.ports);

    out << "### Gang: N devices paced at " << Baud << " baud, " << bytes / 1024
        << " KiB each, in one ostra-flash; beside it one floor host a port (median of " << runs
        << " runs by mean efficiency, taken in turns)\n\n"
        << "| N | frames | ideal wire s | efficiency, mean | worst port | vs " << ref
        << " | range over runs | floor efficiency | floor vs " << ref
        << " | ours / floor | turnaround p50 / worst p99 µs | floor's | machine busy |\n"
        << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto &[n, k] : mine) {
        const GangRun &r = k.median;
        out << "| " << n << " | " << r.frames << " | " << Fmt(ideal, 3) << " | " << Fmt(r.meanEfficiency(), 4)
            << " | " << Fmt(r.worstEfficiency(), 4) << " | " << Fmt(r.meanEfficiency() / one.meanEfficiency(), 4)
            << " | " << Fmt(k.low, 4) << "-" << Fmt(k.high, 4);
        const GangRun *f = floor.count(n) ? &floor.at(n).median : nullptr;
        if (f) {
            const GangRun &fOne = floor.begin()->second.median;
            out << " | " << Fmt(f->meanEfficiency(), 4) << " | " << Fmt(f->meanEfficiency() / fOne.meanEfficiency(), 4)
                << " | " << Fmt(r.meanEfficiency() / f->meanEfficiency(), 4);
        } else {
            out << " | - | - | -";
        }
        out << " | " << Fmt(r.p50) << " / " << Fmt(r.p99) << " | "
            << (f ? Fmt(f->p50) + QStringLiteral(" / ") + Fmt(f->p99) : QStringLiteral("-")) << " | "
            << Fmt(100.0 * r.machineBusy) << " % |\n";
    }
    out << "\n| N | ostra-flash CPU µs/frame | vs " << ref << " | ostra-flash % of a core | peak RSS KiB | KiB a port over "
        << ref << " | simulators CPU µs/frame | simulators % of a core | floor hosts CPU µs/frame |\n"
        << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto &[n, k] : mine) {
        const GangRun &r = k.median;
        const double cpu = r.hostCpuUs / double(r.frames);
        out << "| " << n << " | " << Fmt(cpu, 1) << " | " << Fmt(cpu / oneCpu, 2) << "x | "
            << Fmt(100.0 * r.hostCpuUs / (r.windowSec * 1e6), 1) << " | " << r.hostPeakKiB << " | "
            << (n == one.ports ? QStringLiteral("-") : Fmt(double(r.hostPeakKiB - one.hostPeakKiB) / (n - one.ports), 1))
            << " | " << Fmt(r.simCpuUs / double(r.frames), 1) << " | "
            << Fmt(100.0 * r.simCpuUs / (r.simWindowSec * 1e6), 1) << " | "
            << (floor.count(n) ? Fmt(floor.at(n).median.hostCpuUs / double(floor.at(n).median.frames), 1)
                               : QStringLiteral("-"))
            << " |\n";
    }
    // The targets: the largest gang against the reference.
    const GangRun &big = mine.rbegin()->second.median;
    if (big.ports != one.ports) {
        const double eff = big.meanEfficiency() / one.meanEfficiency();
        const double cpu = big.hostCpuUs / double(big.frames) / oneCpu;
        const double perPort = double(big.hostPeakKiB - one.hostPeakKiB) / (big.ports - one.ports);
        auto verdict = [](bool met) { return met ? QStringLiteral("met") : QStringLiteral("not met"); };
        out << "\nN=" << big.ports << " against " << ref << ": per-port efficiency " << Fmt(eff, 4)
            << " (target at least 0.98: " << verdict(eff >= 0.98) << ")";
        if (floor.count(big.ports) && floor.count(one.ports))
            out << ", the floor hosts' "
                << Fmt(floor.at(big.ports).median.meanEfficiency() / floor.at(one.ports).median.meanEfficiency(), 4);
        out << "; CPU per frame " << Fmt(cpu, 2) << "x (target at most 1.2x: " << verdict(cpu <= 1.2)
            << "); peak RSS " << Fmt(perPort, 0) << " KiB a port more (target at most 256: "
            << verdict(perPort <= 256) << ").\n";
    }
    if (repeated > 0)
        out << "\nRuns taken again after a failure (see the bench's stderr): " << repeated << ".\n";
    out.flush();
    return true;
}
