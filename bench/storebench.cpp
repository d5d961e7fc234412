// The store's IDs under load, outside the suite: how long a reservation takes (its transaction
// committed) when every port of several stations asks at once, against an SQLite file and the
// tests' own PostgreSQL server. Each station is a store::StoreIds (one thread, one connection);
// its ports are threads that reserve, then commit or (one in five) release, as units do. Prints a
// markdown table: p50, p99 and the largest reservation, and reservations a second.
//   ostra-storebench [--stations N] [--ports N] [--units N] [--only sqlite|postgresql]

#include "PgServer.h"

#include "StoreIds.h"
#include "StoreSchema.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One store's results. A non-empty `why` means the run stopped before any reservation was timed,
// so the numbers are still zero and row() prints the reason instead.
struct Figures {
    double p50 = 0, p99 = 0, max = 0;  // ms
    double perSecond = 0;
    // Reservations that came back as any kind other than Given.
    int waits = 0;
    QString why;
};

// Opens every station first, then starts stations x ports threads at them and merges their timings
// once all have ended. All three counts must be at least 1, which main() checks: with no samples,
// the percentile lookups would index an empty vector.
Figures Run(const store::StoreTarget &target, int stations, int ports, int units)
{
    Figures f;
    if (const auto fault = store::CheckStore(target, QStringLiteral("bench"), QStringLiteral("ostra-storebench"))) {
        f.why = fault->message();
        return f;
    }
    store::StoreIds::Options options;
    options.createFirst = 1;
    std::vector<std::unique_ptr<store::StoreIds>> sources;
    // Every station opens the same "serial" under its own name, bench-0 upwards. Opening happens
    // before the clock starts, so its cost stays out of the rate.
    for (int s = 0; s < stations; ++s) {
        QString why;
        sources.push_back(store::StoreIds::open(target, QStringLiteral("serial"), QStringLiteral("bench-%1").arg(s),
                                                QStringLiteral("ostra-storebench"), &why, options));
        if (!sources.back()) {
            f.why = why;
            return f;
        }
    }
    // One slot a thread, sized before the threads start: each writes only to its own element, so
    // no lock is needed as long as neither outer vector is resized while they run.
    std::vector<std::vector<double>> taken(std::size_t(stations * ports));
    std::vector<int> waits(taken.size());
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < stations * ports; ++t)
        threads.emplace_back([&, t] {
            // Threads are numbered through the stations: with 8 ports, thread 13 uses station 1
            // (13 / 8) as COM6 (13 % 8 + 1), and its first unit is "13-0".
            store::StoreIds &ids = *sources[std::size_t(t / ports)];
            for (int u = 0; u < units; ++u) {
                const QString unit = QStringLiteral("%1-%2").arg(t).arg(u);
                const auto before = Clock::now();
                const store::Reservation r = ids.reserve(QStringLiteral("COM%1").arg(t % ports + 1), unit);
                // Only reserve() is timed, and before its result is looked at, so the percentiles
                // include reservations that were not given.
                taken[std::size_t(t)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
                if (r.kind != store::Reservation::Kind::Given) {
                    // A unit that got no ID is not tried again; there is nothing to commit or
                    // release for it.
                    ++waits[std::size_t(t)];
                    continue;
                }
                // Units 4, 9, 14 and so on are released: 10 of the default 50, and none when there
                // are fewer than 5 units.
                if (u % 5 == 4)
                    ids.release(r.value, unit);
                else
                    ids.commit(r.value, unit);
            }
        });
    // The threads hold references to `sources`, `taken` and `waits`, so all must end before the
    // results are read or this function returns.
    for (std::thread &th : threads)
        th.join();
    // Wall time from before the first thread started, so the rate also carries the commits and
    // releases between reservations.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto &v : taken)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // The default 4 x 8 x 50 gives 1600 samples: p50 is index 800 and p99 index 1584, with 15
    // samples above it.
    f.p50 = all[all.size() / 2];
    f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.max = all.back();
    f.perSecond = double(all.size()) / seconds;
    for (int w : waits)
        f.waits += w;
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Reservations of IDs from the store, every port asking at once."));
    p.addHelpOption();
    const QCommandLineOption stations(QStringLiteral("stations"), QStringLiteral("Stations (sources) in this process."),
                                      QStringLiteral("N"), QStringLiteral("4"));
    const QCommandLineOption ports(QStringLiteral("ports"), QStringLiteral("Ports a station."), QStringLiteral("N"),
                                   QStringLiteral("8"));
    const QCommandLineOption units(QStringLiteral("units"), QStringLiteral("Units a port."), QStringLiteral("N"),
                                   QStringLiteral("50"));
    const QCommandLineOption only(QStringLiteral("only"), QStringLiteral("sqlite or postgresql."), QStringLiteral("KIND"));
    p.addOptions({stations, ports, units, only});
    p.process(app);
    const int s = p.value(stations).toInt(), n = p.value(ports).toInt(), u = p.value(units).toInt();
    // toInt() gives 0 for text that is no number, so this refuses that too.
    if (s < 1 || n < 1 || u < 1) {
        std::fprintf(stderr, "ostra-storebench: --stations, --ports and --units want 1 or more\n");
        return 2;
    }

    std::printf("| store | stations x ports | reservations | p50 ms | p99 ms | max ms | a second | waits |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    const auto row = [&](const char *kind, const Figures &f) {
        if (!f.why.isEmpty()) {
            std::printf("| %s | %d x %d | not run: %s |\n", kind, s, n, qPrintable(f.why));
            return;
        }
        std::printf("| %s | %d x %d | %d | %.2f | %.2f | %.1f | %.0f | %d |\n", kind, s, n, s * n * u, f.p50, f.p99, f.max,
                    f.perSecond, f.waits);
        // Flushed so that a finished row shows while the next store is still being measured.
        std::fflush(stdout);
    };
    // Holds the SQLite file and removes it when main() ends, after Run() has destroyed its
    // stations.
    QTemporaryDir dir;
    if (!p.isSet(only) || p.value(only) == QLatin1String("sqlite")) {
        QString problem;
        const auto t = store::ParseStoreUrl(QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("line.db")), &problem);
        row("SQLite", Run(*t, s, n, u));
    }
    if (!p.isSet(only) || p.value(only) == QLatin1String("postgresql")) {
        PgServer pg;
        Figures f;
        // Both calls return an empty string on success and the reason otherwise, so `db` is an
        // error text, not a database name. The database is asked for only once the server has
        // started.
        if (const QString why = pg.start(); !why.isEmpty()) {
            f.why = why;
        } else if (const QString db = pg.createDatabase(QStringLiteral("bench")); !db.isEmpty()) {
            f.why = db;
        } else {
            QString problem;
            f = Run(*store::ParseStoreUrl(pg.url(QStringLiteral("ostra_admin"), QStringLiteral("bench")), &problem), s, n, u);
        }
        row("PostgreSQL", f);
    }
    return 0;
}
