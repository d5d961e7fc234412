#pragma once
// Programs run by the tests and the bench: through QProcess where the test talks to the program as it
// runs, through posix_spawn where its own CPU time and peak memory are wanted.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <sys/types.h>

class QProcess;

// --- through QProcess -----------------------------------------------------------------------------

// Started, or the test program stops: a test cannot go on without it.
std::unique_ptr<QProcess> StartProgram(const QString &program, const QStringList &args,
                                       const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

// Reads stderr until it holds `text` or the program ends; what was read stays in `err`.
bool WaitForStderr(QProcess &p, QByteArray &err, const QByteArray &text, int timeoutMs = 10000);

struct ProgramEnd {
    int code = -1;          // exit status; -1 when it crashed or had to be killed
    bool timedOut = false;  // killed after the time-out
    QByteArray out, err;
};
// Waits for the end, killing the program after timeoutMs; the output not read before.
ProgramEnd FinishProgram(QProcess &p, int timeoutMs = 20000);

// Runs this test program's test function, or one row of it ("function:row"), again under
// unshare (util-linux) with the given options. Empty when it passed there, else what it said;
// *refused, when given, is set when the system allowed no such namespace.
QString RunAgainInNamespace(const QStringList &unshareOptions, const QString &function,
                            const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                            bool *refused = nullptr);

// Whether this process has root's power over files and devices: what an ordinary user meets (a
// node without permission, a port held exclusively) cannot be shown then.
bool Privileged();
// RunAgainInNamespace as root of a user namespace of its own, where root's power over this
// machine's files and devices is gone.
QString RunUnprivileged(const QString &function, bool *refused);

// --- through posix_spawn --------------------------------------------------------------------------

// A KiB field of /proc/<pid>/status (VmHWM, VmRSS); pid 0 for this process. -1 when unreadable.
long ProcStatusKiB(pid_t pid, const char *field);

struct ChildEnd {
    int code = -1;        // exit status; -1 when it did not exit by itself
    long maxRssKiB = -1;  // its own peak memory, as last seen before it ended
    qint64 cpuUs = 0;     // user and system time
    qint64 cpuMs = 0;
    qint64 ms = 0;        // from start to end
};

class Child {
public:
    Child() = default;
    ~Child();  // a child still running is killed
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // argv[0] is the program's path. Output goes to the given descriptors, -1 for /dev/null.
    bool start(const QStringList &argv, int stdoutFd = -1, int stderrFd = -1);
    pid_t pid() const { return m_pid; }
    // Waits for the end, sampling its peak memory every sampleUs, killing it after timeoutMs (< 0:
    // never). ru_maxrss would not do: a spawned child starts as a copy of this process, and Linux
    // keeps that mark across exec.
    ChildEnd wait(int timeoutMs = -1, int sampleUs = 500);
    // Sends `signal` and waits; one still running graceMs after the signal (not after its start, as
    // wait's limit counts) is killed.
    ChildEnd stop(int signal, int graceMs, int sampleUs = 500);

private:
    pid_t m_pid = -1;
    qint64 m_startNs = 0;
};

struct ChildRun : ChildEnd {
    QByteArray out, err;
};

// Runs a program with stdout and stderr in files and waits for it, killing it after timeoutMs.
// `meanwhile`, if given, runs once the program has started, with a way to read its stderr so far.
ChildRun RunMeasured(const QString &program, const QStringList &args, int timeoutMs = 30000,
                     const std::function<void(const std::function<QByteArray()> &)> &meanwhile = {});
