// A short soak: ostra-flash in repeat mode on one port for 100 units against a simulated device
// with a random fault schedule (refusals, noise, split answers, now and then a pulled adapter that
// returns). Every row of the record matches the device's own record of that unit (the check the soak
// bench makes too), and the program's open file descriptors stay as they were.

#include "DeviceSim.h"
#include "Faults.h"
#include "HexFixture.h"
#include "PortNames.h"
#include "TestFiles.h"
#include "TestPrograms.h"
#include "UnitCheck.h"
#include "WaitFor.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <csignal>
#include <mutex>
#include <vector>

#include <signal.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int Units = 100;
constexpr int Alias = 12;

// Descriptors that stay open, leaving out what a unit opens for a moment by design: the firmware
// file while it is sent, the system's device list read when a port (re)opens. One that closes
// between the listing and its readlink is not open.
int OpenFds(qint64 pid, const QString &firmware)
{
    const QDir dir(QStringLiteral("/proc/%1/fd").arg(pid));
    int n = 0;
    for (const QString &fd : dir.entryList(QDir::Files | QDir::System)) {
        char target[4096];
        const ssize_t len = ::readlink(QFile::encodeName(dir.filePath(fd)).constData(), target, sizeof target - 1);
        if (len <= 0)
            continue;
        const QString t = QFile::decodeName(QByteArray(target, int(len)));
        n += t != firmware && !t.startsWith(QLatin1String("/sys/")) && !t.startsWith(QLatin1String("/run/udev/"));
    }
    return n;
}

// The end of what the program wrote, to show why it stopped where a test fails.
QString TailOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return f.errorString();
    const QByteArray all = f.readAll();
    return QString::fromLocal8Bit(all.right(4000));
}

// The adapter pulled after the device accepted three frames, none refused: the host reports a port
// error with the bytes of the frames answered.
void Pull(QJsonObject &row, devsim::UnitRecord &d, const FileOnWire &wire)
{
    d.end = devsim::UnitEnd::Pulled;
    d.summary.frames = d.summary.accepted = 3;
    d.summary.refused = d.summary.resends = 0;
    row["result"] = "port-error";
    row["exit"] = 3;
    row["resends"] = 0;
    row["bytes"] = qint64(wire.prefix[3]);
    d.summary.bytes = std::uint64_t(wire.prefix[3]);
}

// A change to a matching row and record, for the check's own table.
using Change = std::function<void(QJsonObject &row, devsim::UnitRecord &device, const FileOnWire &wire)>;

} // namespace

Q_DECLARE_METATYPE(Change)

class TestStationSoak : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
    }

    // The check the soak rests on says where a row and the device's record part, and lets pass what
    // a pulled adapter leaves only the host to have seen.
    void checkSaysWhatDiffers_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("said");  // in what the check says; empty: they match
        QTest::newRow("as recorded") << Change([](auto &, auto &, auto &) {}) << QString();
        QTest::newRow("pulled, the frame in flight unanswered") << Change([](auto &row, auto &d, auto &wire) {
            Pull(row, d, wire);
            row["frames"] = 4;
        }) << QString();
        QTest::newRow("pulled, two frames more than the device saw") << Change([](auto &row, auto &d, auto &wire) {
            Pull(row, d, wire);
            row["frames"] = 5;
        }) << QStringLiteral("frames 5 + resends 0 sent, 3 received");
        QTest::newRow("a frame fewer") << Change([](auto &row, auto &, auto &) { row["frames"] = 5; })
                                       << QStringLiteral("frames 5, accepted 6, file 6");
        QTest::newRow("a refusal not counted") << Change([](auto &row, auto &, auto &) { row["resends"] = 0; })
                                               << QStringLiteral("resends 0, refused 1");
        QTest::newRow("another port") << Change([](auto &row, auto &, auto &) { row["device"] = "/dev/pts/8"; })
                                      << QStringLiteral("device /dev/pts/8 in the report");
        QTest::newRow("another image") << Change([](auto &, auto &d, auto &) { d.summary.crc32 ^= 1; })
                                       << QStringLiteral("image is not the file's data");
        QTest::newRow("a byte that no frame of the file holds")
            << Change([](auto &, auto &d, auto &) { d.summary.bytes += 1; })
            << QStringLiteral("are not its accepted frames and 1 refused");
        QTest::newRow("switched on again first")
            << Change([](auto &, auto &d, auto &) { d.end = devsim::UnitEnd::PowerOn; })
            << QStringLiteral("ended by power-on");
    }

    void checkSaysWhatDiffers()
    {
        QFETCH(Change, change);
        QFETCH(QString, said);
        // Six frames (address, four data records, end); the second refused once and sent again.
        const HexFixture fx = MakeHex(0x08000000, 4 * 16);
        const FileOnWire wire = FileOnWireOf(fx);
        QCOMPARE(wire.frames(), 6);
        const long refusedFrame = wire.prefix[2] - wire.prefix[1];
        QJsonObject row{{"unit", 3}, {"device", "/dev/pts/9"}, {"result", "updated"}, {"exit", 0},
                        {"frames", 6}, {"resends", 1}, {"bytes", qint64(wire.prefix.back())}};
        devsim::UnitRecord d;
        d.port = "/dev/pts/9";
        d.summary.cycle = 3;
        d.summary.frames = 7;
        d.summary.accepted = 6;
        d.summary.refused = 1;
        d.summary.resends = 1;
        d.summary.bytes = std::uint64_t(wire.prefix.back() + refusedFrame);
        d.summary.imageBytes = std::uint64_t(fx.data.size());
        d.summary.crc32 = wire.crc32;
        change(row, d, wire);
        const QString why = UnitMismatch(row, d, wire);
        if (said.isEmpty())
            QVERIFY2(why.isEmpty(), qPrintable(why));
        else
            QVERIFY2(why.contains(said), qPrintable(why));
    }

    void hundredUnitsMatchTheDevicesRecord()
    {
        const HexFixture fx = MakeHex(0x08000000, 40 * 16);
        const QString file = WriteFixture(m_dir.filePath(QStringLiteral("fw.hex")), fx.text);
        // A schedule with pulls inside the transfer, so that the port's return is soaked too.
        std::uint64_t seed = 1;
        const auto pulls = [&](std::uint64_t s) {
            int n = 0;
            const devsim::FaultSchedule schedule(s);
            for (long cycle = 1; cycle <= Units; ++cycle) {
                const long after = schedule.plan(cycle).unplugAfter;
                n += after >= 0 && after < fx.records;
            }
            return n;
        };
        while (pulls(seed) < 2)
            ++seed;

        std::mutex lock;
        std::vector<devsim::UnitRecord> records;
        devsim::Options o;
        o.promptInterval = 20ms;
        o.cycles = Units - 1;
        o.cycleDelay = 10ms;
        o.faultSchedule = true;
        o.faultSeed = seed;
        o.keepHostBytes = false;
        o.aliasDir = ostra::PortsFolder().toStdString();
        o.aliasNumber = Alias;
        o.onUnitEnd = [&](const devsim::UnitRecord &r) {
            std::lock_guard guard(lock);
            records.push_back(r);
        };
        devsim::Device dev(o);
        dev.start();
        const auto recorded = [&] {
            std::lock_guard guard(lock);
            return int(records.size());
        };

        const QString report = m_dir.filePath(QStringLiteral("soak.jsonl"));
        const QString firmware = QFileInfo(file).absoluteFilePath();
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(m_dir.filePath(QStringLiteral("soak.err")));
        QElapsedTimer clock;
        clock.start();
        p.start(QStringLiteral(OSTRA_BIN_DIR "/ostra-flash"),
                {"--port", QStringLiteral("COM%1").arg(Alias), "--repeat", "--report", report, file});
        QVERIFY(p.waitForStarted());
        const auto rows = [&] {
            QFile f(report);
            return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
        };
        // The most descriptors seen while a few units pass, early and late (the firmware file and
        // the device list apart: whether a sample meets them open is chance).
        int early = 0, late = 0;
        long rssEarly = 0, rssLate = 0;
        const bool ended = WaitUntil([&] {
            const int n = rows();
            int &fds = n < 20 ? early : late;
            long &rss = n < 20 ? rssEarly : rssLate;
            if (n >= 10 && (n < 20 || n >= Units - 10)) {
                fds = std::max(fds, OpenFds(p.processId(), firmware));
                rss = std::max(rss, ProcStatusKiB(pid_t(p.processId()), "VmRSS"));
            }
            QThread::msleep(3);
            return (n >= Units && recorded() >= Units) || p.state() == QProcess::NotRunning;
        }, 240000);
        if (!ended) {
            // Where it stalled: the device's units from the last recorded one on, and the program's words.
            QStringList ends;
            {
                std::lock_guard guard(lock);
                for (std::size_t i = std::size_t(std::max(0, rows() - 2)); i < records.size(); ++i)
                    ends << QStringLiteral("%1 %2 (%3)")
                                .arg(records[i].summary.cycle)
                                .arg(QLatin1String(devsim::UnitEndName(records[i].end)), QString::fromStdString(records[i].faults));
            }
            QFAIL(qPrintable(QStringLiteral("%1 rows, %2 units; the device's last units: %3; the program said:\n%4")
                                 .arg(rows())
                                 .arg(recorded())
                                 .arg(ends.join(QLatin1String(", ")), TailOf(m_dir.filePath(QStringLiteral("soak.err"))))));
        }
        const qint64 ms = clock.elapsed();
        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 130);
        qInfo("%d units in %lld ms; open fds %d at units 10-20, %d at units 90-100; VmRSS %ld KiB then %ld KiB",
              Units, ms, early, late, rssEarly, rssLate);
        QVERIFY(early > 0);
        QCOMPARE(late, early);

        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), Units);
        const std::vector<devsim::UnitRecord> device = [&] {
            std::lock_guard guard(lock);
            return records;
        }();
        const FileOnWire wire = FileOnWireOf(fx);
        int pulled = 0, refused = 0;
        for (int i = 0; i < Units; ++i) {
            const devsim::UnitRecord &d = device[std::size_t(i)];
            QCOMPARE(d.summary.cycle, long(i + 1));
            const QString why = UnitMismatch(QJsonDocument::fromJson(lines[i]).object(), d, wire);
            QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("%1 / %2 %3: %4")
                                                   .arg(QString::fromUtf8(lines[i]),
                                                        QLatin1String(devsim::UnitEndName(d.end)),
                                                        QString::fromStdString(d.faults), why)));
            pulled += d.end == devsim::UnitEnd::Pulled;
            refused += d.end == devsim::UnitEnd::Done && d.summary.refused > 0;
        }
        QCOMPARE(pulled, pulls(seed));
        QVERIFY(refused > 0);
        dev.stop();
    }
};

QTEST_GUILESS_MAIN(TestStationSoak)
#include "test_station_soak.moc"
