// The soak section: one port in ostra-flash --repeat against one simulated device that powers on
// again after each unit and draws a random fault for it (refusals, noise, split answers, now and then
// a pulled adapter that returns under a new name). It measures the results and the faults drawn,
// how many report rows match the device's own record of the unit (the soak test's check, UnitCheck),
// the time and CPU a unit, and whether ostra-flash's memory and open files grow over the units.

#include "stationbench.h"

#include "benchkit.h"
#include "HexFixture.h"
#include "TestFiles.h"
#include "TestPrograms.h"
#include "UnitCheck.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    long unit = 0;
    bool updated = false;  // the unit just recorded; after it the port stays open
    long hwmKiB = 0, rssKiB = 0;
    int fds = 0;
};

} // namespace

bool SoakSection(const Setup &s, QTextStream &out, long units, int bytes, quint64 seed)
{
    const HexFixture fx = MakeHex(0x08000000, bytes, 16, "\r\n");
    const FileOnWire wire = FileOnWireOf(fx);
    const QString file = s.work + QStringLiteral("/soak.hex");
    const QString report = s.work + QStringLiteral("/soak-report.jsonl");
    const QString record = s.work + QStringLiteral("/soak-device.jsonl");
    const QString hostErr = s.work + QStringLiteral("/soak-flash.err");
    if (!WriteFile(file, fx.text)) {
        std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(file));
        return false;
    }
    // A COM number of this run only: the device's port returns under a new name after each pull. One
    // past the numbers that name a board's or adapter's port without an alias: while the alias is
    // gone, COM1 would be /dev/ttyS0, which root can open on most machines, and the soak would wait
    // there for a device that never answers.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(s.work + QStringLiteral("/config")));
    Child sim, host;
    const bool simStarted = sim.start({s.bin + QStringLiteral("/ostra-devsim"), "--alias", "100", "--cycles",
                                       QString::number(units - 1), "--cycle-delay", "20", "--prompt-ms", "5",
                                       "--fault-schedule", QString::number(seed), "--record", record});
    QThread::msleep(300);
    const int errFd = ::open(QFile::encodeName(hostErr).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool hostStarted = simStarted
        && host.start({s.bin + QStringLiteral("/ostra-flash"), "-q", "--repeat", "--port", "COM100", "--report", report,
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
    QList<QJsonObject> rows;
    std::vector<std::optional<devsim::UnitRecord>> records;
    std::vector<Sample> samples;
    auto lastNews = Clock::now();
    while (rows.size() < units || long(records.size()) < units) {
        const QList<QByteArray> newRows = hostRows.take();
        for (const QByteArray &line : newRows)
            rows << QJsonDocument::fromJson(line).object();
        for (const QByteArray &line : deviceRows.take())
            records.push_back(UnitRecordFromJson(line));
        if (!newRows.isEmpty()) {
            lastNews = Clock::now();
            // Taken just after the unit's row: one a unit.
            const bool updated = rows.last().value(QLatin1String("result")).toString() == QLatin1String("updated");
            Sample smp{long(rows.size()), updated, ProcStatusKiB(host.pid(), "VmHWM"),
                       ProcStatusKiB(host.pid(), "VmRSS"), int(OpenFiles(host.pid()).size())};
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
        const QJsonObject &h = rows[i];
        const std::optional<devsim::UnitRecord> &d = records[std::size_t(i)];
        ++results[h.value(QLatin1String("result")).toString()];
        if (d) {
            for (const QString &f : QString::fromStdString(d->faults).split(QLatin1Char('+')))
                ++faults[f];
        }
        const QString why = d ? UnitMismatch(h, *d, wire) : QStringLiteral("the device's record of it cannot be read");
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
