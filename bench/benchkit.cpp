/*
 * Starts a simulated device and a host program as child processes, joins them by the port name the
 * device prints, and reads the outcome back from the stats file the device leaves. A run's numbers
 * come from that JSON, so its accessors give 0 until the file has been parsed. The other helpers
 * read costs from /proc, and turn a pipe or a growing file into whole lines.
 */
#include "benchkit.h"

#include "HexFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

double DeviceRun::seconds() const { return stats.value(QStringLiteral("first_frame_to_done_s")).toDouble(); }
long DeviceRun::frames() const { return long(stats.value(QStringLiteral("frames")).toDouble()); }
double DeviceRun::p50Us() const { return stats.value(QStringLiteral("turnaround_p50_us")).toDouble(); }
double DeviceRun::p99Us() const { return stats.value(QStringLiteral("turnaround_p99_us")).toDouble(); }

DeviceRun UpdateAgainstDevice(const QString &bin, const QString &work, const DeviceOptions &o,
                              const std::function<QStringList(const QString &port)> &hostFor, int sampleUs)
{
    DeviceRun r;
    const QString stats = work + QStringLiteral("/run-stats.json");
    const QString image = work + QStringLiteral("/run-image.bin");
    // The stats file appearing is what later tells that the device is done, so one left by an
    // earlier run in the same folder would end that wait at once and pass for this run's result.
    QFile::remove(stats);
    QFile::remove(image);
    QStringList dev{bin + QStringLiteral("/ostra-devsim"), QStringLiteral("--once"), QStringLiteral("--prompt-ms"),
                    QStringLiteral("5"), QStringLiteral("--stats"), stats};
    if (o.baud > 0)
        dev << QStringLiteral("--baud") << QString::number(o.baud);
    if (o.latencyUs > 0)
        dev << QStringLiteral("--latency-us") << QString::number(o.latencyUs);
    if (o.image)
        dev << QStringLiteral("--out") << image;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return r;
    Child device;
    // Our copy of the write end is closed right after the start, whether it worked or not: while
    // it stayed open, the read loop below would never see the end of the pipe if the device died
    // before printing its port.
    const bool started = device.start(dev, pipeFds[1]);
    ::close(pipeFds[1]);
    if (!started) {
        std::fprintf(stderr, "bench: cannot start %s: %s\n", qPrintable(dev.first()), std::strerror(errno));
        ::close(pipeFds[0]);
        return r;
    }
    // The device's first line is its port.
    QByteArray port;
    for (char c; ::read(pipeFds[0], &c, 1) == 1 && c != '\n';)
        port.append(c);
    ::close(pipeFds[0]);
    const QStringList host = hostFor(QString::fromLocal8Bit(port));
    Child h;
    // An empty command line counts as a failed start, so hostFor can refuse a port by returning
    // one; the device is then ended here, as no host will ever finish it.
    if (host.isEmpty() || !h.start(host)) {
        std::fprintf(stderr, "bench: cannot start %s: %s\n", qPrintable(host.value(0)), std::strerror(errno));
        ::kill(device.pid(), SIGTERM);
        device.wait();
        return r;
    }
    r.host = h.wait(-1, sampleUs);
    // The device leaves by itself after the update; make sure it does.
    for (int i = 0; i < 200 && !QFile::exists(stats); ++i)
        QThread::msleep(10);
    ::kill(device.pid(), SIGTERM);
    // The loop above allows up to 200 x 10 ms, 2 s, for the stats to appear before the signal goes
    // out.
    device.wait(-1, sampleUs);
    QFile f(stats);
    QFile img(image);
    if (r.host.code != 0 || !f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench: %s failed (exit status %d)\n", qPrintable(host.first()), r.host.code);
        return r;
    }
    r.stats = QJsonDocument::fromJson(f.readAll()).object();
    if (o.image) {
        if (!img.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "bench: the device wrote no image\n");
            return r;
        }
        r.image = img.readAll();
    }
    // A missing "violations" reads as 0, but missing "done" or "frames" fails the run, so a run
    // marked ok has at least one frame to divide by.
    r.ok = r.stats.value(QStringLiteral("done")).toBool() && r.stats.value(QStringLiteral("violations")).toDouble() == 0
        && r.frames() > 0;
    return r;
}

double IdealWireSec(const HexFixture &fx, double baud)
{
    double bits = 0;
    for (const QByteArray &line : fx.text.split('\n')) {
        const QByteArray t = line.trimmed();
        // A 16-byte data record is 43 characters; with its CR and two answers that is 46 bytes,
        // 460 bits, about 4 ms at 115200 baud.
        if (t.startsWith(':'))
            bits += double(t.size() + 1 + 2) * 10.0;
    }
    return bits / baud;
}

qint64 ThreadsCpuNs(pid_t pid)
{
    const QByteArray dir = "/proc/" + QByteArray::number(pid) + "/task";
    DIR *d = ::opendir(dir.constData());
    if (!d)
        return -1;
    qint64 sum = 0;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        QFile f(QString::fromLatin1(dir + '/' + e->d_name + "/schedstat"));
        // The first field is the time spent on a CPU. A thread that ends between the listing and
        // this open adds nothing.
        if (f.open(QIODevice::ReadOnly))
            sum += f.readAll().split(' ').value(0).toLongLong();
    }
    ::closedir(d);
    return sum;
}

std::pair<qint64, qint64> MachineJiffies()
{
    QFile f(QStringLiteral("/proc/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return {0, 0};
    // The line starts with "cpu" and two spaces; without simplified() the extra empty field would
    // shift the indexes below by one.
    const QList<QByteArray> fields = f.readLine().simplified().split(' ');
    qint64 all = 0, idle = 0;
    // Fields 4 and 5 are idle and iowait. Counting stops at 8 because the guest times after it are
    // already contained in user and nice.
    for (qsizetype i = 1; i < fields.size() && i <= 8; ++i) {
        all += fields[i].toLongLong();
        if (i == 4 || i == 5)
            idle += fields[i].toLongLong();
    }
    return {all - idle, all};
}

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
        // A descriptor closed since the listing still adds an empty string, so the list's length
        // is the number of descriptors seen.
        out << (n > 0 ? QString::fromLocal8Bit(target, int(n)) : QString());
    }
    ::closedir(d);
    return out;
}

ChildEnd Ended(Child &child, int signal)
{
    return child.stop(signal, 10000, 20000);
}

bool Lines::open()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    m_read = fds[0];
    m_write = fds[1];
    return true;
}

void Lines::closeWriteEnd()
{
    // next() cannot see the end of the output while this end is open here. The reset to -1 makes a
    // second call harmless, where closing the old number again could hit an unrelated descriptor.
    if (m_write >= 0)
        ::close(m_write);
    m_write = -1;
}

void Lines::close()
{
    closeWriteEnd();
    if (m_read >= 0)
        ::close(m_read);
    m_read = -1;
}

std::optional<QByteArray> Lines::next(int ms)
{
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The buffer is looked at before the clock, so a line already received is returned even
        // with a limit of 0. One read may bring several lines; the rest wait here for later calls.
        if (const qsizetype nl = m_buffer.indexOf('\n'); nl >= 0) {
            const QByteArray line = m_buffer.left(nl);
            m_buffer.remove(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p{m_read, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the top, where the deadline decides.
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(m_read, buf, sizeof buf);
        // At the end of the output, text without a closing newline stays in the buffer and is not
        // returned.
        if (n <= 0)
            return std::nullopt;
        m_buffer.append(buf, n);
    }
}

QList<QByteArray> Tail::take()
{
    QList<QByteArray> lines;
    QFile f(m_path);
    if (!f.open(QIODevice::ReadOnly) || f.size() <= m_offset || !f.seek(m_offset))
        return lines;
    // Counted by what was read: the file may grow between the read and any later look at its size.
    const QByteArray got = f.readAll();
    m_offset += got.size();
    // A half-written line waits for its end: "ab\ncd" gives "ab", and after "ef\n" is appended the
    // next call gives "cdef".
    m_partial += got;
    qsizetype nl;
    while ((nl = m_partial.indexOf('\n')) >= 0) {
        lines << m_partial.left(nl);
        m_partial.remove(0, nl + 1);
    }
    return lines;
}

void ShowTail(const QString &path)
{
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        std::fprintf(stderr, "%s\n", f.readAll().right(2000).constData());
}
