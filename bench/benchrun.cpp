// The benchmark: our command-line flasher against the simulated device on a pseudo-terminal,
// paced like a 115200-baud line and unpaced, side by side with the floor host, plus memory.
// Prints one markdown table; see bench.sh.

#include "HexFixture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr double Baud = 115200.0;

struct Shape {
    const char *name;
    int perRecord;
    QByteArray eol;
};

struct Sized {
    QString label;
    int bytes;
};

struct Child {
    pid_t pid = -1;
    int out = -1;  // its stdout, when captured
};

std::optional<Child> Spawn(const QStringList &args, bool captureStdout, bool quiet = true)
{
    std::vector<QByteArray> store;
    for (const QString &a : args)
        store.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &b : store)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipefd[2] = {-1, -1};
    if (captureStdout) {
        if (::pipe(pipefd) != 0)
            return std::nullopt;
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
        posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    } else if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (quiet)
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Child c;
    const int rc = posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (captureStdout) {
        ::close(pipefd[1]);
        c.out = pipefd[0];
    }
    if (rc != 0) {
        std::fprintf(stderr, "bench: cannot start %s: %s\n", argv[0], std::strerror(rc));
        return std::nullopt;
    }
    return c;
}

QString ReadLine(int fd)
{
    QByteArray line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.append(c);
    return QString::fromLocal8Bit(line);
}

struct Finished {
    int status = -1;
    double cpuSec = 0;
    long maxRssKiB = 0;
    double wallSec = 0;
};

// Peak resident memory of the process image running now. (ru_maxrss of a child is no use here:
// a spawned child starts as a copy of this process, and Linux keeps that high-water mark across exec.)
long PeakRssKiB(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

Finished Wait(pid_t pid, std::chrono::steady_clock::time_point started)
{
    Finished f;
    rusage ru{};
    // Sampled until the end: the high-water mark only grows, so the last sample is the peak but
    // for what the last few milliseconds may add.
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        f.maxRssKiB = std::max(f.maxRssKiB, PeakRssKiB(pid));
        QThread::msleep(5);
    }
    f.maxRssKiB = std::max(f.maxRssKiB, PeakRssKiB(pid));
    while (::wait4(pid, &f.status, 0, &ru) < 0 && errno == EINTR) {
    }
    f.wallSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    f.cpuSec = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return f;
}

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
    Run r;
    const QString stats = s.work + QStringLiteral("/stats.json");
    QFile::remove(stats);
    QStringList dev{s.bin + QStringLiteral("/ostra-devsim"), QStringLiteral("--once"), QStringLiteral("--prompt-ms"),
                    QStringLiteral("5"), QStringLiteral("--stats"), stats};
    if (paced)
        dev << QStringLiteral("--baud") << QString::number(int(Baud));
    auto device = Spawn(dev, true);
    if (!device)
        return r;
    const QString port = ReadLine(device->out);
    const QStringList host = floorHost
        ? QStringList{s.floor, port, hexFile}
        : QStringList{s.bin + QStringLiteral("/ostra-flash"), QStringLiteral("-q"), QStringLiteral("--no-check"),
                      QStringLiteral("--port"), port, hexFile};
    const auto started = std::chrono::steady_clock::now();
    auto h = Spawn(host, false);
    if (!h) {
        ::kill(device->pid, SIGTERM);
        Wait(device->pid, started);
        return r;
    }
    const Finished hf = Wait(h->pid, started);
    // The device leaves by itself after the update; make sure it does.
    for (int i = 0; i < 200 && !QFile::exists(stats); ++i)
        QThread::msleep(10);
    ::kill(device->pid, SIGTERM);
    Wait(device->pid, started);
    ::close(device->out);
    QFile f(stats);
    if (!WIFEXITED(hf.status) || WEXITSTATUS(hf.status) != 0 || !f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench: %s failed (status %d)\n", qPrintable(host.first()), hf.status);
        return r;
    }
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    r.ok = o.value(QStringLiteral("done")).toBool();
    r.frames = long(o.value(QStringLiteral("frames")).toDouble());
    r.transferSec = o.value(QStringLiteral("first_frame_to_done_s")).toDouble();
    r.p50 = o.value(QStringLiteral("turnaround_p50_us")).toDouble();
    r.p99 = o.value(QStringLiteral("turnaround_p99_us")).toDouble();
    r.cpuPerFrameUs = r.frames ? hf.cpuSec * 1e6 / double(r.frames) : 0;
    r.maxRssKiB = hf.maxRssKiB;
    return r;
}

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
        if (!ours.back().ok || !floor.back().ok) {
            c.ours = ours.back();
            c.floor = floor.back();
            return c;
        }
        const double ratio = floor.back().transferSec / ours.back().transferSec;
        c.lowRatio = i ? std::min(c.lowRatio, ratio) : ratio;
        c.highRatio = i ? std::max(c.highRatio, ratio) : ratio;
    }
    const auto median = [](std::vector<Run> runs) {
        std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.transferSec < b.transferSec; });
        return runs[runs.size() / 2];
    };
    c.ours = median(ours);
    c.floor = median(floor);
    c.ok = true;
    return c;
}

// The generated file, or a word on stderr saying why it could not be written.
bool WriteWhole(const QString &path, const QByteArray &text)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size() && f.flush())
        return true;
    std::fprintf(stderr, "bench: cannot write %s: %s\n", qPrintable(path), qPrintable(f.errorString()));
    return false;
}

double IdealWireSec(const HexFixture &fx)
{
    // Each frame, CR included, plus its two answer bytes, ten bits a byte.
    double bits = 0;
    for (const QByteArray &line : fx.text.split('\n')) {
        const QByteArray t = line.trimmed();
        if (t.startsWith(':'))
            bits += double(t.size() + 1 + 2) * 10.0;
    }
    return bits / Baud;
}

long WindowRssKiB(const Setup &s)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const auto started = std::chrono::steady_clock::now();
    auto w = Spawn({s.bin + QStringLiteral("/ostra-bootloader")}, false);
    qunsetenv("QT_QPA_PLATFORM");
    if (!w)
        return 0;
    QThread::msleep(1500);
    const long peak = PeakRssKiB(w->pid);
    ::kill(w->pid, SIGTERM);
    return std::max(peak, Wait(w->pid, started).maxRssKiB);
}

QString Fmt(double v, int prec = 0) { return QString::number(v, 'f', prec); }
QString Ratio(double ours, double floor) { return floor > 0 ? Fmt(ours / floor, 2) + QStringLiteral("x") : QStringLiteral("-"); }

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Measures ostra-flash against the wire and against a minimal host."));
    p.addHelpOption();
    QCommandLineOption quick(QStringLiteral("quick"), QStringLiteral("A small run that only checks the bench works."));
    QCommandLineOption bin(QStringLiteral("bin"), QStringLiteral("Folder of the built programs."), QStringLiteral("DIR"));
    QCommandLineOption floorOpt(QStringLiteral("floor"), QStringLiteral("The floor host program."), QStringLiteral("PATH"));
    QCommandLineOption repeat(QStringLiteral("repeat"), QStringLiteral("Unpaced runs per host for files up to 1 MiB (median kept)."),
                              QStringLiteral("N"), QStringLiteral("3"));
    QCommandLineOption paced(QStringLiteral("paced-runs"), QStringLiteral("Paced runs per host (median kept)."),
                             QStringLiteral("N"), QStringLiteral("5"));
    p.addOptions({quick, bin, floorOpt, repeat, paced});
    p.process(app);

    QTemporaryDir work;
    Setup s{p.value(bin), p.value(floorOpt), work.path()};
    if (s.bin.isEmpty() || s.floor.isEmpty()) {
        std::fprintf(stderr, "bench: --bin and --floor are required\n");
        return 2;
    }
    const bool isQuick = p.isSet(quick);
    const int n = isQuick ? 1 : std::max(1, p.value(repeat).toInt());

    const Shape shapes[] = {{"16-byte records, CR LF", 16, "\r\n"}, {"24-byte records, LF", 24, "\n"}};
    const QList<Sized> sizes = isQuick ? QList<Sized>{{QStringLiteral("8 KiB"), 8 * 1024}}
                                       : QList<Sized>{{QStringLiteral("64 KiB"), 64 * 1024},
                                                      {QStringLiteral("1 MiB"), 1024 * 1024},
                                                      {QStringLiteral("16 MiB"), 16 * 1024 * 1024}};
    QTextStream out(stdout);
    bool allOk = true;

    const int pacedRuns = isQuick ? 1 : std::max(1, p.value(paced).toInt());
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
        const double ideal = IdealWireSec(fx);
        const Comparison c = Compare(s, file, true, pacedRuns);
        allOk = allOk && c.ok;
        const double effOurs = c.ours.transferSec > 0 ? ideal / c.ours.transferSec : 0;
        const double effFloor = c.floor.transferSec > 0 ? ideal / c.floor.transferSec : 0;
        out << "| " << size.label << ", " << shape.name << " | " << c.ours.frames << " | " << Fmt(ideal, 3) << " | "
            << Fmt(c.ours.transferSec, 3) << " | " << Fmt(effOurs, 4) << " | " << Fmt(c.floor.transferSec, 3) << " | "
            << Fmt(effFloor, 4) << " | " << Fmt(effFloor > 0 ? effOurs / effFloor : 0, 4) << " | "
            << Fmt(c.lowRatio, 3) << "-" << Fmt(c.highRatio, 3) << " |\n";
        out.flush();
    }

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
            const int runs = size.bytes > 1024 * 1024 ? 1 : n;
            const Comparison c = Compare(s, file, false, runs);
            const Run &ours = c.ours;
            const Run &fl = c.floor;
            allOk = allOk && c.ok;
            if (&size == &sizes.first() && shape.perRecord == 16)
                rssSmall = ours.maxRssKiB;
            if (&size == &sizes.last() && shape.perRecord == 16)
                rssLarge = ours.maxRssKiB;
            const auto fps = [](const Run &r) { return r.transferSec > 0 ? double(r.frames) / r.transferSec : 0; };
            out << "| " << size.label << ", " << shape.name << " | " << ours.frames << " | " << Fmt(ours.p50, 1) << " | "
                << Fmt(ours.p99, 1) << " | " << Fmt(fps(ours)) << " | " << Fmt(ours.cpuPerFrameUs, 1) << " | "
                << Fmt(fl.p50, 1) << " | " << Fmt(fl.p99, 1) << " | " << Fmt(fps(fl)) << " | "
                << Fmt(fl.cpuPerFrameUs, 1) << " | " << Ratio(ours.p50, fl.p50) << " | " << Ratio(ours.p99, fl.p99)
                << " | " << ours.maxRssKiB << " |\n";
            out.flush();
        }
    }

    out << "\n### Memory\n\n| what | peak RSS KiB |\n|---|---:|\n"
        << "| ostra-flash, " << sizes.first().label << " | " << rssSmall << " |\n"
        << "| ostra-flash, " << sizes.last().label << " | " << rssLarge << " |\n";
    if (QFile::exists(s.bin + QStringLiteral("/ostra-bootloader")))
        out << "| window at start (offscreen) | " << WindowRssKiB(s) << " |\n";
    out.flush();
    if (!allOk) {
        std::fprintf(stderr, "bench: some runs failed\n");
        return 1;
    }
    return 0;
}
