// The benchmark's station section: many ports in one ostra-flash (the gang, paced like 115200-baud
// lines, all devices served by one simulated-device process), and a soak of one port in repeat mode
// against a device with a random fault schedule, every unit's record checked against the device's
// own and the flasher's memory and open files watched as it runs. Prints markdown tables; see
// bench.sh.

#include "benchkit.h"
#include "HexFixture.h"
#include "TestFiles.h"
#include "TestPrograms.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Baud = 115200;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }


// --- a running program, seen through /proc ----------------------------------------------------------

// Jiffies of the whole machine: busy (anything but idle and waiting for I/O) and all.
std::pair<qint64, qint64> MachineJiffies()
{
    QFile f(QStringLiteral("/proc/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return {0, 0};
    const QList<QByteArray> fields = f.readLine().simplified().split(' ');
    qint64 all = 0, idle = 0;
    for (qsizetype i = 1; i < fields.size() && i <= 8; ++i) {
        all += fields[i].toLongLong();
        if (i == 4 || i == 5)
            idle += fields[i].toLongLong();
    }
    return {all - idle, all};
}

// The targets of the process's open descriptors.
QStringList OpenFiles(pid_t pid)
{
    const QByteArray dir = "/proc/" + QByteArray::number(pid) + "/fd";
    QStringList out;
    DIR *d = ::opendir(dir.constData());
    if (!d)
        return out;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[512];
        const ssize_t n = ::readlink((dir + '/' + e->d_name).constData(), target, sizeof target - 1);
        out << (n > 0 ? QString::fromLocal8Bit(target, int(n)) : QString());
    }
    ::closedir(d);
    return out;
}

// Lines a child writes to a pipe, read with a time limit.
class Lines {
public:
    Lines() = default;
    ~Lines() { close(); }
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;
    bool open()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        m_read = fds[0];
        m_write = fds[1];
        return true;
    }
    int writeEnd() const { return m_write; }
    // Once the child has it.
    void closeWriteEnd()
    {
        if (m_write >= 0)
            ::close(m_write);
        m_write = -1;
    }
    void close()
    {
        closeWriteEnd();
        if (m_read >= 0)
            ::close(m_read);
        m_read = -1;
    }
    // The next line, or nothing within `ms` (or at the end of the output).
    std::optional<QByteArray> next(int ms)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (const qsizetype nl = m_buffer.indexOf('\n'); nl >= 0) {
                const QByteArray line = m_buffer.left(nl);
                m_buffer.remove(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd p{m_read, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(m_read, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(buf, n);
        }
    }

private:
    int m_read = -1, m_write = -1;
    QByteArray m_buffer;
};

// Waits for a child that was asked to end; a stuck one is killed.
ChildEnd Ended(Child &child, int signal = SIGTERM)
{
    return child.stop(signal, 10000, 20000);
}

void ShowTail(const QString &path)
{
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        std::fprintf(stderr, "%s\n", f.readAll().right(2000).constData());
}

struct Setup {
    QString bin;
    QString floor;  // the floor host; empty: no floor gang
    QString work;
};

// --- the gang ---------------------------------------------------------------------------------------

struct GangRun {
    bool ok = false;
    int ports = 0;
    long frames = 0;                 // over all devices, every attempt
    std::vector<double> efficiency;  // per port: ideal wire time / first frame to done
    double p50 = 0;                  // the median port's median turnaround, µs
    double p99 = 0;                  // the worst port's 99th percentile, µs
    double windowSec = 0;            // power-on to ostra-flash's exit
    double hostCpuUs = 0;            // ostra-flash, over that window
    double simCpuUs = 0;             // the simulated devices' process, power-on to the last done
    double simWindowSec = 0;
    double machineBusy = 0;          // share of all cores busy over that window, whoever used them
    long hostPeakKiB = 0;            // ostra-flash's VmHWM, whole run
    double meanEfficiency() const
    {
        double sum = 0;
        for (double e : efficiency)
            sum += e;
        return efficiency.empty() ? 0 : sum / double(efficiency.size());
    }
    double worstEfficiency() const
    {
        return efficiency.empty() ? 0 : *std::min_element(efficiency.begin(), efficiency.end());
    }
};

// What flashes the gang: one ostra-flash for every port, one floor host a port, or the station's
// window (ostra-station, preloaded and started by its command line).
enum class Host { Flash, Floor, Window };

const char *HostName(Host host)
{
    switch (host) {
    case Host::Flash: return "ostra-flash";
    case Host::Floor: return "floor";
    case Host::Window: return "ostra-station";
    }
    return "?";
}

// n devices from one ostra-devsim, switched on together once the host holds every port, so that
// the CPU counted is that of the transfers, not of start-up.
GangRun Gang(const Setup &s, const QString &hexFile, double idealSec, int n, Host host)
{
    GangRun r;
    r.ports = n;
    const QString stats = s.work + QStringLiteral("/gang-%d.json");
    auto statsOf = [&](int i) { return QString(stats).replace(QStringLiteral("%d"), QString::number(n > 1 ? i + 1 : 0)); };
    for (int i = 0; i < n; ++i)
        QFile::remove(statsOf(i));
    Lines out;
    if (!out.open())
        return r;
    Child sims;
    const QStringList simArgs{s.bin + QStringLiteral("/ostra-devsim"), "--devices", QString::number(n), "--baud",
                              QString::number(Baud), "--no-power-on", "--prompt-ms", "5", "--stats", stats};
    const QString simErr = s.work + QStringLiteral("/gang-devsim.err");
    const int simErrFd = ::open(QFile::encodeName(simErr).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool simStarted = sims.start(simArgs, out.writeEnd(), simErrFd);
    out.closeWriteEnd();
    ::close(simErrFd);
    if (!simStarted) {
        std::fprintf(stderr, "bench: cannot start ostra-devsim: %s\n", std::strerror(errno));
        return r;
    }
    QStringList ports;
    while (ports.size() < n) {
        const auto line = out.next(10000);
        if (!line) {
            std::fprintf(stderr, "bench: the simulated devices did not start\n");
            ShowTail(simErr);
            return r;
        }
        ports << QString::fromLocal8Bit(*line);
    }

    std::vector<QStringList> hostArgs;
    if (host == Host::Floor) {
        for (const QString &p : ports)
            hostArgs.push_back({s.floor, p, hexFile});
    } else if (host == Host::Flash) {
        QStringList args{s.bin + QStringLiteral("/ostra-flash"), "-q", "--no-check"};
        for (const QString &p : ports)
            args << "--port" << p;
        hostArgs.push_back(args << hexFile);
    } else {
        // The window checks the file before it opens a port, and stays open at the end.
        QStringList args{s.bin + QStringLiteral("/ostra-station"), "--file", hexFile, "--start"};
        for (const QString &p : ports)
            args << "--port" << p;
        hostArgs.push_back(args);
    }
    const QString hostErr = s.work + QStringLiteral("/gang-host.err");
    const int hostErrFd = ::open(QFile::encodeName(hostErr).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::unique_ptr<Child>> hosts;
    for (const QStringList &args : hostArgs) {
        hosts.push_back(std::make_unique<Child>());
        if (!hosts.back()->start(args, -1, hostErrFd)) {
            std::fprintf(stderr, "bench: cannot start %s: %s\n", qPrintable(args.first()), std::strerror(errno));
            ::close(hostErrFd);
            return r;
        }
    }
    ::close(hostErrFd);
    auto hostsCpuNs = [&hosts] {
        qint64 sum = 0;
        for (const auto &h : hosts) {
            const qint64 ns = ThreadsCpuNs(h->pid());
            if (ns < 0)
                return qint64(-1);
            sum += ns;
        }
        return sum;
    };
    // Every port open, then a moment for the opening to settle.
    const auto openBy = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        QStringList open;
        for (const auto &h : hosts)
            open << OpenFiles(h->pid());
        if (std::all_of(ports.begin(), ports.end(), [&](const QString &p) { return open.contains(p); }))
            break;
        if (Clock::now() > openBy) {
            std::fprintf(stderr, "bench: the host did not open all %d ports\n", n);
            ShowTail(hostErr);
            return r;
        }
        QThread::msleep(10);
    }
    QThread::msleep(300);

    const qint64 hostCpu0 = hostsCpuNs(), simCpu0 = ThreadsCpuNs(sims.pid());
    const auto machine0 = MachineJiffies();
    const auto t0 = Clock::now();
    ::kill(sims.pid(), SIGUSR1);
    int done = 0;
    const auto doneBy = Clock::now() + std::chrono::seconds(int(idealSec * 3) + 60);
    QStringList heard;
    while (done < n) {
        if (const auto line = out.next(200)) {
            heard << QString::fromLocal8Bit(*line);
            if (line->startsWith("done "))
                ++done;
        }
        for (const auto &h : hosts)
            r.hostPeakKiB = std::max(r.hostPeakKiB, ProcStatusKiB(h->pid(), "VmHWM"));
        if (Clock::now() > doneBy)
            break;
    }
    // The window stays: its last rows are drawn within a tenth of a second, and its threads (one a
    // port, alive until the next start) are counted before it is told to go.
    qint64 windowCpu1 = -1;
    if (host == Host::Window) {
        QThread::msleep(200);
        windowCpu1 = hostsCpuNs();
        r.hostPeakKiB = std::max(r.hostPeakKiB, ProcStatusKiB(hosts.front()->pid(), "VmHWM"));
    }
    // The devices stay until told (their process's threads are counted alive); the other hosts leave
    // by themselves, and their own counts at the end cover every thread they had.
    const qint64 simCpu1 = ThreadsCpuNs(sims.pid());
    r.simWindowSec = SecondsSince(t0);
    const auto machine1 = MachineJiffies();
    if (machine1.second > machine0.second)
        r.machineBusy = double(machine1.first - machine0.first) / double(machine1.second - machine0.second);
    r.simCpuUs = double(simCpu1 - simCpu0) / 1000.0;
    bool hostsOk = true;
    double hostsCpuUs = 0;
    for (const auto &h : hosts) {
        if (host == Host::Window) {
            Ended(*h);
            hostsOk = windowCpu1 >= 0;
            hostsCpuUs = double(windowCpu1) / 1000.0;
            continue;
        }
        const ChildEnd end = h->wait(int((idealSec * 3 + 90) * 1000), 1000);  // from its start
        hostsOk = hostsOk && end.code == 0;
        hostsCpuUs += double(end.cpuUs);
        r.hostPeakKiB = std::max(r.hostPeakKiB, end.maxRssKiB);
    }
    r.windowSec = SecondsSince(t0);
    r.hostCpuUs = hostsCpuUs - double(hostCpu0) / 1000.0;
    // At exit the devices write their counters once more.
    Ended(sims);
    if (done < n || !hostsOk || hostCpu0 < 0 || simCpu0 < 0 || simCpu1 < 0) {
        std::fprintf(stderr, "bench: gang of %d (%s): %d devices updated\n", n, HostName(host), done);
        ShowTail(hostErr);
        return r;
    }

    std::vector<double> p50s;
    for (int i = 0; i < n; ++i) {
        QFile f(statsOf(i));
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "bench: gang of %d (%s): no counters from device %d in %s; the devices said:\n%s\n", n,
                         HostName(host), i + 1, qPrintable(statsOf(i)), qPrintable(heard.join('\n')));
            ShowTail(simErr);
            return r;
        }
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        const double sec = o.value(QStringLiteral("first_frame_to_done_s")).toDouble();
        if (!o.value(QStringLiteral("done")).toBool() || sec <= 0) {
            std::fprintf(stderr, "bench: device %d did not complete its update\n", i + 1);
            return r;
        }
        r.frames += long(o.value(QStringLiteral("frames")).toDouble());
        r.efficiency.push_back(idealSec / sec);
        p50s.push_back(o.value(QStringLiteral("turnaround_p50_us")).toDouble());
        r.p99 = std::max(r.p99, o.value(QStringLiteral("turnaround_p99_us")).toDouble());
    }
    std::sort(p50s.begin(), p50s.end());
    r.p50 = p50s[p50s.size() / 2];
    r.ok = true;
    return r;
}

// A file of `bytes` in 16-byte records for the paced gangs, and its ideal time on the wire: each
// frame, CR included, and its two answer bytes, ten bits a byte. Nothing when it cannot be written.
std::optional<double> PacedFile(const QString &file, int bytes)
{
    const HexFixture fx = MakeHex(0x08000000, bytes, 16, "\r\n");
    if (!WriteFile(file, fx.text)) {
        std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(file));
        return std::nullopt;
    }
    double bits = 0;
    for (const QByteArray &frame : FramesOf(fx.text))
        bits += double(frame.size() + 2) * 10.0;
    return bits / Baud;
}

// A gang run; one that went wrong is said and taken again (twice at most), counted in `repeated`.
GangRun GangAgain(const Setup &s, const QString &file, double ideal, int n, Host host, int &repeated)
{
    GangRun r = Gang(s, file, ideal, n, host);
    for (int again = 0; !r.ok && again < 2; ++again) {
        ++repeated;
        std::fprintf(stderr, "bench: gang of %d (%s): taken again\n", n, HostName(host));
        r = Gang(s, file, ideal, n, host);
    }
    return r;
}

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
    struct Kept {
        GangRun median;
        double low = 0, high = 0;  // mean efficiency over the runs
    };
    auto keep = [](std::map<int, std::vector<GangRun>> &all) {
        std::map<int, Kept> kept;
        for (auto &[n, list] : all) {
            std::sort(list.begin(), list.end(),
                      [](const GangRun &a, const GangRun &b) { return a.meanEfficiency() < b.meanEfficiency(); });
            kept[n] = {list[list.size() / 2], list.front().meanEfficiency(), list.back().meanEfficiency()};
        }
        return kept;
    };
    const std::map<int, Kept> mine = keep(ours), floor = keep(floors);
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

// --- the station's window ---------------------------------------------------------------------------

// The same paced gang through the station's window and through ostra-flash, in turns: what the
// window's table, log and painting cost the ports, and what the window itself costs a frame.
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
    std::map<Host, GangRun> median;
    std::map<Host, std::pair<double, double>> range;
    for (auto &[host, list] : all) {
        std::sort(list.begin(), list.end(),
                  [](const GangRun &a, const GangRun &b) { return a.meanEfficiency() < b.meanEfficiency(); });
        median[host] = list[list.size() / 2];
        range[host] = {list.front().meanEfficiency(), list.back().meanEfficiency()};
    }
    out << "### The station's window: " << n << " devices paced at " << Baud << " baud, " << bytes / 1024
        << " KiB each, through ostra-station (offscreen platform) and through ostra-flash, taken in turns (median of "
        << runs << " runs by mean efficiency)\n\n"
        << "| host | efficiency, mean | worst port | range over runs | turnaround p50 / worst p99 µs | CPU µs/frame "
           "| % of a core | peak RSS KiB | machine busy |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (Host host : hosts) {
        const GangRun &r = median[host];
        out << "| " << HostName(host) << " | " << Fmt(r.meanEfficiency(), 4) << " | " << Fmt(r.worstEfficiency(), 4)
            << " | " << Fmt(range[host].first, 4) << "-" << Fmt(range[host].second, 4) << " | " << Fmt(r.p50) << " / "
            << Fmt(r.p99) << " | " << Fmt(r.hostCpuUs / double(r.frames), 1) << " | "
            << Fmt(100.0 * r.hostCpuUs / (r.windowSec * 1e6), 1) << " | " << r.hostPeakKiB << " | "
            << Fmt(100.0 * r.machineBusy) << " % |\n";
    }
    const GangRun &flash = median[Host::Flash], &window = median[Host::Window];
    const double eff = window.meanEfficiency() / flash.meanEfficiency();
    const double cpu = (window.hostCpuUs / double(window.frames)) / (flash.hostCpuUs / double(flash.frames));
    out << "\nThe window against the command line: per-port efficiency " << Fmt(eff, 4) << " (goal at least 0.98: "
        << (eff >= 0.98 ? "met" : "not met") << "); CPU a frame " << Fmt(cpu, 2) << "x.\n";
    if (repeated > 0)
        out << "\nRuns taken again after a failure (see the bench's stderr): " << repeated << ".\n";
    out.flush();
    return true;
}

// --- the soak ---------------------------------------------------------------------------------------

std::uint32_t Crc32(const QByteArray &data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : data) {
        crc ^= std::uint8_t(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// What the file puts on the wire: the frames' lengths, CR included.
struct Wire {
    std::vector<long> prefix;  // bytes of the first k frames
    long shortest = 0, longest = 0;
    long frames() const { return long(prefix.size()) - 1; }
};

Wire WireOf(const HexFixture &fx)
{
    Wire w;
    w.prefix.push_back(0);
    for (const QByteArray &frame : FramesOf(fx.text)) {
        w.prefix.push_back(w.prefix.back() + frame.size());
        w.shortest = w.shortest ? std::min<long>(w.shortest, frame.size()) : frame.size();
        w.longest = std::max<long>(w.longest, frame.size());
    }
    return w;
}

long Num(const QJsonObject &o, const char *key) { return long(o.value(QLatin1String(key)).toDouble()); }
QString Str(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toString(); }

// Whether the flasher's row for a unit tells what the device's own record says; empty when it does,
// else what differs. Exact where both sides saw the same exchange. A unit whose adapter was pulled
// may end with one exchange that only the host saw: the frame (or resend) it wrote as the port went,
// and the answer to the device's last frame, which the host may or may not have read first.
QString Mismatch(const QJsonObject &h, const QJsonObject &d, const Wire &w, const HexFixture &fx)
{
    QStringList bad;
    auto expect = [&bad](bool ok, const QString &what) {
        if (!ok)
            bad << what;
    };
    const long hFrames = Num(h, "frames"), hResends = Num(h, "resends"), hBytes = Num(h, "bytes");
    const long dFrames = Num(d, "frames"), accepted = Num(d, "accepted"), refused = Num(d, "refused");
    const long dBytes = Num(d, "bytes");
    expect(Num(h, "unit") == Num(d, "cycle"), QStringLiteral("unit %1 against cycle %2").arg(Num(h, "unit")).arg(Num(d, "cycle")));
    expect(Num(d, "violations") == 0, QStringLiteral("the device saw %1 bytes out of protocol").arg(Num(d, "violations")));
    expect(dFrames == accepted + refused, QStringLiteral("the device's frames are not accepted + refused"));
    // The device's bytes: the accepted frames, then the refused ones, each one of the file's frames.
    const long acceptedBytes = accepted <= w.frames() ? w.prefix[std::size_t(accepted)] : -1;
    expect(dBytes - acceptedBytes >= refused * w.shortest && dBytes - acceptedBytes <= refused * w.longest,
           QStringLiteral("device bytes %1 are not its accepted frames and %2 refused ones").arg(dBytes).arg(refused));
    const QString end = Str(d, "end");
    if (end == QLatin1String("done")) {
        expect(Str(h, "result") == QLatin1String("updated") && Num(h, "exit") == 0,
               QStringLiteral("updated on the device, %1 (exit %2) in the report").arg(Str(h, "result")).arg(Num(h, "exit")));
        expect(hFrames == accepted && accepted == w.frames(),
               QStringLiteral("frames %1, accepted %2, file %3").arg(hFrames).arg(accepted).arg(w.frames()));
        expect(hResends == refused && refused == Num(d, "resends"),
               QStringLiteral("resends %1, refused %2, resends seen %3").arg(hResends).arg(refused).arg(Num(d, "resends")));
        expect(hBytes == w.prefix.back(), QStringLiteral("bytes %1, file %2").arg(hBytes).arg(w.prefix.back()));
        expect(Num(d, "image_bytes") == fx.data.size() && std::uint32_t(Num(d, "crc32")) == Crc32(fx.data),
               QStringLiteral("the device's image is not the file's data"));
    } else if (end == QLatin1String("pulled")) {
        expect(Str(h, "result") == QLatin1String("port-error") && Num(h, "exit") == 3,
               QStringLiteral("pulled on the device, %1 (exit %2) in the report").arg(Str(h, "result")).arg(Num(h, "exit")));
        const long inFlight = hFrames + hResends - dFrames;
        expect(inFlight == 0 || inFlight == 1,
               QStringLiteral("frames %1 + resends %2 sent, %3 received").arg(hFrames).arg(hResends).arg(dFrames));
        expect(hFrames == accepted || hFrames == accepted + 1,
               QStringLiteral("frames %1, accepted %2").arg(hFrames).arg(accepted));
        expect(hResends == refused || hResends + 1 == refused,
               QStringLiteral("resends %1, refused %2").arg(hResends).arg(refused));
        expect(hBytes == acceptedBytes || (accepted > 0 && hBytes == w.prefix[std::size_t(accepted - 1)]),
               QStringLiteral("bytes %1, accepted frames' bytes %2").arg(hBytes).arg(acceptedBytes));
    } else {
        bad << QStringLiteral("the device's unit ended by %1").arg(end);
    }
    return bad.join(QStringLiteral("; "));
}

struct Sample {
    long unit = 0;
    bool updated = false;  // the unit just recorded; after it the port stays open
    long hwmKiB = 0, rssKiB = 0;
    int fds = 0;
};

// New whole lines appended to a file since the last call.
class Tail {
public:
    explicit Tail(QString path) : m_path(std::move(path)) {}
    QList<QByteArray> take()
    {
        QList<QByteArray> lines;
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly) || f.size() <= m_offset || !f.seek(m_offset))
            return lines;
        // Counted by what was read: the file may grow between the read and any later look at its size.
        const QByteArray got = f.readAll();
        m_offset += got.size();
        m_partial += got;
        qsizetype nl;
        while ((nl = m_partial.indexOf('\n')) >= 0) {
            lines << m_partial.left(nl);
            m_partial.remove(0, nl + 1);
        }
        return lines;
    }

private:
    QString m_path;
    qint64 m_offset = 0;
    QByteArray m_partial;
};

bool SoakSection(const Setup &s, QTextStream &out, long units, int bytes, quint64 seed)
{
    const HexFixture fx = MakeHex(0x08000000, bytes, 16, "\r\n");
    const Wire wire = WireOf(fx);
    const QString file = s.work + QStringLiteral("/soak.hex");
    const QString report = s.work + QStringLiteral("/soak-report.jsonl");
    const QString record = s.work + QStringLiteral("/soak-device.jsonl");
    const QString hostErr = s.work + QStringLiteral("/soak-flash.err");
    if (!WriteFile(file, fx.text)) {
        std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(file));
        return false;
    }
    // COM1 of this run only: the device's port returns under a new name after each pull.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(s.work + QStringLiteral("/config")));
    Child sim, host;
    const bool simStarted = sim.start({s.bin + QStringLiteral("/ostra-devsim"), "--alias", "1", "--cycles",
                                       QString::number(units - 1), "--cycle-delay", "20", "--prompt-ms", "5",
                                       "--fault-schedule", QString::number(seed), "--record", record});
    QThread::msleep(300);
    const int errFd = ::open(QFile::encodeName(hostErr).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool hostStarted = simStarted
        && host.start({s.bin + QStringLiteral("/ostra-flash"), "-q", "--repeat", "--port", "COM1", "--report", report,
                       file},
                      -1, errFd);
    ::close(errFd);
    qunsetenv("XDG_CONFIG_HOME");
    if (!hostStarted) {
        std::fprintf(stderr, "bench: cannot start the soak's programs: %s\n", std::strerror(errno));
        return false;
    }

    const auto t0 = Clock::now();
    Tail hostRows(report), deviceRows(record);
    QList<QJsonObject> rows, records;
    std::vector<Sample> samples;
    auto lastNews = Clock::now();
    while (rows.size() < units || records.size() < units) {
        const QList<QByteArray> newRows = hostRows.take();
        for (const QByteArray &line : newRows)
            rows << QJsonDocument::fromJson(line).object();
        for (const QByteArray &line : deviceRows.take())
            records << QJsonDocument::fromJson(line).object();
        if (!newRows.isEmpty()) {
            lastNews = Clock::now();
            // Taken just after the unit's row: one a unit.
            Sample smp{long(rows.size()), Str(rows.last(), "result") == QLatin1String("updated"),
                       ProcStatusKiB(host.pid(), "VmHWM"), ProcStatusKiB(host.pid(), "VmRSS"),
                       int(OpenFiles(host.pid()).size())};
            samples.push_back(smp);
        }
        if (SecondsSince(lastNews) > 120 || ::kill(host.pid(), 0) != 0) {
            std::fprintf(stderr, "bench: the soak stalled after %lld units\n", static_cast<long long>(rows.size()));
            ShowTail(hostErr);
            return false;
        }
        QThread::msleep(2);
    }
    const double seconds = SecondsSince(t0);
    // Waiting for a device that will not come: Ctrl-C ends it, no unit recorded.
    const ChildEnd hostEnd = Ended(host, SIGINT);
    Ended(sim);
    for (const QByteArray &line : hostRows.take())
        rows << QJsonDocument::fromJson(line).object();
    if (hostEnd.code != 130 || rows.size() != units) {
        std::fprintf(stderr, "bench: after the soak ostra-flash ended with %d and %lld rows\n", hostEnd.code,
                     static_cast<long long>(rows.size()));
        ShowTail(hostErr);
        return false;
    }

    long matched = 0;
    std::map<QString, long> results, faults;
    for (long i = 0; i < units; ++i) {
        const QJsonObject &h = rows[i], &d = records[i];
        ++results[Str(h, "result")];
        for (const QString &f : Str(d, "faults").split(QLatin1Char('+')))
            ++faults[f];
        const QString why = Mismatch(h, d, wire, fx);
        if (why.isEmpty())
            ++matched;
        else
            std::fprintf(stderr, "bench: unit %ld: %s\n", i + 1, qPrintable(why));
    }
    auto at = [&samples](long unit) {
        return *std::find_if(samples.begin(), samples.end(), [unit](const Sample &x) { return x.unit >= unit; });
    };
    const long early = std::min<long>(10, units);
    const Sample first = at(early), last = samples.back();
    // Open files are compared where the port is surely open: just after an updated unit.
    auto updatedFrom = std::find_if(samples.begin(), samples.end(),
                                     [early](const Sample &x) { return x.unit >= early && x.updated; });
    int fdsEarly = -1, fdsMin = INT_MAX, fdsMax = -1;
    for (auto it = updatedFrom; it != samples.end(); ++it) {
        if (!it->updated)
            continue;
        if (fdsEarly < 0)
            fdsEarly = it->fds;
        fdsMin = std::min(fdsMin, it->fds);
        fdsMax = std::max(fdsMax, it->fds);
    }

    auto list = [](const std::map<QString, long> &m) {
        QStringList parts;
        for (const auto &[k, v] : m)
            parts << QStringLiteral("%1 %2").arg(v).arg(k);
        return parts.join(QStringLiteral(", "));
    };
    out << "\n### Soak: " << units << " units in repeat mode on one port, device with a random fault schedule (seed "
        << seed << "), " << bytes << " bytes (" << wire.frames() << " frames) unpaced\n\n"
        << "| units | results in the report | faults the device drew | rows matching the device's record "
           "| time s | ostra-flash CPU ms/unit |\n"
        << "|---:|---|---|---:|---:|---:|\n"
        << "| " << units << " | " << list(results) << " | " << list(faults) << " | " << matched << " | "
        << Fmt(seconds, 0) << " | " << Fmt(double(hostEnd.cpuUs) / 1000.0 / double(units), 2) << " |\n\n"
        << "| ostra-flash | at unit " << first.unit << " | at unit " << last.unit << " | growth |\n"
        << "|---|---:|---:|---:|\n"
        << "| peak RSS (VmHWM) KiB | " << first.hwmKiB << " | " << last.hwmKiB << " | " << last.hwmKiB - first.hwmKiB
        << " |\n"
        << "| RSS (VmRSS) KiB | " << first.rssKiB << " | " << last.rssKiB << " | " << last.rssKiB - first.rssKiB
        << " |\n"
        << "| open files after an updated unit | " << fdsEarly << " | " << fdsMax << " (least " << fdsMin << ") | "
        << fdsMax - fdsEarly << " |\n";
    out.flush();
    return matched == units;
}

QList<int> Numbers(const QString &text)
{
    QList<int> out;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int v = part.trimmed().toInt(&ok);
        if (!ok || v < 1 || v > 256)
            return {};
        out << v;
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Measures ostra-flash as a station: many ports in one process (--gang), the same paced gang through the "
        "station's window (--window), and a long run of one device after another against random faults "
        "(--soak). All when none is given."));
    p.addHelpOption();
    QCommandLineOption quick(QStringLiteral("quick"), QStringLiteral("A small run that only checks the bench works."));
    QCommandLineOption bin(QStringLiteral("bin"), QStringLiteral("Folder of the built programs."), QStringLiteral("DIR"));
    QCommandLineOption floorOpt(QStringLiteral("floor"), QStringLiteral("The floor host program: its gang runs beside ours."),
                                QStringLiteral("PATH"));
    QCommandLineOption gang(QStringLiteral("gang"), QStringLiteral("The gang section."));
    QCommandLineOption soak(QStringLiteral("soak"), QStringLiteral("The soak section."));
    QCommandLineOption windowSection(QStringLiteral("window"), QStringLiteral("The station's window section."));
    QCommandLineOption windowPorts(QStringLiteral("window-ports"), QStringLiteral("Devices of the window section."),
                                   QStringLiteral("N"), QStringLiteral("16"));
    QCommandLineOption sizes(QStringLiteral("gang-sizes"), QStringLiteral("Numbers of devices, the smallest the reference."),
                             QStringLiteral("N,N,..."), QStringLiteral("1,4,16,32"));
    QCommandLineOption runs(QStringLiteral("gang-runs"), QStringLiteral("Runs of each size (median kept)."),
                            QStringLiteral("N"), QStringLiteral("3"));
    QCommandLineOption units(QStringLiteral("soak-units"), QStringLiteral("Units of the soak."), QStringLiteral("N"),
                             QStringLiteral("1000"));
    QCommandLineOption seed(QStringLiteral("soak-seed"), QStringLiteral("The device's fault schedule."),
                            QStringLiteral("SEED"), QStringLiteral("1"));
    p.addOptions({quick, bin, floorOpt, gang, soak, windowSection, windowPorts, sizes, runs, units, seed});
    p.process(app);

    QTemporaryDir work;
    const Setup s{p.value(bin), p.value(floorOpt), work.path()};
    if (s.bin.isEmpty()) {
        std::fprintf(stderr, "bench: --bin is required\n");
        return 2;
    }
    const bool isQuick = p.isSet(quick);
    const bool all = !p.isSet(gang) && !p.isSet(soak) && !p.isSet(windowSection);
    const int windowN = isQuick ? 2 : std::clamp(p.value(windowPorts).toInt(), 1, 256);
    const QList<int> gangSizes = isQuick ? QList<int>{1, 2} : Numbers(p.value(sizes));
    const int gangRuns = isQuick ? 1 : std::max(1, p.value(runs).toInt());
    const long soakUnits = isQuick ? 20 : std::max(2L, p.value(units).toLong());
    bool seedOk = false;
    const quint64 soakSeed = p.value(seed).toULongLong(&seedOk);
    if (gangSizes.isEmpty() || !seedOk) {
        std::fprintf(stderr, "bench: --gang-sizes wants numbers from 1 to 256, --soak-seed a whole number\n");
        return 2;
    }

    QTextStream out(stdout);
    bool ok = true;
    // 64 KiB as the rest of the paced rows; the quick run only checks the works.
    if (all || p.isSet(gang))
        ok = GangSection(s, out, gangSizes, gangRuns, isQuick ? 4096 : 64 * 1024) && ok;
    if (all || p.isSet(windowSection)) {
        out << "\n";
        ok = WindowSection(s, out, windowN, gangRuns, isQuick ? 4096 : 64 * 1024) && ok;
    }
    // Every pull the schedule draws (after at most 151 frames) falls inside the file's 162 frames.
    if (all || p.isSet(soak))
        ok = SoakSection(s, out, soakUnits, 2560, soakSeed) && ok;
    if (!ok) {
        std::fprintf(stderr, "bench: some runs failed\n");
        return 1;
    }
    return 0;
}
