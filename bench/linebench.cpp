// A line at scale, simulated, outside the suite: STATIONS ostra-flash processes of PORTS ports each
// (one ostra-devsim serving every device) against one PostgreSQL of the tests' kit, units unpaced.
//   1. IDs from the store's counter: units recorded a second, the ID's allocation (ids.reserved
//      against the unit's start), and IDs given twice (counted; must be 0).
//   2. IDs from each station's counter file, the server stopped for OUTAGE s in the middle: the
//      records that waited in the stations' queues at most, and the time from the server's return
//      until the store held every record the reports held at that moment.
//   3. One port paced as a real line (115200 bit/s), a unit's time with a store and without, in
//      pairs run alternately: the ratio, with its spread.
// Prints a markdown table and the machine's load.
//   ostra-linebench --bin DIR [--stations N] [--ports N] [--units N] [--outage S] [--pairs N] [--quick]

#include "HexFixture.h"
#include "PgServer.h"
#include "TestFiles.h"

#include "SqlLink.h"
#include "StoreSchema.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t Base = 0x08000000;

struct Setup {
    QString bin;
    int stations = 32, ports = 8, units = 10;
    int outageSec = 10;
    int pairs = 6;
    int staggerMs = 250;  // between two stations' starts
};

QString Load()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2) : QString();
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

long Lines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return long(f.readAll().count('\n'));
}

// One value of a query through a connection of the bench's own; -1 when it cannot be asked.
double Number(const store::StoreTarget &t, const QString &sql)
{
    store::SqlLink link(t, QStringLiteral("bench"));
    if (link.open())
        return -1;
    QSqlQuery *q = link.exec(sql);
    const double v = q && q->next() ? q->value(0).toDouble() : -1;
    link.finish();
    return v;
}

std::vector<double> Numbers(const store::StoreTarget &t, const QString &sql)
{
    std::vector<double> out;
    store::SqlLink link(t, QStringLiteral("bench"));
    if (link.open())
        return out;
    if (QSqlQuery *q = link.exec(sql))
        while (q->next())
            out.push_back(q->value(0).toDouble());
    link.finish();
    return out;
}

// ostra-devsim serving `n` devices, each its own pty; the ports as it printed them.
struct Devices {
    std::unique_ptr<QProcess> process;
    QStringList ports;
    bool start(const QString &bin, int n, const QStringList &extra)
    {
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->start(bin + QStringLiteral("/ostra-devsim"),
                       QStringList{"--devices", QString::number(n)} + extra);
        if (!process->waitForStarted(10000))
            return false;
        QElapsedTimer t;
        t.start();
        QByteArray out;
        while (ports.size() < n && t.elapsed() < 30000) {
            process->waitForReadyRead(500);
            out += process->readAllStandardOutput();
            ports.clear();
            for (const QByteArray &line : out.split('\n'))
                if (line.startsWith('/'))
                    ports << QString::fromLocal8Bit(line.trimmed());
            if (out.endsWith('\n') == false && !ports.isEmpty())
                ports.removeLast();
        }
        return ports.size() == n;
    }
    ~Devices()
    {
        if (process) {
            process->terminate();
            if (!process->waitForFinished(5000))
                process->kill();
            process->waitForFinished();
        }
    }
};

struct Stations {
    std::vector<std::unique_ptr<QProcess>> processes;
    QStringList reports;
    QString firstFailure;  // the end of the first failed station's stderr
    // `ready(i)`, when given: station i is up (waited for up to 20 s before the next starts).
    void start(const Setup &s, const QString &dir, const QString &file, const QStringList &ports,
               const std::function<QStringList(int)> &extra, const std::function<bool(int)> &ready = {})
    {
        for (int i = 0; i < s.stations; ++i) {
            const QString report = QStringLiteral("%1/station%2.jsonl").arg(dir).arg(i);
            reports << report;
            QStringList args{"--count", QString::number(s.units), "--report", report, "-q", "--progress", "plain"};
            for (int p = 0; p < s.ports; ++p)
                args << "--port" << ports[i * s.ports + p];
            args << extra(i) << file;
            auto proc = std::make_unique<QProcess>();
            proc->setStandardOutputFile(QProcess::nullDevice());
            proc->setStandardErrorFile(report + QStringLiteral(".err"));
            proc->start(s.bin + QStringLiteral("/ostra-flash"), args);
            processes.push_back(std::move(proc));
            // A line's stations do not all start in one second; on a small machine a crowd of
            // password handshakes at once outlasts the connection's limit (5 s).
            QThread::msleep(std::uint64_t(s.staggerMs));
            QElapsedTimer up;
            up.start();
            while (ready && !ready(i) && up.elapsed() < 20000
                   && processes.back()->state() != QProcess::NotRunning)
                processes.back()->waitForFinished(50);
        }
    }
    long recorded() const
    {
        long n = 0;
        for (const QString &r : reports)
            n += Lines(r);
        return n;
    }
    long queued() const
    {
        long n = 0;
        for (const QString &r : reports)
            n += Lines(r + QStringLiteral(".store-queue"));
        return n;
    }
    int finish(int timeoutMs)
    {
        int failed = 0;
        for (auto &p : processes) {
            if (!p->waitForFinished(timeoutMs)) {
                p->kill();
                p->waitForFinished();
            }
            if (p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0) {
                if (!failed++) {
                    QFile err(reports[&p - processes.data()] + QStringLiteral(".err"));
                    if (err.open(QIODevice::ReadOnly))
                        firstFailure = QString::fromLocal8Bit(err.readAll().right(600));
                }
            }
        }
        return failed;
    }
};

QStringList DeviceArgs(int cycles)
{
    return {"--prompt-ms", "20", "--no-power-on", "--reset-on-open", "--reset-delay", "20", "--cycles",
            QString::number(cycles), "--cycle-delay", "20"};
}

struct LineFigures {
    long units = 0, rows = 0, duplicates = -1, failedStations = 0;
    double seconds = 0, perSecond = 0;
    double allocP50 = 0, allocP99 = 0;  // ms
    long maxQueue = 0;
    double catchUp = -1;  // s
    QString why;
};

// Part 1: IDs from the store.
LineFigures StoreIdsRun(const Setup &s, PgServer &pg, const QString &file)
{
    LineFigures f;
    QTemporaryDir dir;
    const QString db = QStringLiteral("line_ids");
    if (const QString why = pg.createDatabase(db); !why.isEmpty())
        return f.why = why, f;
    QString problem;
    const auto target = store::ParseStoreUrl(pg.url(QStringLiteral("ostra_admin"), db), &problem);
    if (const auto fault = store::CheckStore(*target, QStringLiteral("bench"), QStringLiteral("ostra-linebench")))
        return f.why = fault->message(), f;
    Devices devices;
    if (!devices.start(s.bin, s.stations * s.ports, DeviceArgs(s.units - 1)))
        return f.why = QStringLiteral("ostra-devsim did not give %1 ports").arg(s.stations * s.ports), f;
    Stations line;
    QElapsedTimer t;
    t.start();
    line.start(s, dir.path(), file, devices.ports, [&](int) {
        return QStringList{"--store", pg.url(QStringLiteral("ostra_admin"), db), "--id-counter", "store:serial", "--id-start",
                           "1", "--patch", QStringLiteral("0x%1,le32").arg(Base + 0x100, 0, 16)};
    }, [&](int i) {
        // Its session in the store: the station has its IDs' connection and goes on by itself.
        return Number(*target, QStringLiteral("SELECT count(*) FROM sessions")) >= i + 1;
    });
    f.failedStations = line.finish(600000);
    if (f.failedStations)
        std::fprintf(stderr, "a station failed: %s\n", qPrintable(line.firstFailure));
    f.seconds = double(t.elapsed()) / 1000;
    f.units = line.recorded();
    f.rows = long(Number(*target, QStringLiteral("SELECT count(*) FROM units")));
    // From the first unit's start to the last record's delivery: the line's own pace.
    const double span = Number(*target, QStringLiteral("SELECT EXTRACT(EPOCH FROM (max(delivered) - min(start))) FROM units"));
    f.perSecond = span > 0 ? double(f.rows) / span : 0;
    f.duplicates = long(Number(*target, QStringLiteral("SELECT count(*) FROM (SELECT unit_id FROM units WHERE result = "
                                                       "'updated' GROUP BY unit_id HAVING count(*) > 1) d")));
    // A unit's record starts once its port has the device, after its ID: the ID is reserved as the
    // previous unit of the port ends. From that end (its report line and queue entry included) to
    // the reservation's commit in the store is what a unit waits for its ID, at most.
    const std::vector<double> alloc = Numbers(
        *target, QStringLiteral("SELECT ms FROM (SELECT EXTRACT(EPOCH FROM (i.reserved - lag(u.\"end\") OVER (PARTITION BY "
                                "u.port ORDER BY u.start))) * 1000 AS ms FROM units u JOIN ids i ON i.unit_uuid = u.uuid) a "
                                "WHERE ms IS NOT NULL"));
    f.allocP50 = Percentile(alloc, 0.5);
    f.allocP99 = Percentile(alloc, 0.99);
    return f;
}

// Part 2: the server away for a while in the middle; IDs from files, so that the units go on.
LineFigures OutageRun(const Setup &s, PgServer &pg, const QString &file)
{
    LineFigures f;
    QTemporaryDir dir;
    const QString db = QStringLiteral("line_outage");
    if (const QString why = pg.createDatabase(db); !why.isEmpty())
        return f.why = why, f;
    QString problem;
    const auto target = store::ParseStoreUrl(pg.url(QStringLiteral("ostra_admin"), db), &problem);
    if (const auto fault = store::CheckStore(*target, QStringLiteral("bench"), QStringLiteral("ostra-linebench")))
        return f.why = fault->message(), f;
    // Enough units that the line is still at work when the server returns.
    Setup longer = s;
    longer.units = s.units * 2;
    Devices devices;
    if (!devices.start(s.bin, s.stations * s.ports, DeviceArgs(longer.units - 1)))
        return f.why = QStringLiteral("ostra-devsim did not give %1 ports").arg(s.stations * s.ports), f;
    Stations line;
    QElapsedTimer t;
    t.start();
    line.start(longer, dir.path(), file, devices.ports, [&](int i) {
        return QStringList{"--store", pg.url(QStringLiteral("ostra_admin"), db), "--id-counter",
                           QStringLiteral("%1/counter%2.txt").arg(dir.path()).arg(i), "--id-start", QString::number(i * 100000)};
    });
    const long total = long(longer.stations) * longer.ports * longer.units;
    while (line.recorded() < total / 4 && t.elapsed() < 300000)
        QThread::msleep(50);
    pg.stop();
    QElapsedTimer away;
    away.start();
    while (away.elapsed() < s.outageSec * 1000) {
        f.maxQueue = std::max(f.maxQueue, line.queued());
        QThread::msleep(100);
    }
    pg.startAgain();
    QElapsedTimer back;
    back.start();
    const long atReturn = line.recorded();
    f.maxQueue = std::max(f.maxQueue, line.queued());
    while (back.elapsed() < 120000) {
        const double rows = Number(*target, QStringLiteral("SELECT count(*) FROM units"));
        if (rows >= double(atReturn)) {
            f.catchUp = double(back.elapsed()) / 1000;
            break;
        }
        f.maxQueue = std::max(f.maxQueue, line.queued());
        QThread::msleep(50);
    }
    f.failedStations = line.finish(600000);
    f.seconds = double(t.elapsed()) / 1000;
    f.units = line.recorded();
    f.rows = long(Number(*target, QStringLiteral("SELECT count(*) FROM units")));
    f.duplicates = long(Number(*target, QStringLiteral("SELECT count(*) FROM (SELECT unit_id, station FROM units WHERE "
                                                       "result = 'updated' GROUP BY unit_id, station HAVING count(*) > 1) d")));
    return f;
}

// Part 3: a paced unit's time, with the store and without, alternately.
struct Pace {
    std::vector<double> with, without;  // s, the mean unit of a run
    QString why;
};

double MeanUnit(const QString &report)
{
    QFile f(report);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    double sum = 0;
    int n = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QLatin1String("result")).toString() == QLatin1String("updated")) {
            sum += o.value(QLatin1String("seconds")).toDouble();
            ++n;
        }
    }
    return n ? sum / n : 0;
}

Pace PacedRuns(const Setup &s, PgServer &pg, const QString &file)
{
    Pace p;
    const QString db = QStringLiteral("line_paced");
    if (const QString why = pg.createDatabase(db); !why.isEmpty())
        return p.why = why, p;
    constexpr int Units = 3;
    for (int pair = 0; pair < s.pairs; ++pair) {
        for (int k = 0; k < 2; ++k) {
            // Alternately first: a drift of the machine falls on both.
            const bool store = (pair + k) % 2 == 0;
            QTemporaryDir dir;
            Devices devices;
            if (!devices.start(s.bin, 1, DeviceArgs(Units - 1) + QStringList{"--baud", "115200"}))
                return p.why = QStringLiteral("ostra-devsim did not start"), p;
            const QString report = dir.filePath(QStringLiteral("paced.jsonl"));
            QStringList args{"--count", QString::number(Units), "--report", report, "-q", "--port", devices.ports[0]};
            if (store)
                args << "--store" << pg.url(QStringLiteral("ostra_admin"), db);
            QProcess flash;
            flash.setStandardOutputFile(QProcess::nullDevice());
            flash.start(s.bin + QStringLiteral("/ostra-flash"), args << file);
            if (!flash.waitForFinished(120000) || flash.exitCode() != 0)
                return p.why = QStringLiteral("a paced run failed: ") + QString::fromLocal8Bit(flash.readAllStandardError()), p;
            (store ? p.with : p.without).push_back(MeanUnit(report));
        }
    }
    return p;
}

double Mean(const std::vector<double> &v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0 : s / double(v.size());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption bin("bin", "Where ostra-flash and ostra-devsim are.", "DIR");
    const QCommandLineOption stations("stations", "Station processes (32).", "N", "32");
    const QCommandLineOption ports("ports", "Ports a station (8).", "N", "8");
    const QCommandLineOption units("units", "Units a port (10; the outage run twice as many).", "N", "10");
    const QCommandLineOption outage("outage", "Seconds the server is away (10).", "S", "10");
    const QCommandLineOption pairs("pairs", "Paced runs with and without the store (6 pairs).", "N", "6");
    const QCommandLineOption stagger("stagger", "Milliseconds between two stations' starts (250).", "MS", "250");
    const QCommandLineOption quick("quick", "2 stations of 2 ports, 3 units, a 2 s outage, 1 pair.");
    parser.addOptions({bin, stations, ports, units, outage, pairs, stagger, quick});
    parser.process(app);
    Setup s;
    s.bin = parser.value(bin);
    s.stations = parser.value(stations).toInt();
    s.ports = parser.value(ports).toInt();
    s.units = parser.value(units).toInt();
    s.outageSec = parser.value(outage).toInt();
    s.pairs = parser.value(pairs).toInt();
    s.staggerMs = parser.value(stagger).toInt();
    if (parser.isSet(quick)) {
        s.stations = 2, s.ports = 2, s.units = 3, s.outageSec = 2, s.pairs = 1;
    }
    if (s.bin.isEmpty() || s.stations < 1 || s.ports < 1 || s.units < 1) {
        std::fprintf(stderr, "ostra-linebench: give --bin DIR, and stations, ports and units from 1\n");
        return 2;
    }
    PgServer pg;
    if (const QString why = pg.start(); !why.isEmpty()) {
        std::fprintf(stderr, "ostra-linebench: no PostgreSQL: %s\n", qPrintable(why));
        return 2;
    }
    QTemporaryDir dir;
    const HexFixture fx = MakeHex(Base, 4096);
    const QString file = WriteFixture(dir.filePath(QStringLiteral("fw.hex")), fx.text);
    const QString before = Load();
    std::printf("Line: %d stations x %d ports, %d units a port, stations started %d ms apart, one PostgreSQL (the "
                "tests' kit, fsync off)\n\n",
                s.stations, s.ports, s.units, s.staggerMs);
    int status = 0;

    const LineFigures ids = StoreIdsRun(s, pg, file);
    std::printf("| IDs from the store | |\n|---|---|\n");
    if (!ids.why.isEmpty()) {
        std::printf("| failed | %s |\n", qPrintable(ids.why));
        status = 1;
    } else {
        std::printf("| units in the reports / rows in the store | %ld / %ld |\n", ids.units, ids.rows);
        std::printf("| stations that did not end 0 | %ld |\n", ids.failedStations);
        std::printf("| wall time | %.1f s |\n| units recorded a second (first start to last delivery) | %.1f |\n",
                    ids.seconds, ids.perSecond);
        std::printf("| ID allocation (the port's previous unit's end to ids.reserved) p50 / p99 | %.1f ms / %.1f ms |\n", ids.allocP50,
                    ids.allocP99);
        std::printf("| IDs given to two updated units | %ld |\n\n", ids.duplicates);
        if (ids.duplicates != 0 || ids.units != ids.rows)
            status = 1;
    }

    const LineFigures out = OutageRun(s, pg, file);
    std::printf("| The server away %d s mid-run (IDs from files) | |\n|---|---|\n", s.outageSec);
    if (!out.why.isEmpty()) {
        std::printf("| failed | %s |\n", qPrintable(out.why));
        status = 1;
    } else {
        std::printf("| units in the reports / rows in the store | %ld / %ld |\n", out.units, out.rows);
        std::printf("| stations that did not end 0 | %ld |\n", out.failedStations);
        std::printf("| records waiting in the queues at most | %ld |\n", out.maxQueue);
        std::printf("| catch-up after the server's return | %.1f s |\n", out.catchUp);
        std::printf("| records doubled | %ld |\n\n", out.duplicates);
        if (out.duplicates != 0 || out.units != out.rows)
            status = 1;
    }

    const Pace pace = PacedRuns(s, pg, file);
    std::printf("| A paced unit (115200 bit/s), with the store / without | |\n|---|---|\n");
    if (!pace.why.isEmpty()) {
        std::printf("| failed | %s |\n", qPrintable(pace.why));
        status = 1;
    } else {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < std::min(pace.with.size(), pace.without.size()); ++i)
            ratios.push_back(pace.without[i] > 0 ? pace.with[i] / pace.without[i] : 0);
        std::printf("| unit with / without (means of %zu runs) | %.3f s / %.3f s |\n", pace.with.size(), Mean(pace.with),
                    Mean(pace.without));
        std::printf("| ratio: of the means; pairs' min / median / max | %.4f; %.4f / %.4f / %.4f |\n\n",
                    Mean(pace.without) > 0 ? Mean(pace.with) / Mean(pace.without) : 0, Percentile(ratios, 0),
                    Percentile(ratios, 0.5), Percentile(ratios, 1));
    }
    std::printf("Load of the machine (1, 5, 15 min): before %s, after %s; %d cores.\n", qPrintable(before),
                qPrintable(Load()), QThread::idealThreadCount());
    return status;
}
