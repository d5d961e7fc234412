// The station's session without a window, against simulated devices on pseudo-terminals: whether
// Start can be pressed and what the status says meanwhile, the engine's settings made from the setup,
// totals that outlast a station and unit numbers never given twice in a report, the status through
// each way of stopping, and a report deleted under a running station.

#include "DeviceSim.h"
#include "HexFixture.h"
#include "StationSession.h"
#include "TestFiles.h"
#include "WaitFor.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace station;
using flash::RunPhase;

namespace {

QList<long> UnitsIn(const QString &report)
{
    QFile f(report);
    QList<long> units;
    if (!f.open(QIODevice::ReadOnly))
        return units;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (!line.isEmpty())
            units << long(QJsonDocument::fromJson(line).object()["unit"].toInteger());
    return units;
}

} // namespace

class TestStationSession : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    HexFixture m_fx;
    QString m_file;
    std::vector<std::unique_ptr<devsim::Device>> m_devices;

    devsim::Device &device(const std::function<void(devsim::Options &)> &set = {})
    {
        devsim::Options o;
        o.promptInterval = 20ms;
        o.cycleDelay = 20ms;
        o.powerOnAtStart = false;
        o.resetOnOpen = true;
        o.resetDelay = 20ms;
        if (set)
            set(o);
        m_devices.push_back(std::make_unique<devsim::Device>(o));
        m_devices.back()->start();
        return *m_devices.back();
    }
    static QString portOf(const devsim::Device &d) { return QString::fromStdString(d.slavePath()); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // The file set and checked.
    static void checked(StationSession &s, const QString &file)
    {
        QSignalSpy spy(&s, &StationSession::fileChecked);
        s.setFile(file);
        s.checkFile();
        QVERIFY(WaitFor([&] { return !spy.isEmpty(); }));
    }
    static int runToEnd(StationSession &s, int timeoutMs = 20000)
    {
        QSignalSpy ended(&s, &StationSession::ended);
        if (!s.running())
            return -1;
        if (!WaitFor([&] { return !ended.isEmpty(); }, timeoutMs))
            return -2;
        return ended.first().first().toInt();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_fx = MakeHex(0x08000000, 24 * 16);
        m_file = WriteFixture(path(QStringLiteral("fw.hex")), m_fx.text);
    }
    void cleanup() { m_devices.clear(); }

    void readinessAndWhatTheStatusSays_data()
    {
        QTest::addColumn<bool>("port");
        QTest::addColumn<QByteArray>("content");  // "-": no file named; "missing": a file not there
        QTest::addColumn<Readiness>("readiness");
        QTest::addColumn<QString>("status");
        QByteArray faulty = m_fx.text;
        faulty[10] = 'G';
        QTest::addRow("nothing") << false << QByteArray("-") << Readiness::NoPort << "To start, add a port.";
        QTest::addRow("no file") << true << QByteArray("-") << Readiness::NoFile << "To start, choose the firmware file.";
        QTest::addRow("missing file") << true << QByteArray("missing") << Readiness::Unreadable
                                      << "To start, the file cannot be read.";
        QTest::addRow("faulty") << true << faulty << Readiness::Faulty << "To start, the file has faults.";
        QTest::addRow("clean, no port") << false << m_fx.text << Readiness::NoPort << "To start, add a port.";
        QTest::addRow("ready") << true << m_fx.text << Readiness::Ready << "Ready to start.";
    }
    void readinessAndWhatTheStatusSays()
    {
        QFETCH(bool, port);
        QFETCH(QByteArray, content);
        QFETCH(Readiness, readiness);
        QFETCH(QString, status);
        StationSession s;
        const QString nowhere = QStringLiteral("/dev/ostra-nowhere-14");
        if (port)
            QVERIFY(s.addPort(nowhere));
        if (content != "-") {
            const QString file = path(QStringLiteral("ready.hex"));
            QFile::remove(file);
            if (content != "missing")
                WriteFixture(file, content);
            QSignalSpy checked(&s, &StationSession::fileChecked);
            s.setFile(file);
            if (port) {
                QCOMPARE(s.readiness(), Readiness::Checking);
                QCOMPARE(s.status().text, QStringLiteral("To start, the file is being checked."));
                // A refusal meanwhile is the present until anything else happens: here, the verdict.
                QVERIFY(!s.addPort(nowhere));
                QCOMPARE(s.status().text, nowhere + QStringLiteral(" is in the table already."));
                QVERIFY(!s.addPort(QStringLiteral("ttyS0")));
                QVERIFY2(s.status().text.startsWith(QStringLiteral("\"ttyS0\" is no port")), qPrintable(s.status().text));
            }
            QVERIFY(WaitFor([&] { return !checked.isEmpty(); }));
        }
        QCOMPARE(s.readiness(), readiness);
        QCOMPARE(s.status().text, status);
        s.start();
        QCOMPARE(s.running(), readiness == Readiness::Ready);
        s.stopNow();
    }

    void settingsFromTheSetup_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<bool>("report");
        QTest::addColumn<bool>("repeat");
        QTest::addColumn<long>("count");
        QTest::addColumn<long>("resetTimeoutMs");
        QTest::addRow("once") << Mode::Once << false << false << 0L << 120000L;
        QTest::addRow("one after another") << Mode::Repeat << true << true << 0L << 0L;
        QTest::addRow("a count") << Mode::Count << false << true << 7L << 0L;
    }
    void settingsFromTheSetup()
    {
        QFETCH(Mode, mode);
        QFETCH(bool, report);
        QFETCH(bool, repeat);
        QFETCH(long, count);
        QFETCH(long, resetTimeoutMs);
        StationSession s;
        s.addPort(QStringLiteral("/dev/ostra-nowhere"));
        checked(s, m_file);
        s.setMode(mode, 7);
        if (report)
            s.setReport(path(QStringLiteral("r.jsonl")));
        s.setResetCommand(QStringLiteral("  relay-cycle 3  "));
        const flash::FlashSettings f = s.settings();
        QCOMPARE(f.repeat, repeat);
        QCOMPARE(f.count, count);
        QCOMPARE(long(f.resetTimeout.count()), resetTimeoutMs);
        QCOMPARE(f.resetCommand, QStringLiteral("relay-cycle 3"));
        QCOMPARE(f.file, m_file);
        QVERIFY(f.check && f.check->clean());
        QVERIFY(f.facts && f.facts->content);
        QCOMPARE(*f.facts->content, m_fx.text);
        // A report numbers its own units, after its last; without one, the session numbers them.
        QCOMPARE(f.numbers == nullptr, report);
    }

    void totalsOutlastAStationAndUnitNumbersContinue()
    {
        devsim::Device &dev = device([](devsim::Options &o) { o.baud = 9600; });
        const QString report = path(QStringLiteral("totals.jsonl"));
        QFile::remove(report);
        StationSession s;
        QVERIFY(s.addPort(portOf(dev)));
        checked(s, m_file);
        s.setReport(report);
        for (int i = 0; i < 2; ++i) {
            s.start();
            QCOMPARE(runToEnd(s), 0);
        }
        QCOMPARE(s.totals().updated, 2L);
        QCOMPARE(s.port(0).counts.updated, 2L);
        QCOMPARE(s.port(0).state.counts.updated, 1L);  // the station's own
        QCOMPARE(UnitsIn(report), (QList<long>{1, 2}));

        // Stopped now mid-transfer: interrupted, counted apart from the failed.
        s.start();
        QVERIFY(WaitFor([&] { return s.port(0).progressed(); }));
        s.stopNow();
        QVERIFY(runToEnd(s) > 128);
        const flash::UnitCounts t = s.totals();
        QCOMPARE(t.updated, 2L);
        QCOMPARE(t.failed, 0L);
        QCOMPARE(t.interrupted, 1L);
        QVERIFY2(s.totalsText().startsWith(QStringLiteral("Updated: 2    Failed: 0    Interrupted: 1    Per hour: ")),
                 qPrintable(s.totalsText()));
        QCOMPARE(UnitsIn(report), (QList<long>{1, 2, 3}));

        // Another port in its place: the totals stay.
        devsim::Device &other = device();
        s.removePort(0);
        QVERIFY(s.addPort(portOf(other)));
        QCOMPARE(s.totals().units, 3L);
        // Until the operator resets them; the next unit's number still follows the report's last.
        s.resetTotals();
        QCOMPARE(s.totals().units, 0L);
        QVERIFY2(s.totalsText().endsWith(QStringLiteral("Per hour: \u2014")), qPrintable(s.totalsText()));
        s.start();
        QCOMPARE(runToEnd(s), 0);
        QCOMPARE(s.totals().updated, 1L);
        QCOMPARE(UnitsIn(report), (QList<long>{1, 2, 3, 4}));
    }

    void theStatusThroughEachWayOfStopping_data()
    {
        QTest::addColumn<bool>("now");
        QTest::addColumn<QString>("stopping");
        QTest::addColumn<QString>("stopped");
        QTest::addRow("after this unit") << false << "Stopping after the units under way: 1 of 1 port still at work."
                                         << "Stopped after the units under way: 1 updated, 0 failed, 0 interrupted. "
                                            "Ready to start again.";
        QTest::addRow("now") << true << "Stopping now: 1 of 1 port still at work."
                             << "Stopped now: 0 updated, 0 failed, 1 interrupted. Ready to start again.";
    }
    void theStatusThroughEachWayOfStopping()
    {
        QFETCH(bool, now);
        QFETCH(QString, stopping);
        QFETCH(QString, stopped);
        devsim::Device &dev = device([](devsim::Options &o) {
            o.baud = 9600;
            o.cycles = 2;
        });
        StationSession s;
        s.addPort(portOf(dev));
        checked(s, m_file);
        s.setMode(Mode::Repeat);
        s.start();
        QCOMPARE(s.status().text, QStringLiteral("Running on 1 port."));
        QVERIFY(WaitFor([&] { return s.port(0).progressed(); }));
        now ? s.stopNow() : s.stopAfterUnit();
        QCOMPARE(s.state(), now ? RunState::StoppingNow : RunState::StoppingAfterUnit);
        QCOMPARE(s.status().text, stopping);
        runToEnd(s);
        QCOMPARE(s.state(), RunState::Idle);
        QCOMPARE(s.lastEnd(), now ? StationEnd::StoppedNow : StationEnd::StoppedAfterUnit);
        QCOMPARE(s.status().text, stopped);
        // The next change of the setup is the present then.
        s.setMode(Mode::Once);
        QCOMPARE(s.status().text, QStringLiteral("Ready to start."));
    }

    void aReportDeletedUnderARunningStation()
    {
        // Two ports, one device after another; the report goes while their second units are under way.
        auto slow = [](devsim::Options &o) {
            o.baud = 9600;
            o.cycles = 3;
        };
        devsim::Device &a = device(slow);
        devsim::Device &b = device(slow);
        const QString report = path(QStringLiteral("deleted.jsonl"));
        QFile::remove(report);
        StationSession s;
        s.addPort(portOf(a));
        s.addPort(portOf(b));
        checked(s, m_file);
        s.setMode(Mode::Repeat);
        s.setReport(report);
        QStringList log;
        connect(&s, &StationSession::logged, this,
                [&log](const QString &port, flash::Severity, const QString &text) { log << port + QLatin1String(": ") + text; });
        s.start();
        QVERIFY(WaitFor([&] {
            for (int i = 0; i < 2; ++i)
                if (s.port(i).state.counts.units != 1 || s.port(i).state.phase != RunPhase::Transferring)
                    return false;
            return true;
        }));
        QVERIFY(QFile::remove(report));
        QCOMPARE(runToEnd(s), 2);

        // Each port's unit under way was finished and not recorded, and none after it was begun.
        QCOMPARE(s.lastEnd(), StationEnd::ReportUnwritable);
        QVERIFY(s.reportFault());
        QCOMPARE(s.reportFault()->path, report);
        QStringList notRecorded;
        for (int i = 0; i < 2; ++i) {
            const SessionPort &p = s.port(i);
            QCOMPARE(p.state.counts.updated, 2L);
            QCOMPARE(p.unrecorded.size(), 1);
            QVERIFY(p.lastUnrecorded());
            QCOMPARE(p.state.phase, RunPhase::Finished);
            notRecorded << QStringLiteral("unit %1 on %2").arg(p.unrecorded.first()).arg(p.port.port);
        }
        const Status status = s.status();
        QCOMPARE(status.severity, flash::Severity::Error);
        QCOMPARE(status.text, QStringLiteral("Stopped: the report %1 cannot be written: it was deleted. Not recorded: %2. "
                                             "Ready to start again.")
                                  .arg(report, notRecorded.join(QLatin1String(", "))));
        // The log keeps each record that was not written, to be mended by hand.
        const QString all = log.join(QLatin1Char('\n'));
        for (int i = 0; i < 2; ++i)
            QVERIFY2(all.contains(QStringLiteral("%1: unit %2 not recorded: ").arg(s.port(i).port.port).arg(s.port(i).unrecorded.first())),
                     qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral("The record that was not written:\n{\"unit\":")), qPrintable(all));

        // The next station starts afresh: nothing is unrecorded of it.
        s.setReport(path(QStringLiteral("again.jsonl")));
        QCOMPARE(s.status().text, QStringLiteral("Ready to start."));
    }
};

QTEST_GUILESS_MAIN(TestStationSession)
#include "test_station_session.moc"
