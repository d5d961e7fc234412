// The benchmark's Windows section: ostra-flash.exe under Wine against the same simulated device as
// the Linux build, paced like a 115200-baud line and unpaced, the two builds taken in turns; and the
// memory of the process Wine runs the program in. Prints markdown tables; see bench.sh.
//
// Wine runs the program in the process it was started as (the wine loader execs into it), so that
// process's pid, CPU time and VmHWM are the program's together with Wine's own code in it. The
// server every Wine process talks to for its handles and waits is a process apart: this section
// starts one of its own, in the foreground, to charge its CPU to the runs it served.

#include "benchkit.h"
#include "HexFixture.h"
#include "TestFiles.h"
#include "TestPrograms.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <csignal>

namespace {

constexpr int Baud = 115200;
// The COM number the device's pseudo-terminal is linked as, in the bench's own Wine prefix.
constexpr int ComNumber = 40;
// Samples of the hosts' peak memory take CPU from the run being measured; a few a second do.
constexpr int SampleUs = 5000;

enum class Build { Linux, Windows };

struct Setup {
    QString bin;         // the Linux build's programs: ostra-flash, ostra-devsim
    QString exe;         // ostra-flash.exe
    QString wine;        // the wine loader
    QString prefix;      // WINEPREFIX
    QString work;
    pid_t server = -1;   // the Wine server this section started
};

struct Run {
    bool ok = false;
    double seconds = 0;     // first frame to done, as the device saw it
    long frames = 0;
    double p50 = 0, p99 = 0;
    double cpuUs = 0;       // the host's process
    double serverCpuUs = 0; // the Wine server's, over the run
    long peakKiB = 0;       // the host's process
};

// Wine's drive Z: is the root of the Linux file system.
QString WindowsPath(const QString &path)
{
    return QStringLiteral("Z:") + QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString ComLink(const Setup &s) { return s.prefix + QStringLiteral("/dosdevices/com%1").arg(ComNumber); }

// One update by one build; the image the device built must be the file's data.
Run Update(const Setup &s, Build build, const HexFixture &fx, const QString &hex, int baud)
{
    const auto host = [&](const QString &pty) -> QStringList {
        if (build == Build::Linux)
            return {s.bin + QStringLiteral("/ostra-flash"), QStringLiteral("-q"), QStringLiteral("--no-check"),
                    QStringLiteral("--port"), pty, hex};
        QFile::remove(ComLink(s));
        if (!QFile::link(pty, ComLink(s))) {
            std::fprintf(stderr, "bench: cannot link %s to %s\n", qPrintable(ComLink(s)), qPrintable(pty));
            return {};
        }
        return {s.wine, s.exe, QStringLiteral("-q"), QStringLiteral("--no-check"), QStringLiteral("--port"),
                QStringLiteral("COM%1").arg(ComNumber), WindowsPath(hex)};
    };
    const qint64 server0 = ThreadsCpuNs(s.server);
    const DeviceRun d = UpdateAgainstDevice(s.bin, s.work, {baud, 0, true}, host, SampleUs);
    const qint64 server1 = ThreadsCpuNs(s.server);
    if (build == Build::Windows)
        QFile::remove(ComLink(s));
    Run r;
    r.ok = d.ok && d.image == fx.data;
    if (d.ok && !r.ok)
        std::fprintf(stderr, "bench: the image the device built differs from the file's data\n");
    r.seconds = d.seconds();
    r.frames = d.frames();
    r.p50 = d.p50Us();
    r.p99 = d.p99Us();
    r.cpuUs = double(d.host.cpuUs);
    r.peakKiB = d.host.maxRssKiB;
    if (build == Build::Windows && server0 >= 0 && server1 >= 0)
        r.serverCpuUs = double(server1 - server0) / 1000.0;
    return r;
}

struct Pairs {
    bool ok = false;
    Run onLinux, onWindows;  // the median run of each by time
    double lowRatio = 0, highRatio = 0;  // Linux time / Windows time, over the pairs
    long peakKiBLinux = 0, peakKiBWindows = 0;  // the highest of all runs
};

// n runs of each build, in turns, which goes first alternating, so that a noisy moment of the
// machine falls on both.
Pairs InTurns(const Setup &s, const HexFixture &fx, const QString &hex, int baud, int n)
{
    Pairs p;
    std::vector<Run> linuxRuns, windowsRuns;
    for (int i = 0; i < n; ++i) {
        const Build first = i % 2 ? Build::Windows : Build::Linux;
        const Build second = i % 2 ? Build::Linux : Build::Windows;
        const Run a = Update(s, first, fx, hex, baud);
        const Run b = a.ok ? Update(s, second, fx, hex, baud) : Run{};
        if (!a.ok || !b.ok)
            return p;
        linuxRuns.push_back(first == Build::Linux ? a : b);
        windowsRuns.push_back(first == Build::Linux ? b : a);
        const double ratio = linuxRuns.back().seconds / windowsRuns.back().seconds;
        p.lowRatio = i ? std::min(p.lowRatio, ratio) : ratio;
        p.highRatio = i ? std::max(p.highRatio, ratio) : ratio;
        p.peakKiBLinux = std::max(p.peakKiBLinux, linuxRuns.back().peakKiB);
        p.peakKiBWindows = std::max(p.peakKiBWindows, windowsRuns.back().peakKiB);
    }
    const auto median = [](std::vector<Run> runs) {
        std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.seconds < b.seconds; });
        return runs[runs.size() / 2];
    };
    p.onLinux = median(linuxRuns);
    p.onWindows = median(windowsRuns);
    p.ok = true;
    return p;
}

// Wine's server for the prefix, in the foreground as our child. It ends by `wineserver -k`, which
// takes every Wine process of the prefix with it: the services the first program started outlive
// a server that is only stopped, waiting for it for good.
class WineServer {
public:
    explicit WineServer(const QString &program) : m_program(program) {}
    ~WineServer() { stop(); }
    bool start()
    {
        killAll();
        return m_server.start({m_program, QStringLiteral("-f"), QStringLiteral("-p")});
    }
    pid_t pid() const { return m_server.pid(); }
    void stop()
    {
        if (m_server.pid() <= 0)
            return;
        killAll();
        m_server.stop(SIGTERM, 10000);
    }

private:
    void killAll()
    {
        Child k;
        if (k.start({m_program, QStringLiteral("-k")}))
            k.wait(30000);
    }
    QString m_program;
    Child m_server;
};

// Runs a Wine program to its end; its exit status and peak memory.
ChildEnd RunWine(const Setup &s, const QStringList &args, int timeoutMs)
{
    Child c;
    if (!c.start(QStringList{s.wine} + args))
        return {};
    return c.wait(timeoutMs, SampleUs);
}


} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Measures ostra-flash.exe under Wine beside the Linux ostra-flash, against the same simulated device.\n"
        "The Wine prefix must exist (WINEPREFIX or --prefix); this program starts and stops its Wine server."));
    p.addHelpOption();
    QCommandLineOption quick(QStringLiteral("quick"), QStringLiteral("A small run that only checks the section works."));
    QCommandLineOption bin(QStringLiteral("bin"), QStringLiteral("Folder of the Linux build's programs."), QStringLiteral("DIR"));
    QCommandLineOption exe(QStringLiteral("exe"), QStringLiteral("The Windows build's ostra-flash.exe."), QStringLiteral("PATH"));
    QCommandLineOption prefix(QStringLiteral("prefix"), QStringLiteral("The Wine prefix (default: WINEPREFIX)."),
                              QStringLiteral("DIR"));
    QCommandLineOption runs(QStringLiteral("runs"), QStringLiteral("Paced runs per build (median kept)."),
                            QStringLiteral("N"), QStringLiteral("5"));
    QCommandLineOption unpacedRuns(QStringLiteral("unpaced-runs"), QStringLiteral("Unpaced runs per build (median kept)."),
                                   QStringLiteral("N"), QStringLiteral("3"));
    p.addOptions({quick, bin, exe, prefix, runs, unpacedRuns});
    p.process(app);

    QTemporaryDir work;
    Setup s{p.value(bin), QFileInfo(p.value(exe)).absoluteFilePath(), QStandardPaths::findExecutable(QStringLiteral("wine")),
            p.isSet(prefix) ? p.value(prefix) : qEnvironmentVariable("WINEPREFIX"), work.path()};
    const QString wineserver = QStandardPaths::findExecutable(QStringLiteral("wineserver"));
    if (s.bin.isEmpty() || p.value(exe).isEmpty() || s.prefix.isEmpty()) {
        std::fprintf(stderr, "bench: --bin, --exe and a Wine prefix (--prefix or WINEPREFIX) are required\n");
        return 2;
    }
    if (s.wine.isEmpty() || wineserver.isEmpty()) {
        std::fprintf(stderr, "bench: wine or wineserver is not on PATH\n");
        return 2;
    }
    if (!QFileInfo(s.exe).isFile() || !QFileInfo(s.prefix + QStringLiteral("/drive_c")).isDir()) {
        std::fprintf(stderr, "bench: no %s, or no Wine prefix at %s\n", qPrintable(s.exe), qPrintable(s.prefix));
        return 2;
    }
    s.prefix = QFileInfo(s.prefix).absoluteFilePath();
    qputenv("WINEPREFIX", QFile::encodeName(s.prefix));
    if (qEnvironmentVariableIsEmpty("WINEDEBUG"))
        qputenv("WINEDEBUG", "-all");
    // No .NET or HTML engine offered to install when a program first starts in the prefix.
    qputenv("WINEDLLOVERRIDES", "mscoree,mshtml=");

    // The prefix's server, if one runs, goes; ours stays in the foreground as our child.
    WineServer server(wineserver);
    if (!server.start()) {
        std::fprintf(stderr, "bench: cannot start %s\n", qPrintable(wineserver));
        return 2;
    }
    s.server = server.pid();
    // The first program of a session starts Wine's services (not ours to count); the second shows
    // what the Windows build costs before it opens anything.
    const ChildEnd warm = RunWine(s, {s.exe, QStringLiteral("--version")}, 180000);
    const ChildEnd idle = warm.code == 0 ? RunWine(s, {s.exe, QStringLiteral("--version")}, 60000) : warm;
    if (idle.code != 0) {
        std::fprintf(stderr, "bench: %s --version under Wine failed (exit status %d)\n", qPrintable(s.exe), idle.code);
        return 1;
    }

    const bool isQuick = p.isSet(quick);
    const int pacedRuns = isQuick ? 1 : std::max(1, p.value(runs).toInt());
    const int fastRuns = isQuick ? 1 : std::max(1, p.value(unpacedRuns).toInt());
    const int bytes = isQuick ? 8 * 1024 : 64 * 1024;
    struct Shape {
        const char *name;
        int perRecord;
        QByteArray eol;
    };
    const Shape shapes[] = {{"16-byte records, CR LF", 16, "\r\n"}, {"24-byte records, LF", 24, "\n"}};
    const QString label = QStringLiteral("%1 KiB").arg(bytes / 1024);
    const QString hex = s.work + QStringLiteral("/windows.hex");

    QTextStream out(stdout);
    bool allOk = true;
    long peakLinux = 0, peakWindows = 0;
    out << "### Windows build under Wine: paced at 115200 baud, median of " << pacedRuns
        << " runs each, Linux and Windows builds taken in turns\n\n"
        << "| file | frames | ideal wire s | Linux s | Linux efficiency | Windows (Wine) s | efficiency "
           "| Windows / Linux | range over pairs |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Shape &shape : shapes) {
        const HexFixture fx = MakeHex(0x08000000, bytes, shape.perRecord, shape.eol);
        if (!WriteFile(hex, fx.text)) {
            std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(hex));
            return 2;
        }
        const double ideal = IdealWireSec(fx, Baud);
        const Pairs c = InTurns(s, fx, hex, Baud, pacedRuns);
        allOk = allOk && c.ok;
        if (!c.ok)
            break;
        peakLinux = std::max(peakLinux, c.peakKiBLinux);
        peakWindows = std::max(peakWindows, c.peakKiBWindows);
        const double effLinux = ideal / c.onLinux.seconds, effWindows = ideal / c.onWindows.seconds;
        out << "| " << label << ", " << shape.name << " | " << c.onLinux.frames << " | " << Fmt(ideal, 3) << " | "
            << Fmt(c.onLinux.seconds, 3) << " | " << Fmt(effLinux, 4) << " | " << Fmt(c.onWindows.seconds, 3) << " | "
            << Fmt(effWindows, 4) << " | " << Fmt(effWindows / effLinux, 4) << " | " << Fmt(c.lowRatio, 3) << "-"
            << Fmt(c.highRatio, 3) << " |\n";
        out.flush();
    }

    if (allOk) {
        out << "\n### Windows build under Wine: unpaced (device answers at once), median of " << fastRuns
            << " runs each, in turns: turnaround from the device's XON to the next frame's first byte\n\n"
            << "| file | frames | Linux p50 µs | p99 µs | frames/s | CPU µs/frame | Wine p50 µs | p99 µs | frames/s "
               "| CPU µs/frame | Wine server CPU µs/frame | added p50 µs | added p99 µs |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        const Shape &shape = shapes[0];
        const HexFixture fx = MakeHex(0x08000000, bytes, shape.perRecord, shape.eol);
        if (!WriteFile(hex, fx.text)) {
            std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(hex));
            return 2;
        }
        const Pairs c = InTurns(s, fx, hex, 0, fastRuns);
        allOk = c.ok;
        if (c.ok) {
            const auto perFrame = [](double us, const Run &r) { return Fmt(us / double(r.frames), 1); };
            const auto fps = [](const Run &r) { return Fmt(double(r.frames) / r.seconds); };
            const Run &l = c.onLinux, &w = c.onWindows;
            out << "| " << label << ", " << shape.name << " | " << l.frames << " | " << Fmt(l.p50) << " | "
                << Fmt(l.p99) << " | " << fps(l) << " | " << perFrame(l.cpuUs, l) << " | " << Fmt(w.p50) << " | "
                << Fmt(w.p99) << " | " << fps(w) << " | " << perFrame(w.cpuUs, w) << " | "
                << perFrame(w.serverCpuUs, w) << " | " << Fmt(w.p50 - l.p50) << " | " << Fmt(w.p99 - l.p99) << " |\n"
                << "\nThe CPU columns count the whole process, start-up included: `ostra-flash.exe --version` alone "
                   "under Wine takes "
                << idle.cpuMs << " ms of CPU and " << idle.ms << " ms from start to end.\n";
        }
    }

    out << "\n### Windows build under Wine: memory (peak RSS, VmHWM)\n\n| process | KiB |\n|---|---:|\n"
        << "| Linux ostra-flash, " << label << " paced, highest of its runs | " << peakLinux << " |\n"
        << "| Wine process running ostra-flash.exe, " << label << " paced, highest of its runs | " << peakWindows
        << " |\n"
        << "| Wine process running `ostra-flash.exe --version` (Wine and the program loaded, nothing opened) | "
        << idle.maxRssKiB << " |\n";
    out.flush();
    QFile::remove(ComLink(s));
    out << "| Wine server (a process apart, serving every Wine process of the prefix) | "
        << ProcStatusKiB(server.pid(), "VmHWM") << " |\n";
    out.flush();
    server.stop();
    if (!allOk) {
        std::fprintf(stderr, "bench: some Windows runs failed\n");
        return 1;
    }
    return 0;
}
