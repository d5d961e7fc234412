#pragma once
// What the bench's sections share: one whole update against a fresh simulated device on its own
// pseudo-terminal (the device's counters and image, and how the host ended), and what a run costs.

#include "TestPrograms.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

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

// CPU time of every thread of the process so far, in ns (schedstat: exact, where /proc/PID/stat has
// 10 ms ticks). -1 when the process is gone.
qint64 ThreadsCpuNs(pid_t pid);

// A figure for a table: `prec` decimals.
inline QString Fmt(double v, int prec = 0) { return QString::number(v, 'f', prec); }
