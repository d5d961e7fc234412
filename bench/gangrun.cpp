// One paced gang and its figures: the devices' own counters (--stats), the host's and the devices'
// CPU from schedstat, the machine's from /proc/stat, the host's peak memory. See gangrun.h.

#include "gangrun.h"

#include "benchkit.h"
#include "HexFixture.h"
#include "TestFiles.h"
#include "TestPrograms.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// n devices from one ostra-devsim, switched on together once the host holds every port.
GangRun Gang(const Setup &s, const QString &hexFile, double idealSec, int n, Host host)
{
    // Every early return below hands this back with ok still false; figures already filled in by
    // then are not to be used.
    GangRun r;
    r.ports = n;
    const QString stats = s.work + QStringLiteral("/gang-%d.json");
    // The same %d pattern goes unexpanded to ostra-devsim, so this must name the files as the
    // simulator does: from 1 for several devices, 0 for a single one. With n = 4, i = 0 gives
    // gang-1.json; with n = 1 it gives gang-0.json.
    auto statsOf = [&](int i) { return QString(stats).replace(QStringLiteral("%d"), QString::number(n > 1 ? i + 1 : 0)); };
    // A file left from an earlier gang would otherwise pass for this one's counters if a device
    // wrote none.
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
    // The simulator prints one port a line. The 10 s limit applies to each line, not to the whole
    // gang.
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
    // All hosts share this one descriptor and so one file offset: their messages follow one
    // another instead of overwriting each other.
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
    // CPU of all hosts so far, or -1 as soon as one cannot be read: a partial sum would pass for a
    // low but valid figure.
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
    // The open files of all hosts are pooled, since each floor host holds just one of the ports. A
    // port counts as open when its path appears there exactly as the simulator printed it.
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

    // The baselines are read before the signal that switches the devices on, so that the start-up
    // work and the opening of the ports drop out of the differences taken later.
    const qint64 hostCpu0 = hostsCpuNs(), simCpu0 = ThreadsCpuNs(sims.pid());
    const auto machine0 = MachineJiffies();
    const auto t0 = Clock::now();
    ::kill(sims.pid(), SIGUSR1);
    int done = 0;
    // Three times the ideal time and a minute more: an ideal of 11.5 s gives int(34.5) + 60 = 94
    // s. Running out of it leaves done below n, which is reported as a failure further down.
    const auto doneBy = Clock::now() + std::chrono::seconds(int(idealSec * 3) + 60);
    QStringList heard;
    while (done < n) {
        if (const auto line = out.next(200)) {
            heard << QString::fromLocal8Bit(*line);
            if (line->startsWith("done "))
                ++done;
        }
        // VmHWM is a high-water mark kept by the kernel, so a peak between two looks is still seen
        // at the next. With several floor hosts the figure is the largest single process, not
        // their sum.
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
    // The pairs hold busy and total jiffies. If busy grew by 300 and the total by 1200, the share
    // is 0.25; with no growth in the total there is nothing to divide by and it stays 0.
    if (machine1.second > machine0.second)
        r.machineBusy = double(machine1.first - machine0.first) / double(machine1.second - machine0.second);
    r.simCpuUs = double(simCpu1 - simCpu0) / 1000.0;
    bool hostsOk = true;
    double hostsCpuUs = 0;
    for (const auto &h : hosts) {
        // The window is read before it is ended, so its closing work stays out of the CPU figure.
        // Plain assignment is enough here, as this kind of gang has a single host.
        if (host == Host::Window) {
            Ended(*h);
            hostsOk = windowCpu1 >= 0;
            hostsCpuUs = double(windowCpu1) / 1000.0;
            continue;
        }
        // The limit is in milliseconds: an ideal of 10 s allows (30 + 90) * 1000 = 120000.
        const ChildEnd end = h->wait(int((idealSec * 3 + 90) * 1000), 1000);  // from its start
        hostsOk = hostsOk && end.code == 0;
        hostsCpuUs += double(end.cpuUs);
        r.hostPeakKiB = std::max(r.hostPeakKiB, end.maxRssKiB);
    }
    r.windowSec = SecondsSince(t0);
    // The hosts' totals run from their own start, so the baseline is taken off, converted from ns
    // to µs: a total of 5000 µs with a baseline of 2000000 ns leaves 3000 µs.
    r.hostCpuUs = hostsCpuUs - double(hostCpu0) / 1000.0;
    // At exit the devices write their counters once more.
    Ended(sims);
    // A negative reading means that a CPU time could not be had, and any difference built on it
    // would be meaningless, so the whole gang fails.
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
        // A missing or unparsable field reads as false or 0, so a damaged counter file ends here
        // too, and the division below never sees a zero.
        if (!o.value(QStringLiteral("done")).toBool() || sec <= 0) {
            std::fprintf(stderr, "bench: device %d did not complete its update\n", i + 1);
            return r;
        }
        r.frames += long(o.value(QStringLiteral("frames")).toDouble());
        // An ideal of 11.5 s against 12.5 s measured gives 0.92.
        r.efficiency.push_back(idealSec / sec);
        p50s.push_back(o.value(QStringLiteral("turnaround_p50_us")).toDouble());
        r.p99 = std::max(r.p99, o.value(QStringLiteral("turnaround_p99_us")).toDouble());
    }
    std::sort(p50s.begin(), p50s.end());
    // For an even count this is the upper of the two middle values: with 4 ports, index 2, the
    // third smallest. It needs n of at least 1.
    r.p50 = p50s[p50s.size() / 2];
    r.ok = true;
    return r;
}

} // namespace

double GangRun::meanEfficiency() const
{
    double sum = 0;
    for (double e : efficiency)
        sum += e;
    // Without figures, as after a gang that failed early, the mean is 0 rather than a division by
    // zero.
    return efficiency.empty() ? 0 : sum / double(efficiency.size());
}

double GangRun::worstEfficiency() const
{
    return efficiency.empty() ? 0 : *std::min_element(efficiency.begin(), efficiency.end());
}

const char *HostName(Host host)
{
    switch (host) {
    case Host::Flash: return "ostra-flash";
    case Host::Floor: return "floor";
    case Host::Window: return "ostra-station";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::optional<double> PacedFile(const QString &file, int bytes)
{
    // The fixture that is written is also the one that is timed, and at the same Baud the
    // simulator is given, so that ideal and measured times can be compared.
    const HexFixture fx = MakeHex(0x08000000, bytes, 16, "\r\n");
    if (!WriteFile(file, fx.text)) {
        std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(file));
        return std::nullopt;
    }
    return IdealWireSec(fx, Baud);
}

GangRun GangAgain(const Setup &s, const QString &file, double ideal, int n, Host host, int &repeated)
{
    GangRun r = Gang(s, file, ideal, n, host);
    // Three attempts in all. The last result is returned even if it failed, so the caller has to
    // look at ok. The counter is only added to, never reset, and can run on over several calls.
    for (int again = 0; !r.ok && again < 2; ++again) {
        ++repeated;
        std::fprintf(stderr, "bench: gang of %d (%s): taken again\n", n, HostName(host));
        r = Gang(s, file, ideal, n, host);
    }
    return r;
}

KeptRuns Kept(std::vector<GangRun> runs)
{
    // Sorting the copy leaves the caller's runs in their order. A run without efficiencies has a
    // mean of 0 and sorts to the front, where it becomes the low end. At least one run is needed;
    // of 5 the third is kept, of 4 also the third.
    std::sort(runs.begin(), runs.end(),
              [](const GangRun &a, const GangRun &b) { return a.meanEfficiency() < b.meanEfficiency(); });
    return {runs[runs.size() / 2], runs.front().meanEfficiency(), runs.back().meanEfficiency()};
}
