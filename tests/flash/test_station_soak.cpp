// A short soak: ostra-flash in repeat mode on one port for 100 units against a simulated device
// with a random fault schedule (refusals, noise, split answers, now and then a pulled adapter that
// returns). Every row of the record matches the device's own record of that unit, and the program's
// open file descriptors stay as they were.

#include "DeviceSim.h"
#include "Faults.h"
#include "HexFixture.h"
#include "PortNames.h"
#include "TestFiles.h"
#include "TestPrograms.h"
#include "WaitFor.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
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

} // namespace

class TestStationSoak : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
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
        int pulled = 0, refused = 0;
        for (int i = 0; i < Units; ++i) {
            const QJsonObject row = QJsonDocument::fromJson(lines[i]).object();
            const devsim::UnitRecord &d = device[std::size_t(i)];
            const QByteArray what = lines[i] + " / " + devsim::UnitEndName(d.end) + QByteArray(" ") + QByteArray::fromStdString(d.faults);
            QVERIFY2(row["unit"].toInt() == i + 1 && d.summary.cycle == i + 1, what.constData());
            QVERIFY2(row["device"].toString() == QString::fromStdString(d.port), what.constData());
            if (d.end == devsim::UnitEnd::Done) {
                QVERIFY2(row["result"].toString() == QLatin1String("updated") && row["exit"].toInt() == 0,
                         what.constData());
                QVERIFY2(row["frames"].toInteger() == d.summary.accepted && d.summary.accepted == fx.records,
                         what.constData());
                QVERIFY2(row["resends"].toInteger() == d.summary.refused, what.constData());
                QVERIFY2(d.summary.crc32 == device[0].summary.crc32, what.constData());
                refused += d.summary.refused > 0;
            } else {
                // Pulled mid-transfer: the frame in flight may have gone out unanswered.
                QVERIFY2(d.end == devsim::UnitEnd::Pulled, what.constData());
                QVERIFY2(row["result"].toString() == QLatin1String("port-error") && row["exit"].toInt() == 3,
                         what.constData());
                const qint64 frames = row["frames"].toInteger();
                QVERIFY2(frames == d.summary.accepted || frames == d.summary.accepted + 1, what.constData());
                ++pulled;
            }
        }
        QCOMPARE(pulled, pulls(seed));
        QVERIFY(refused > 0);
        dev.stop();
    }
};

QTEST_GUILESS_MAIN(TestStationSoak)
#include "test_station_soak.moc"
