// The benchmark's network section: ostra-flash against the same simulated device directly on its
// pseudo-terminal and through Debian's ser2net on 127.0.0.1 (raw TCP and RFC 2217), taken in turns,
// paced like a 115200-baud line and unpaced. Prints markdown tables; see bench.sh.

#include "HexFixture.h"
#include "NetKit.h"
#include "TestFiles.h"
#include "TestPrograms.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <csignal>

namespace {

constexpr int Baud = 115200;
// ser2net holds what the device sends for a while by default, to fill its packets; every frame
// would wait for that (see the README), so the rows that measure the path turn it off.
const QString NoCharDelay = QStringLiteral("chardelay: false");

struct Path {
    QString name;
    bool server = false;  // through ser2net, else the device's pty itself
    Ser2Net::Kind kind = Ser2Net::Kind::Raw;
    bool charDelay = false;  // ser2net's default char delay left on
};

struct Run {
    bool ok = false;
    long frames = 0;
    double bytes = 0;        // frame bytes the device received, CR included
    double transferSec = 0;  // first frame to end, as the device saw it
    double p50 = 0, p99 = 0;
    double flashCpuUs = 0;   // ostra-flash, the whole process
    double serverCpuUs = 0;  // ser2net, the whole process
};

struct Setup {
    QString bin;
    QString work;
};

// Waits for a child that was asked to end; a stuck one is killed.
ChildEnd Ended(Child &child)
{
    return child.stop(SIGTERM, 5000, 20000);
}

// One update: the device (paced or not) on a fresh pty, ser2net before it if the path says so, and
// ostra-flash.
Run Transfer(const Setup &s, const QString &hexFile, bool paced, const Path &path)
{
    Run r;
    const QString stats = s.work + QStringLiteral("/net-stats.json");
    QFile::remove(stats);
    QProcess device;
    QStringList args{"--once", "--prompt-ms", "5", "--stats", stats};
    if (paced)
        args << "--baud" << QString::number(Baud);
    device.start(s.bin + QStringLiteral("/ostra-devsim"), args);
    if (!device.waitForStarted(5000) || !device.waitForReadyRead(5000)) {
        std::fprintf(stderr, "bench: the simulated device did not start: %s\n", qPrintable(device.errorString()));
        return r;
    }
    const QString pty = QString::fromLocal8Bit(device.readLine().trimmed());

    QString port = pty;
    Child server;
    if (path.server) {
        Ser2Net config({{path.kind, pty, QStringLiteral("115200n81"), 0}}, s.work,
                       path.charDelay ? QStringList() : QStringList{NoCharDelay});
        QString why;
        const QStringList argv = config.commandLine(&why);
        if (argv.isEmpty() || !server.start(argv)) {
            std::fprintf(stderr, "bench: ser2net did not start: %s\n", qPrintable(why));
            return r;
        }
        const QDeadlineTimer deadline(10000);
        while (!config.listening() && !deadline.hasExpired())
            QThread::msleep(5);
        if (!config.listening()) {
            std::fprintf(stderr, "bench: ser2net did not listen\n");
            return r;
        }
        port = config.url(0);
    }

    Child host;
    const QStringList flash{s.bin + QStringLiteral("/ostra-flash"), "-q", "--no-check", "--port", port, hexFile};
    if (!host.start(flash)) {
        std::fprintf(stderr, "bench: cannot start %s\n", qPrintable(flash.first()));
        return r;
    }
    // The end is seen late by up to one interval; the transfer's time is the device's own.
    const ChildEnd hostEnd = host.wait(600000, 20000);
    if (!device.waitForFinished(5000)) {
        device.terminate();
        device.waitForFinished(5000);
    }
    if (path.server)
        r.serverCpuUs = double(Ended(server).cpuUs);

    QFile f(stats);
    if (hostEnd.code != 0 || !f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench: ostra-flash through %s failed (exit status %d)\n", qPrintable(path.name),
                     hostEnd.code);
        return r;
    }
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    r.frames = long(o.value(QStringLiteral("frames")).toDouble());
    r.ok = o.value(QStringLiteral("done")).toBool() && o.value(QStringLiteral("violations")).toDouble() == 0
        && r.frames > 0;
    r.bytes = o.value(QStringLiteral("bytes")).toDouble();
    r.transferSec = o.value(QStringLiteral("first_frame_to_done_s")).toDouble();
    r.p50 = o.value(QStringLiteral("turnaround_p50_us")).toDouble();
    r.p99 = o.value(QStringLiteral("turnaround_p99_us")).toDouble();
    r.flashCpuUs = double(hostEnd.cpuUs);
    return r;
}

// Each frame with its CR and the two answer bytes, ten bits a byte, at the line's rate.
double IdealSec(const Run &r)
{
    return (r.bytes + 2.0 * double(r.frames)) * 10.0 / Baud;
}

struct Measured {
    std::vector<Run> runs;  // in the order taken
    Run median;             // by transfer time
};

// Every path once a turn, so that a noisy moment of the machine falls on all of them alike.
bool InTurns(const Setup &s, const QString &file, bool paced, const QList<Path> &paths, int turns,
             std::vector<Measured> &out)
{
    out.assign(size_t(paths.size()), {});
    for (int t = 0; t < turns; ++t)
        for (qsizetype i = 0; i < paths.size(); ++i) {
            const Run r = Transfer(s, file, paced, paths[i]);
            if (!r.ok)
                return false;
            out[size_t(i)].runs.push_back(r);
        }
    for (Measured &m : out) {
        std::vector<Run> sorted = m.runs;
        std::sort(sorted.begin(), sorted.end(), [](const Run &a, const Run &b) { return a.transferSec < b.transferSec; });
        m.median = sorted[sorted.size() / 2];
    }
    return true;
}

QString Fmt(double v, int prec = 0) { return QString::number(v, 'f', prec); }

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Measures ostra-flash through ser2net on 127.0.0.1 (raw TCP, RFC 2217) against the same device on a "
        "direct pseudo-terminal."));
    p.addHelpOption();
    const QCommandLineOption quick(QStringLiteral("quick"), QStringLiteral("A small run that only checks the bench works."));
    const QCommandLineOption bin(QStringLiteral("bin"), QStringLiteral("Folder of the built programs."), QStringLiteral("DIR"));
    const QCommandLineOption repeat(QStringLiteral("repeat"), QStringLiteral("Unpaced turns (median kept)."),
                                    QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption paced(QStringLiteral("paced-runs"), QStringLiteral("Paced turns (median kept)."),
                                   QStringLiteral("N"), QStringLiteral("5"));
    // Accepted so that bench.sh hands both programs the same options.
    const QCommandLineOption floorOpt(QStringLiteral("floor"), QStringLiteral("Unused here."), QStringLiteral("PATH"));
    p.addOptions({quick, bin, repeat, paced, floorOpt});
    p.process(app);

    QTemporaryDir work;
    const Setup s{p.value(bin), work.path()};
    if (s.bin.isEmpty()) {
        std::fprintf(stderr, "bench: --bin is required\n");
        return 2;
    }
    if (Ser2Net::Executable().isEmpty()) {
        std::fprintf(stderr, "bench: ser2net is not installed: scripts/deps.sh installs it (Debian package ser2net)\n");
        return 2;
    }
    const bool isQuick = p.isSet(quick);
    const int pacedTurns = isQuick ? 1 : std::max(1, p.value(paced).toInt());
    const int unpacedTurns = isQuick ? 1 : std::max(1, p.value(repeat).toInt());
    const int size = isQuick ? 8 * 1024 : 64 * 1024;
    const QString label = isQuick ? QStringLiteral("8 KiB") : QStringLiteral("64 KiB");
    const QString file = WriteFixture(s.work + QStringLiteral("/net.hex"), MakeHex(0x08000000, size).text);

    const QList<Path> paths{{QStringLiteral("direct pseudo-terminal"), false, Ser2Net::Kind::Raw, false},
                            {QStringLiteral("ser2net, raw TCP"), true, Ser2Net::Kind::Raw, false},
                            {QStringLiteral("ser2net, RFC 2217"), true, Ser2Net::Kind::Rfc2217, false}};
    const Path charDelay{QStringLiteral("ser2net, raw TCP, default chardelay"), true, Ser2Net::Kind::Raw, true};
    QTextStream out(stdout);

    out << "### Network ports: paced at 115200 baud, " << label << " (16-byte records, CR LF), median of "
        << pacedTurns << " turns\n\n"
        << "| path | frames | ideal wire s | ostra-flash s | efficiency | of direct | range over turns |\n"
        << "|---|---:|---:|---:|---:|---:|---:|\n";
    out.flush();
    std::vector<Measured> pacedRuns;
    if (!InTurns(s, file, true, paths, pacedTurns, pacedRuns)) {
        std::fprintf(stderr, "bench: some runs failed\n");
        return 1;
    }
    const auto efficiency = [](const Run &r) { return r.transferSec > 0 ? IdealSec(r) / r.transferSec : 0; };
    const Run &direct = pacedRuns[0].median;
    const auto pacedRow = [&](const QString &name, const Run &r, const QString &range) {
        out << "| " << name << " | " << r.frames << " | " << Fmt(IdealSec(r), 3) << " | " << Fmt(r.transferSec, 3)
            << " | " << Fmt(efficiency(r), 4) << " | " << Fmt(efficiency(r) / efficiency(direct), 4) << " | "
            << range << " |\n";
        out.flush();
    };
    for (qsizetype i = 0; i < paths.size(); ++i) {
        // Direct time / this path's time, turn by turn.
        double low = 1e9, high = 0;
        for (size_t t = 0; t < pacedRuns[size_t(i)].runs.size(); ++t) {
            const double ratio = pacedRuns[0].runs[t].transferSec / pacedRuns[size_t(i)].runs[t].transferSec;
            low = std::min(low, ratio);
            high = std::max(high, ratio);
        }
        pacedRow(paths[i].name, pacedRuns[size_t(i)].median, i == 0 ? QStringLiteral("-") : Fmt(low, 3) + "-" + Fmt(high, 3));
    }
    const Run delayed = Transfer(s, file, true, charDelay);
    if (!delayed.ok) {
        std::fprintf(stderr, "bench: some runs failed\n");
        return 1;
    }
    pacedRow(charDelay.name + QStringLiteral(" (1 run)"), delayed, QStringLiteral("-"));

    out << "\n### Network ports: unpaced (device answers at once), " << label << ", median of " << unpacedTurns
        << " turns: turnaround from the device's XON to the next frame's first byte, through the whole path\n\n"
        << "| path | frames | p50 µs | p99 µs | added p50 µs | added p99 µs | frames/s | ostra-flash CPU µs/frame "
           "| ser2net CPU µs/frame |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    out.flush();
    std::vector<Measured> unpaced;
    if (!InTurns(s, file, false, paths + QList<Path>{charDelay}, unpacedTurns, unpaced)) {
        std::fprintf(stderr, "bench: some runs failed\n");
        return 1;
    }
    const Run &base = unpaced[0].median;
    for (qsizetype i = 0; i <= paths.size(); ++i) {
        const Run &r = unpaced[size_t(i)].median;
        const bool server = i > 0;
        out << "| " << (i < paths.size() ? paths[i].name : charDelay.name) << " | " << r.frames << " | "
            << Fmt(r.p50) << " | " << Fmt(r.p99) << " | " << (server ? Fmt(r.p50 - base.p50) : QStringLiteral("-"))
            << " | " << (server ? Fmt(r.p99 - base.p99) : QStringLiteral("-")) << " | "
            << Fmt(r.transferSec > 0 ? double(r.frames) / r.transferSec : 0) << " | "
            << Fmt(r.flashCpuUs / double(r.frames), 1) << " | "
            << (server ? Fmt(r.serverCpuUs / double(r.frames), 1) : QStringLiteral("-")) << " |\n";
        out.flush();
    }
    return 0;
}
