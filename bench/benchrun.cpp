// The benchmark: our command-line flasher against the simulated device on a pseudo-terminal,
// paced like a 115200-baud line and unpaced, side by side with the floor host, plus memory; the
// paced sections of repacking (repackbench.cpp) and unit IDs written into the image
// (unitidbench.cpp). Prints markdown tables; see bench.sh.

#include "benchkit.h"
#include "HexFixture.h"
#include "TestFiles.h"
#include "repackbench.h"
#include "TestPrograms.h"
#include "unitidbench.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// Paces the device and also goes into the ideal wire time; the two must be the same rate for the
// efficiency to mean anything.
constexpr double Baud = 115200.0;

// How the generated file is cut into records. Longer records mean fewer frames for the same image:
// 64 KiB is 4096 data records of 16 bytes, but 2731 of 24.
struct Shape {
    const char *name;
    int perRecord;
    QByteArray eol;
};

struct Sized {
    QString label;
    int bytes;
};

// Samples of a child's peak memory take CPU from the run being measured; a few a second do.
constexpr int SampleUs = 5000;

// Times and turnarounds are the device's view, while CPU and memory are taken from the host
// process as it ended.
struct Run {
    bool ok = false;
    double transferSec = 0;  // first frame to end, as the device saw it
    long frames = 0;
    double p50 = 0, p99 = 0;
    double cpuPerFrameUs = 0;
    long maxRssKiB = 0;
};

struct Setup {
    QString bin;    // build/bin
    QString floor;  // the floor host
    QString work;
};

// One transfer: the device (paced or not) on a fresh pty, and one host against it.
Run Transfer(const Setup &s, const QString &hexFile, bool paced, bool floorHost)
{
    // The port is known only once the device has printed it, so the command line is built then.
    // Both hosts face the same kind of device and the same file, which leaves the host as the
    // difference between their runs.
    const auto host = [&](const QString &port) {
        return floorHost ? QStringList{s.floor, port, hexFile}
                         : QStringList{s.bin + QStringLiteral("/ostra-flash"), QStringLiteral("-q"),
                                       QStringLiteral("--no-check"), QStringLiteral("--port"), port, hexFile};
    };
    // A baud of 0 leaves the option out, so the device answers at once. No adapter latency is
    // added and no image is kept in either case.
    const DeviceRun d = UpdateAgainstDevice(s.bin, s.work, {paced ? int(Baud) : 0, 0, false}, host, SampleUs);
    Run r;
    r.ok = d.ok;
    r.frames = d.frames();
    r.transferSec = d.seconds();
    r.p50 = d.p50Us();
    r.p99 = d.p99Us();
    // A failed run comes through here too, possibly with no frames, hence the check before
    // dividing.
    r.cpuPerFrameUs = r.frames ? double(d.host.cpuUs) / double(r.frames) : 0;
    r.maxRssKiB = d.host.maxRssKiB;
    return r;
}

// A ratio above 1 means ours was faster: a floor time of 2.0 s against our 1.6 s gives 1.25.
struct Comparison {
    Run ours, floor;       // the median run of each by transfer time
    double lowRatio = 0;   // floor time / our time, lowest and highest over the pairs
    double highRatio = 0;
    bool ok = false;
};

// Ours and the floor, n runs each, taken in turns so that a noisy moment of the machine falls on
// both.
Comparison Compare(const Setup &s, const QString &file, bool paced, int n)
{
    std::vector<Run> ours, floor;
    Comparison c;
    for (int i = 0; i < n; ++i) {
        ours.push_back(Transfer(s, file, paced, false));
        floor.push_back(Transfer(s, file, paced, true));
        // One failure ends the comparison. The pair it happened in fills the result so that the
        // table still gets a row, and ok stays false.
        if (!ours.back().ok || !floor.back().ok) {
            c.ours = ours.back();
            c.floor = floor.back();
            return c;
        }
        const double ratio = floor.back().transferSec / ours.back().transferSec;
        // The first pair sets both ends of the range; starting from the default 0, the lowest
        // would never move.
        c.lowRatio = i ? std::min(c.lowRatio, ratio) : ratio;
        c.highRatio = i ? std::max(c.highRatio, ratio) : ratio;
    }
    // Works on a copy, so the caller's order is kept. With 5 runs it picks index 2, the middle
    // one; with 4 also index 2, the upper of the two middle ones. Nothing is averaged, so the
    // figures of a row belong to one real run. The list must not be empty, which is why main never
    // asks for fewer than one run. Ours and the floor are picked separately and may come from
    // different pairs.
    const auto median = [](std::vector<Run> runs) {
        std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.transferSec < b.transferSec; });
        return runs[runs.size() / 2];
    };
    c.ours = median(ours);
    c.floor = median(floor);
    c.ok = true;
    return c;
}

// The generated file, or a word on stderr saying it could not be written.
bool WriteWhole(const QString &path, const QByteArray &text)
{
    if (WriteFile(path, text))
        return true;
    std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(path));
    return false;
}

// Peak memory of the window program after it has come up, or 0 when it cannot be started.
long WindowRssKiB(const Setup &s)
{
    // Set only around the start, for the child to inherit: the offscreen platform lets the window
    // program run without a display. It is taken back before the failure return as well.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Child w;
    const bool started = w.start({s.bin + QStringLiteral("/ostra-bootloader")});
    qunsetenv("QT_QPA_PLATFORM");
    if (!started)
        return 0;
    QThread::msleep(1500);
    // The kernel's peak must be read while the process lives, since its /proc entry goes away with
    // it. The wait below gives a second reading, and the larger one counts.
    const long peak = ProcStatusKiB(w.pid(), "VmHWM");
    ::kill(w.pid(), SIGTERM);
    return std::max(peak, w.wait(-1, SampleUs).maxRssKiB);
}

// A dash stands where the floor has no figure to divide by, as after a failed run.
QString Ratio(double ours, double floor) { return floor > 0 ? Fmt(ours / floor, 2) + QStringLiteral("x") : QStringLiteral("-"); }

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Measures ostra-flash against the wire and against a minimal host: paced (--paced), repacking (--repack), "
        "unit IDs written into the image (--unit-ids), unpaced with memory (--unpaced). All when none is given."));
    p.addHelpOption();
    QCommandLineOption quick(QStringLiteral("quick"), QStringLiteral("A small run that only checks the bench works."));
    QCommandLineOption bin(QStringLiteral("bin"), QStringLiteral("Folder of the built programs."), QStringLiteral("DIR"));
    QCommandLineOption floorOpt(QStringLiteral("floor"), QStringLiteral("The floor host program."), QStringLiteral("PATH"));
    QCommandLineOption repeat(QStringLiteral("repeat"), QStringLiteral("Unpaced runs per host for files up to 1 MiB (median kept)."),
                              QStringLiteral("N"), QStringLiteral("3"));
    QCommandLineOption paced(QStringLiteral("paced-runs"), QStringLiteral("Paced runs per host (median kept)."),
                             QStringLiteral("N"), QStringLiteral("5"));
    QCommandLineOption pacedSection(QStringLiteral("paced"), QStringLiteral("The paced section."));
    QCommandLineOption repackSection(QStringLiteral("repack"), QStringLiteral("The repacking section."));
    QCommandLineOption idSection(QStringLiteral("unit-ids"), QStringLiteral("The section of unit IDs written into the image."));
    QCommandLineOption unpacedSection(QStringLiteral("unpaced"), QStringLiteral("The unpaced section and memory."));
    p.addOptions({quick, bin, floorOpt, repeat, paced, pacedSection, repackSection, idSection, unpacedSection});
    p.process(app);

    // The folder and the files generated in it are removed when main returns, early returns
    // included.
    QTemporaryDir work;
    Setup s{p.value(bin), p.value(floorOpt), work.path()};
    if (s.bin.isEmpty() || s.floor.isEmpty()) {
        std::fprintf(stderr, "bench: --bin and --floor are required\n");
        return 2;
    }
    const bool isQuick = p.isSet(quick);
    // Text that is not a number converts to 0 and is raised to one run. A quick run ignores
    // --repeat.
    const int n = isQuick ? 1 : std::max(1, p.value(repeat).toInt());
    // Naming any section turns the others off unless they are named too.
    const bool all = !p.isSet(pacedSection) && !p.isSet(repackSection) && !p.isSet(idSection) && !p.isSet(unpacedSection);

    const Shape shapes[] = {{"16-byte records, CR LF", 16, "\r\n"}, {"24-byte records, LF", 24, "\n"}};
    const QList<Sized> sizes = isQuick ? QList<Sized>{{QStringLiteral("8 KiB"), 8 * 1024}}
                                       : QList<Sized>{{QStringLiteral("64 KiB"), 64 * 1024},
                                                      {QStringLiteral("1 MiB"), 1024 * 1024},
                                                      {QStringLiteral("16 MiB"), 16 * 1024 * 1024}};
    QTextStream out(stdout);
    // Cleared by a failure and turned into the exit status at the very end, so the remaining
    // tables are still measured. Where a section is called in the same expression as this flag,
    // the call stands on the left of &&, or an earlier failure would skip the section.
    bool allOk = true;

    // Set outside the paced section because the repacking and unit ID sections take it too.
    const int pacedRuns = isQuick ? 1 : std::max(1, p.value(paced).toInt());
    if (all || p.isSet(pacedSection)) {
        out << "### Paced at 115200 baud (device answers as the line would deliver), median of " << pacedRuns
            << " runs each, taken in turns\n\n"
            << "| file | frames | ideal wire s | ostra-flash s | efficiency | floor s | floor efficiency | ours / floor "
               "| range over pairs |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const Shape &shape : shapes) {
            const Sized size = sizes.first();  // the line is slow: the smallest size says it all
            const HexFixture fx = MakeHex(0x08000000, size.bytes, shape.perRecord, shape.eol);
            const QString file = s.work + QStringLiteral("/paced.hex");
            if (!WriteWhole(file, fx.text))
                return 2;
            const double ideal = IdealWireSec(fx, Baud);
            const Comparison c = Compare(s, file, true, pacedRuns);
            allOk = allOk && c.ok;
            // 1.0 would mean the line was never left waiting: an ideal 16.4 s over a measured 16.8
            // s is 0.976. A failed run without a time shows 0.
            const double effOurs = c.ours.transferSec > 0 ? ideal / c.ours.transferSec : 0;
            const double effFloor = c.floor.transferSec > 0 ? ideal / c.floor.transferSec : 0;
            // Both efficiencies share the same ideal, so ours / floor comes down to floor time
            // over our time, the same ratio as the range in the last column.
            out << "| " << size.label << ", " << shape.name << " | " << c.ours.frames << " | " << Fmt(ideal, 3) << " | "
                << Fmt(c.ours.transferSec, 3) << " | " << Fmt(effOurs, 4) << " | " << Fmt(c.floor.transferSec, 3) << " | "
                << Fmt(effFloor, 4) << " | " << Fmt(effFloor > 0 ? effOurs / effFloor : 0, 4) << " | "
                << Fmt(c.lowRatio, 3) << "-" << Fmt(c.highRatio, 3) << " |\n";
            // A paced 64 KiB transfer takes over 16 s, so each row is shown as soon as it is
            // there.
            out.flush();
        }
    }

    // Behind slow adapters too: three pairs show the spread, and a 16 ms pair takes over two minutes.
    if (all || p.isSet(repackSection))
        allOk = RepackTable(s.bin, s.work, std::min(pacedRuns, 3), isQuick, out) && allOk;
    // Each unit's ID written into the image as it streams, against the file as it stands.
    if (all || p.isSet(idSection))
        allOk = UnitIdTable(s.bin, s.work, pacedRuns, isQuick, out) && allOk;

    if (all || p.isSet(unpacedSection)) {
        out << "\n### Unpaced (device answers at once): host turnaround, XON written to next frame's first byte\n\n"
            << "| file | frames | p50 µs | p99 µs | frames/s | CPU µs/frame | floor p50 | floor p99 | floor frames/s "
               "| floor CPU µs/frame | p50 ratio | p99 ratio | peak RSS KiB |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        long rssSmall = 0, rssLarge = 0;
        for (const Sized &size : sizes) {
            for (const Shape &shape : shapes) {
                const HexFixture fx = MakeHex(0x08000000, size.bytes, shape.perRecord, shape.eol);
                const QString file = s.work + QStringLiteral("/unpaced.hex");
                if (!WriteWhole(file, fx.text))
                    return 2;
                // Larger files run once, whatever --repeat says; exactly 1 MiB still gets all n
                // runs.
                const int runs = size.bytes > 1024 * 1024 ? 1 : n;
                const Comparison c = Compare(s, file, false, runs);
                const Run &ours = c.ours;
                const Run &fl = c.floor;
                allOk = allOk && c.ok;
                // The addresses tell the first and last size apart from the others, which works
                // because the loop refers to the list's own elements. In a quick run there is a
                // single size, so both memory rows show the same figure. The peak is that of the
                // median run by time, not the highest of all runs.
                if (&size == &sizes.first() && shape.perRecord == 16)
                    rssSmall = ours.maxRssKiB;
                if (&size == &sizes.last() && shape.perRecord == 16)
                    rssLarge = ours.maxRssKiB;
                // Counted over first frame to done, so the host's start-up does not lower the
                // rate.
                const auto fps = [](const Run &r) { return r.transferSec > 0 ? double(r.frames) / r.transferSec : 0; };
                out << "| " << size.label << ", " << shape.name << " | " << ours.frames << " | " << Fmt(ours.p50, 1) << " | "
                    << Fmt(ours.p99, 1) << " | " << Fmt(fps(ours)) << " | " << Fmt(ours.cpuPerFrameUs, 1) << " | "
                    << Fmt(fl.p50, 1) << " | " << Fmt(fl.p99, 1) << " | " << Fmt(fps(fl)) << " | "
                    << Fmt(fl.cpuPerFrameUs, 1) << " | " << Ratio(ours.p50, fl.p50) << " | " << Ratio(ours.p99, fl.p99)
                    << " | " << ours.maxRssKiB << " |\n";
                out.flush();
            }
        }

        // The difference between the two ostra-flash rows shows how much of its memory follows the
        // size of the file.
        out << "\n### Memory\n\n| what | peak RSS KiB |\n|---|---:|\n"
            << "| ostra-flash, " << sizes.first().label << " | " << rssSmall << " |\n"
            << "| ostra-flash, " << sizes.last().label << " | " << rssLarge << " |\n";
        // The window program is optional: when it is not in the folder, its row is left out and
        // the bench does not fail.
        if (QFile::exists(s.bin + QStringLiteral("/ostra-bootloader")))
            out << "| window at start (offscreen) | " << WindowRssKiB(s) << " |\n";
        out.flush();
    }
    // Status 1 means that something was measured but a run failed; 2 is for missing options or a
    // file that could not be written.
    if (!allOk) {
        std::fprintf(stderr, "bench: some runs failed\n");
        return 1;
    }
    return 0;
}
