/*
 * Runs programs for the tests in two ways. The QProcess functions start a program, follow its
 * stderr and collect its end, or run this test program again under unshare and judge its output.
 * Child uses posix_spawn, watches the process through waitid and /proc, and reaps it with wait4,
 * which yields its own CPU time. RunMeasured puts Child together with temporary files for the
 * output.
 */
#include "TestPrograms.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// --- through QProcess -----------------------------------------------------------------------------

std::unique_ptr<QProcess> StartProgram(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->start(program, args);
    if (!p->waitForStarted())
        qFatal("%s did not start: %s", qPrintable(program), qPrintable(p->errorString()));
    return p;
}

bool WaitForStderr(QProcess &p, QByteArray &err, const QByteArray &text, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!err.contains(text) && clock.elapsed() < timeoutMs && p.state() != QProcess::NotRunning) {
        // Waits in slices of 20 ms, so that the text, the clock and the program's state are looked
        // at again even when nothing arrives.
        p.waitForReadyRead(20);
        err += p.readAllStandardError();
    }
    // Takes what came in just before the program ended or the time ran out, so the answer covers
    // it too.
    err += p.readAllStandardError();
    return err.contains(text);
}

ProgramEnd FinishProgram(QProcess &p, int timeoutMs)
{
    ProgramEnd end;
    // A program that was killed here or crashed keeps code -1; timedOut tells the two apart.
    if (!p.waitForFinished(timeoutMs)) {
        end.timedOut = true;
        p.kill();
        p.waitForFinished();
    } else if (p.exitStatus() == QProcess::NormalExit) {
        end.code = p.exitCode();
    }
    end.out = p.readAllStandardOutput();
    end.err = p.readAllStandardError();
    return end;
}

QString RunAgainInNamespace(const QStringList &unshareOptions, const QString &function,
                            const QProcessEnvironment &env, bool *refused)
{
    if (refused)
        *refused = false;
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"), unshareOptions + QStringList{QCoreApplication::applicationFilePath(), function});
    if (!child.waitForStarted(5000))
        return QStringLiteral("unshare (util-linux) is needed: scripts/deps.sh installs it");
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished(5000);
        return QStringLiteral("timed out: ") + QString::fromLocal8Bit(child.readAll());
    }
    const QString out = QString::fromLocal8Bit(child.readAll());
    // unshare begins its own messages with its name, and merged channels bring them into this
    // text. Output starting that way is taken as a refusal rather than as the test's failure.
    if (refused && out.startsWith(QLatin1String("unshare: ")))
        *refused = true;
    // Exit code 0 is not enough, as a skipped test gives it too: the function's PASS line must be
    // there. For "opens:busy" the name is "opens", and the line must hold "::opens(" after the
    // class.
    const QString name = function.section(QLatin1Char(':'), 0, 0);
    const bool passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
        && out.contains(QRegularExpression(QStringLiteral("PASS   : \\w+::%1\\(").arg(name)));
    return passed ? QString() : out;
}

bool Privileged()
{
    return ::geteuid() == 0;
}

QString RunUnprivileged(const QString &function, bool *refused)
{
    // Without a mapping this process's root is nobody in the namespace: it keeps its user for the
    // kernel, and loses every capability over what lies outside.
    return RunAgainInNamespace({QStringLiteral("--user")}, function, QProcessEnvironment::systemEnvironment(), refused);
}

// --- through posix_spawn --------------------------------------------------------------------------

namespace {

qint64 NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

long ProcStatusKiB(pid_t pid, const char *field)
{
    QFile f(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    // A line "VmHWM:", a tab and "5120 kB" is cut after the key, trimmed and split at the space,
    // which gives 5120.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

Child::~Child()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        // Reaps the killed child, so that no zombie stays behind; a signal interrupting the call
        // only repeats it.
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Child::start(const QStringList &argv, int stdoutFd, int stderrFd)
{
    // Owns the bytes that args points into, so it must live until posix_spawn has returned.
    std::vector<QByteArray> storage;
    for (const QString &a : argv)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> args;
    for (QByteArray &s : storage)
        args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions take place in the child, leaving this process's own stdout and stderr as they
    // are. A descriptor of -1 opens /dev/null in its place.
    for (const auto &[fd, target] : {std::pair{stdoutFd, 1}, std::pair{stderrFd, 2}}) {
        if (fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        else
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
    m_startNs = NowNs();
    // No search through PATH takes place, hence a path in argv[0].
    const int rc = ::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so it is handed on there. The
    // pid goes back to -1, which tells wait(), stop() and the destructor that there is no child.
    if (rc != 0) {
        m_pid = -1;
        errno = rc;
        return false;
    }
    return true;
}

ChildEnd Child::wait(int timeoutMs, int sampleUs)
{
    ChildEnd end;
    if (m_pid <= 0)
        return end;
    // The high-water mark only grows, so a sample misses at most what the last interval added.
    for (;;) {
        // WNOWAIT leaves an ended child unreaped, so that wait4 below can still fetch its status
        // and usage. With WNOHANG a running child also gives 0, but info.si_pid then stays 0.
        siginfo_t info {};
        if (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid)
            break;
        end.maxRssKiB = std::max(end.maxRssKiB, ProcStatusKiB(m_pid, "VmHWM"));
        if (timeoutMs >= 0 && NowNs() - m_startNs > qint64(timeoutMs) * 1'000'000) {
            ::kill(m_pid, SIGKILL);
            break;
        }
        QThread::usleep(sampleUs);
    }
    // An ended child has no VmHWM line any more: the -1 read then loses against the earlier
    // samples.
    end.maxRssKiB = std::max(end.maxRssKiB, ProcStatusKiB(m_pid, "VmHWM"));
    int status = 0;
    rusage usage {};
    while (::wait4(m_pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be given to another process, which the destructor must not kill.
    m_pid = -1;
    end.ms = (NowNs() - m_startNs) / 1'000'000;
    // A child ended by a signal keeps code -1.
    if (WIFEXITED(status))
        end.code = WEXITSTATUS(status);
    // Seconds and microseconds are summed apart: 1 s 200000 us of user time and 0 s 300000 us of
    // system time make 1500000 us, so cpuMs is 1500.
    end.cpuUs = qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 + usage.ru_utime.tv_usec
        + usage.ru_stime.tv_usec;
    end.cpuMs = end.cpuUs / 1000;
    return end;
}

ChildEnd Child::stop(int signal, int graceMs, int sampleUs)
{
    if (m_pid <= 0)
        return {};
    ::kill(m_pid, signal);
    const qint64 by = NowNs() + qint64(graceMs) * 1'000'000;
    for (;;) {
        siginfo_t info {};
        if (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid)
            break;
        if (NowNs() > by) {
            ::kill(m_pid, SIGKILL);
            break;
        }
        QThread::usleep(unsigned(sampleUs));
    }
    // Needs no limit of its own: the child has ended or been sent SIGKILL. wait() reaps it and
    // fills in the figures.
    return wait(-1, sampleUs);
}

ChildRun RunMeasured(const QString &program, const QStringList &args, int timeoutMs,
                     const std::function<void(const std::function<QByteArray()> &)> &meanwhile)
{
    ChildRun r;
    QTemporaryFile out, err;
    Child child;
    // Files rather than pipes, so a program with much output cannot stall on a full pipe while
    // wait() polls. On failure the result keeps code -1.
    if (!out.open() || !err.open() || !child.start(QStringList{program} + args, out.handle(), err.handle()))
        return r;
    if (meanwhile)
        meanwhile([&err] {
            // Opened anew by name, because err's descriptor shares its file offset with the child:
            // reading through it would move the place where the child writes next.
            QFile f(err.fileName());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        });
    // Fills the ChildEnd part alone; out and err are read afterwards, from the start of their
    // files.
    static_cast<ChildEnd &>(r) = child.wait(timeoutMs);
    out.seek(0);
    err.seek(0);
    r.out = out.readAll();
    r.err = err.readAll();
    return r;
}
