#pragma once
// One paced gang, what the gang and window sections measure: N simulated devices served by one
// ostra-devsim, each paced like its own 115200-baud line and all switched on together once the
// host holds every port, so that the CPU counted is that of the transfers, not of start-up. The
// host is one ostra-flash for every port, one floor host a port, or the station's window.

#include "stationbench.h"

#include <QString>

#include <optional>
#include <vector>

constexpr int Baud = 115200;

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
    double meanEfficiency() const;
    double worstEfficiency() const;
};

// What flashes the gang: one ostra-flash for every port, one floor host a port, or the station's
// window (ostra-station, preloaded and started by its command line).
enum class Host { Flash, Floor, Window };
const char *HostName(Host host);

// A file of `bytes` in 16-byte records for the paced gangs, and its ideal time on the wire: each
// frame, CR included, and its two answer bytes, ten bits a byte. Nothing when it cannot be written.
std::optional<double> PacedFile(const QString &file, int bytes);

// A gang of `n` devices flashed with `file` by `host`; one that went wrong is said and taken again
// (twice at most), counted in `repeated`.
GangRun GangAgain(const Setup &s, const QString &file, double ideal, int n, Host host, int &repeated);

// Runs of one size and host: the median by mean efficiency, and the range of that over the runs.
struct KeptRuns {
    GangRun median;
    double low = 0, high = 0;
};
KeptRuns Kept(std::vector<GangRun> runs);
