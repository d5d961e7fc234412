#pragma once
// What the bench's sections share: one whole update against a fresh simulated device on its own
// pseudo-terminal (the device's counters and image, and how the host ended), what a run costs (a
// program and the machine, seen through /proc), and what the programs write (a pipe's lines, a
// file's new lines).

#include "TestPrograms.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <utility>

struct HexFixture;

struct DeviceRun {
    bool ok = false;      // the host exited 0 and the device completed the update, no violations
    QJsonObject stats;    // ostra-devsim --stats
    QByteArray image;     // ostra-devsim --out, as the device built it
    ChildEnd host;

    double seconds() const;  // first frame to done, as the device saw it
    long frames() const;
    double p50Us() const;    // turnaround: XON written to the next frame's first byte
    double p99Us() const;
};

struct DeviceOptions {
    int baud = 0;        // 0: the device answers at once
    int latencyUs = 0;   // an adapter's turnaround on top of the line
    bool image = false;  // keep the image the device built
};

// `hostFor` makes the host's command line from the device's port; the host's memory is sampled
// every sampleUs.
DeviceRun UpdateAgainstDevice(const QString &bin, const QString &work, const DeviceOptions &device,
                              const std::function<QStringList(const QString &port)> &hostFor, int sampleUs);

// Each frame, CR included, plus its two answer bytes, ten bits a byte, at the line's rate.
double IdealWireSec(const HexFixture &fx, double baud);

// --- a running program, seen through /proc -------------------------------------------------------

// CPU time of every thread of the process so far, in ns (schedstat: exact, where /proc/PID/stat has
// 10 ms ticks). -1 when the process is gone.
qint64 ThreadsCpuNs(pid_t pid);

// Jiffies of the whole machine: busy (anything but idle and waiting for I/O) and all.
std::pair<qint64, qint64> MachineJiffies();

// The targets of the process's open descriptors.
QStringList OpenFiles(pid_t pid);

// Waits for a child that was asked to end; a stuck one is killed.
ChildEnd Ended(Child &child, int signal = SIGTERM);

// --- what the programs write ----------------------------------------------------------------------

// Lines a child writes to a pipe, read with a time limit.
class Lines {
public:
    Lines() = default;
    ~Lines() { close(); }
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;
    bool open();
    int writeEnd() const { return m_write; }
    // Once the child has it.
    void closeWriteEnd();
    void close();
    // The next line, or nothing within `ms` (or at the end of the output).
    std::optional<QByteArray> next(int ms);

private:
    int m_read = -1, m_write = -1;
    QByteArray m_buffer;
};

// New whole lines appended to a file since the last call.
class Tail {
public:
    explicit Tail(QString path) : m_path(std::move(path)) {}
    QList<QByteArray> take();

private:
    QString m_path;
    qint64 m_offset = 0;
    QByteArray m_partial;
};

// The end of a program's output file on stderr, to show why a run failed.
void ShowTail(const QString &path);

// Seconds from `t` to now.
inline double SecondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A figure for a table: `prec` decimals.
inline QString Fmt(double v, int prec = 0) { return QString::number(v, 'f', prec); }
