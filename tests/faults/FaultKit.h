#pragma once
// What the fault suites share: the wire as the protocol allows it, files made without holding them
// in memory, this process's peak memory and CPU, a child measured to its end, and running as an
// ordinary user where root would open anything.

#include "HexFixture.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace faults {

inline QByteArray bytesOf(const std::vector<std::uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// The frames a file makes: each line that begins with ":" and its CR, line ends LF or CR LF.
inline QList<QByteArray> framesOf(const QByteArray &text)
{
    QList<QByteArray> out;
    for (const QByteArray &line : text.split('\n')) {
        const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
        if (l.startsWith(':'))
            out << l + '\r';
    }
    return out;
}

// Whether the host sent only what the protocol has it send: "1" answers to prompts, then the
// frames in file order, a frame again only after the device refused it. Several updates follow
// one another, each from its first frame. Returns why not, or an empty text.
inline QString offProtocol(const QByteArray &host, const QList<QByteArray> &frames, long refusals)
{
    qsizetype at = 0;
    int current = -1;
    long resends = 0;
    while (at < host.size()) {
        if (host[at] == '1') {
            current = -1;  // a new update: prompts come before its first frame
            ++at;
            continue;
        }
        const int next = current + 1;
        if (current >= 0 && host.mid(at, frames[current].size()) == frames[current]) {
            ++resends;
            at += frames[current].size();
        } else if (next < frames.size() && host.mid(at, frames[next].size()) == frames[next]) {
            current = next;
            at += frames[next].size();
        } else {
            return QStringLiteral("unexpected bytes at %1: %2").arg(at).arg(QString::fromLatin1(host.mid(at, 40).toHex(' ')));
        }
    }
    if (resends > refusals)
        return QStringLiteral("%1 resends for %2 refusals").arg(resends).arg(refusals);
    return {};
}

// Polls without running an event loop, for conditions another thread makes true.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QThread::msleep(1);
    }
    return true;
}

// --- files ----------------------------------------------------------------------------------------

// What can happen to the firmware file under an update.
enum Change { Deleted, Renamed, Truncated, Unreadable, Directory, Appended, Rewritten, Replaced };

// Another build of the same firmware file: as long, every record still valid, the data of its last
// data record inverted.
inline QByteArray otherBuild(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const bool cr = lines[i].endsWith('\r');
        const QByteArray bytes = QByteArray::fromHex(lines[i].mid(1, lines[i].size() - 1 - (cr ? 1 : 0)));
        if (!lines[i].startsWith(':') || bytes.size() < 6 || bytes[3] != 0)
            continue;
        QByteArray payload = bytes.mid(4, bytes.size() - 5);
        for (char &c : payload)
            c = char(~c);
        lines[i] = HexRecord(0, std::uint16_t((std::uint8_t(bytes[1]) << 8) | std::uint8_t(bytes[2])), payload)
            + (cr ? "\r" : "");
        break;
    }
    return lines.join('\n');
}

// Does it to `file`; false when the file system would not.
inline bool applyChange(Change change, const QString &file)
{
    const QString old = file + QStringLiteral(".old");
    switch (change) {
    case Deleted: return QFile::remove(file);
    case Renamed: QFile::remove(old); return QFile::rename(file, old);
    case Truncated: return QFile::resize(file, 0);
    case Unreadable: return QFile::setPermissions(file, {});
    case Directory: QFile::remove(old); return QFile::rename(file, old) && QDir().mkdir(file);
    case Appended: {
        QFile f(file);
        return f.open(QIODevice::Append) && f.write(":00000001FF\r\n") == 13;
    }
    case Rewritten:
    case Replaced: {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const QByteArray other = otherBuild(f.readAll());
        f.close();
        if (change == Rewritten)
            return f.open(QIODevice::ReadWrite) && f.write(other) == other.size();
        // Saved as editors and build tools save: written aside, then renamed over the name.
        QFile aside(file + QStringLiteral(".new"));
        if (!aside.open(QIODevice::WriteOnly | QIODevice::Truncate) || aside.write(other) != other.size())
            return false;
        aside.close();
        return ::rename(QFile::encodeName(aside.fileName()).constData(), QFile::encodeName(file).constData()) == 0;
    }
    }
    return false;
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// `head`, then `fill` repeated to `size` bytes in all, then `tail`; written in blocks so that
// making it does not raise this process's peak memory.
inline bool writeRepeated(const QString &path, const QByteArray &head, char fill, qint64 size, const QByteArray &tail)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(head) != head.size())
        return false;
    const QByteArray block(64 * 1024, fill);
    for (qint64 left = size - head.size(); left > 0; left -= block.size())
        if (f.write(block.constData(), qMin<qint64>(left, block.size())) < 0)
            return false;
    return f.write(tail) == tail.size();
}

// `head`, a hole of NUL bytes to `size` (no disk used), then `tail`.
inline bool writeSparse(const QString &path, const QByteArray &head, qint64 size, const QByteArray &tail)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(head) != head.size())
        return false;
    return f.resize(size) && f.seek(size) && f.write(tail) == tail.size();
}

// --- this process ---------------------------------------------------------------------------------

// A field of /proc/self/status in KiB (VmRSS, VmHWM), or -1.
inline long statusKiB(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Growth of this process's peak memory over `work`, in KiB: the peak is reset first.
inline long peakGrowthKiB(const std::function<void()> &work)
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        return -1;
    clear.close();
    const long before = statusKiB("VmRSS");
    work();
    return statusKiB("VmHWM") - before;
}

// CPU time of the calling thread: the GUI thread runs the port, the controller and the window.
inline std::chrono::microseconds threadCpu()
{
    rusage u {};
    ::getrusage(RUSAGE_THREAD, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
        + std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// For its lifetime the process acts as nobody without groups where it runs as root, since root
// opens any file or port whatever its mode. Everything it touches must be reachable by others.
class Unprivileged {
public:
    static constexpr uid_t Nobody = 65534;
    Unprivileged() : m_wasRoot(::geteuid() == 0)
    {
        if (!m_wasRoot)
            return;
        m_groups.resize(std::size_t(::getgroups(0, nullptr)));
        m_groups.resize(std::size_t(::getgroups(int(m_groups.size()), m_groups.data())));
        if (::setgroups(0, nullptr) != 0 || ::setegid(Nobody) != 0 || ::seteuid(Nobody) != 0)
            restore();
    }
    ~Unprivileged()
    {
        if (m_wasRoot)
            restore();
    }
    Unprivileged(const Unprivileged &) = delete;
    Unprivileged &operator=(const Unprivileged &) = delete;
    // False when root could not step down.
    bool ok() const { return ::geteuid() != 0; }

private:
    void restore()
    {
        if (::seteuid(0) != 0 || ::setegid(0) != 0 || ::setgroups(m_groups.size(), m_groups.data()) != 0)
            qFatal("cannot return to root");
    }
    bool m_wasRoot;
    std::vector<gid_t> m_groups;
};

// --- a child run to its end -----------------------------------------------------------------------

struct ChildRun {
    int code = -1;         // exit status; -1 when it did not exit by itself
    QByteArray out, err;
    long maxRssKiB = -1;   // its peak memory, as last seen before it ended
    qint64 cpuMs = 0;      // its CPU time, user and system
    qint64 ms = 0;
};

// Runs a program with stdout and stderr in files and waits for it, killing it after timeoutMs.
// `meanwhile`, if given, runs once the program has started, with a way to read its stderr so far.
inline ChildRun runMeasured(const QString &program, const QStringList &args, int timeoutMs = 30000,
                            const std::function<void(const std::function<QByteArray()> &)> &meanwhile = {})
{
    ChildRun r;
    QTemporaryFile out, err;
    if (!out.open() || !err.open())
        return r;
    std::vector<QByteArray> storage{QFile::encodeName(program)};
    for (const QString &a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.handle(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.handle(), 2);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return r;
    if (meanwhile)
        meanwhile([&err] {
            QFile f(err.fileName());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        });
    // Its own high-water mark, sampled until it ends: ru_maxrss would not do, as a spawned child
    // starts as a copy of this process and Linux keeps that mark across exec. The mark only grows,
    // so a sample misses at most what the last millisecond added.
    const QString status = QStringLiteral("/proc/%1/status").arg(pid);
    auto sample = [&] {
        QFile f(status);
        if (!f.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                r.maxRssKiB = std::max(r.maxRssKiB, line.mid(6).trimmed().split(' ').value(0).toLong());
    };
    for (;;) {
        siginfo_t info {};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        sample();
        if (clock.elapsed() > timeoutMs) {
            ::kill(pid, SIGKILL);
            break;
        }
        QThread::usleep(500);
    }
    int code = 0;
    rusage usage {};
    while (::wait4(pid, &code, 0, &usage) < 0 && errno == EINTR) {
    }
    r.ms = clock.elapsed();
    if (WIFEXITED(code))
        r.code = WEXITSTATUS(code);
    r.cpuMs = qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    out.seek(0);
    err.seek(0);
    r.out = out.readAll();
    r.err = err.readAll();
    return r;
}

// The lock file QSerialPort takes for a device, wherever it is; empty when there is none.
inline QString lockFileOf(const QString &device)
{
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char *dir : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp", "/var/tmp",
                            "/var/lock/lockdev", "/run/lock"}) {
        const QString path = QLatin1String(dir) + QLatin1String("/LCK..") + name;
        if (QFile::exists(path))
            return path;
    }
    return {};
}

} // namespace faults
