// A line of stations and its store, as real ostra-flash processes against simulated devices: two
// stations taking IDs from one counter of the store (SQLite file and PostgreSQL server of the
// tests' own), every board's image holding its ID, every unit one row of the store that says what
// the report says; the store down at the start; the server stopped mid-run and back (records wait
// and all arrive once; units with the store's IDs wait, units with a file's go on); a station
// killed during a unit (its ID lost, said at the next start, never given again).

#include "DeviceSim.h"
#include "QuickDevices.h"
#include "FileFacts.h"
#include "HexFixture.h"
#include "Profile.h"
#include "HexCheck.h"
#include "Station.h"
#include "StoreSchema.h"
#include "StoreKit.h"
#include "TestFiles.h"
#include "TestPrograms.h"
#include "WaitFor.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QtEndian>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

#include <csignal>

using namespace std::chrono_literals;

namespace {

const QString Flash = QStringLiteral(OSTRA_BIN_DIR "/ostra-flash");
constexpr std::uint32_t Base = 0x08000000;
constexpr int Size = 4096;
constexpr int IdAt = 0x123;

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QList<QJsonObject> Rows(const QString &report)
{
    QList<QJsonObject> out;
    for (const QByteArray &line : ReadAll(report).split('\n')) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            out << doc.object();
    }
    return out;
}

// What the store and the report both say of a unit, as one text: a row that differs shows.
QString Key(const QJsonObject &o)
{
    return QStringList{o["uuid"].toString(), o["unit_id"].toString(), o["result"].toString(), o["port"].toString(),
                       o["image_sha256"].toString(), QString::number(o["frames"].toInteger()),
                       QString::number(o["bytes"].toInteger()), o["station"].toString()}
        .join(QLatin1Char('|'));
}
const QString KeyColumns = QStringLiteral(
    "uuid, unit_id, result, port, image_sha256, CAST(frames AS text), CAST(bytes AS text), station");

// What a station tells of its store, on its thread.
struct StoreHeard : flash::StationListener {
    QList<store::SinkState> states;
    QStringList said;
    void message(flash::Severity, const QString &text) override { said << text; }
    void storeState(const store::SinkState &s) override { states << s; }
};

} // namespace

class TestFlashLine : public QObject {
    Q_OBJECT
    StoreKit kit;
    HexFixture m_fx;
    QString m_file;
    QuickDevices m_devices;

    devsim::Device &device(const std::function<void(devsim::Options &)> &set = {}) { return m_devices.add(set); }
    static QString portOf(const devsim::Device &d) { return QuickDevices::portOf(d); }
    QString storeArgument(const store::StoreTarget &t)
    {
        return t.postgres() ? kit.server().url(QStringLiteral("ostra_admin"), t.database) : QStringLiteral("sqlite:") + t.path;
    }
    // The store's rows of the units, keyed as Key() keys the report's.
    QStringList storeUnits(const store::StoreTarget &t)
    {
        return kit.rows(t, QStringLiteral("SELECT %1 FROM units ORDER BY uuid").arg(KeyColumns));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_fx = MakeHex(Base, Size);
        m_file = WriteFixture(kit.path(QStringLiteral("fw.hex")), m_fx.text);
    }
    void cleanup() { m_devices.clear(); }

    // Two stations, each a gang of two ports with --count 3, both numbering from the store's one
    // counter at once: twelve boards, twelve numbers, each in its board's image and in one row.
    void twoStationsShareTheCounter_data() { StoreKit::addBackends(); }
    void twoStationsShareTheCounter()
    {
        QFETCH(QString, backend);
        STORE_TARGET(target, kit, backend);
        constexpr int Stations = 2, Ports = 2, Units = 3;
        std::vector<std::unique_ptr<QProcess>> stations;
        QStringList reports;
        QHash<QString, QString> imageOfPort;  // port -> image path pattern
        for (int s = 0; s < Stations; ++s) {
            const QString report = kit.path(QStringLiteral("%1-station%2.jsonl").arg(backend).arg(s));
            QFile::remove(report);
            reports << report;
            QStringList args{"--count", QString::number(Units), "--report", report, "--store", storeArgument(target),
                             "--id-counter", "store:serial", "--id-start", "1000",
                             "--patch", QStringLiteral("0x%1,le32").arg(Base + IdAt, 0, 16), "--progress", "plain"};
            for (int p = 0; p < Ports; ++p) {
                const QString pattern = kit.path(QStringLiteral("%1-s%2p%3-%n.bin").arg(backend).arg(s).arg(p));
                const QString port = portOf(device([&](devsim::Options &o) {
                    o.cycles = Units - 1;
                    o.outPath = pattern.toStdString();
                }));
                imageOfPort.insert(port, pattern);
                args << "--port" << port;
            }
            stations.push_back(StartProgram(Flash, args << m_file));
        }
        for (auto &p : stations) {
            const ProgramEnd r = FinishProgram(*p, 60000);
            QVERIFY2(r.code == 0, r.err.constData());
            QVERIFY2(r.err.contains("6 delivered in this run, 0 waiting"), r.err.constData());
        }

        QSet<QString> ids;
        QStringList fromReports;
        QHash<QString, int> cycleOfPort;
        for (const QString &report : reports) {
            for (const QJsonObject &o : Rows(report)) {
                QCOMPARE(o["result"].toString(), QStringLiteral("updated"));
                const QString id = o["unit_id"].toString();
                QVERIFY2(!ids.contains(id), qPrintable(id));
                ids.insert(id);
                const QString port = o["port"].toString();
                const QString image = QString(imageOfPort.value(port)).replace(
                    QStringLiteral("%n"), QString::number(++cycleOfPort[port]));
                const QByteArray bytes = ReadAll(image);
                QCOMPARE(bytes.size(), Size);
                QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + IdAt), id.toUInt());
                QCOMPARE(o["image_sha256"].toString().toLatin1(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
                fromReports << Key(o);
            }
        }
        QCOMPARE(ids.size(), Stations * Ports * Units);
        // The numbers the line gave: 1000 on, none skipped, each once.
        for (int n = 1000; n < 1000 + Stations * Ports * Units; ++n)
            QVERIFY2(ids.contains(QString::number(n)), qPrintable(QString::number(n)));
        fromReports.sort();
        QCOMPARE(storeUnits(target), fromReports);
        QCOMPARE(kit.value(target, QStringLiteral("SELECT count(*) FROM ids WHERE kind = 'serial' AND state = 'committed'")),
                 QString::number(Stations * Ports * Units));
    }

    // Nothing starts when the store does not answer: a clear word naming it without its user, exit 2.
    void storeDownAtStart_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown");
        QTcpServer probe;  // a port where no server listens (taken, then freed)
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        QTest::addRow("postgresql, nothing listening")
            << QStringLiteral("postgresql://station@127.0.0.1:%1/line").arg(port)
            << QStringLiteral("postgresql://127.0.0.1:%1/line").arg(port);
        const QString file = kit.path(QStringLiteral("no-such-folder/line.db"));
        QTest::addRow("sqlite, no folder") << QStringLiteral("sqlite:") + file << QStringLiteral("sqlite:") + file;
    }
    void storeDownAtStart()
    {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        devsim::Device &dev = device();
        const QString report = kit.path(QStringLiteral("down.jsonl"));
        QFile::remove(report);
        auto p = StartProgram(Flash, {"--store", url, "--report", report, "--port", portOf(dev), m_file});
        const ProgramEnd r = FinishProgram(*p);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(shown.toUtf8()) && r.err.contains("does not answer"), r.err.constData());
        QVERIFY2(!r.err.contains("station@"), r.err.constData());
        QCOMPARE(dev.summary().prompts, 0L);  // no port was opened
    }

    // What a store is refused with before any is asked.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::addRow("a store without a report") << QStringList{"--store", "sqlite:/tmp/x.db"} << "--report";
        QTest::addRow("store IDs without a store")
            << QStringList{"--report", "r.jsonl", "--id-counter", "store:serial"} << "--store";
        QTest::addRow("a step for the store's counter")
            << QStringList{"--report", "r.jsonl", "--store", "sqlite:/tmp/x.db", "--id-counter", "store:serial", "--id-step", "2"}
            << "steps by 1";
        QTest::addRow("a password in the URL")
            << QStringList{"--report", "r.jsonl", "--store", "postgresql://station:s3cret@db1/line"} << "password";
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        auto p = StartProgram(Flash, args << "--port" << "/dev/null" << m_file);
        const ProgramEnd r = FinishProgram(*p);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
        QVERIFY2(!r.err.contains("s3cret"), r.err.constData());
    }

    // The server stopped while two stations work and started again 3 s later: the station with the
    // store's IDs waits (each port says why) and goes on; the one with a counter file goes on and
    // queues its records; every record reaches the store once.
    void serverStoppedMidRun()
    {
        STORE_TARGET(target, kit, QStringLiteral("postgresql"));
        if (!kit.server().controllable())
            QSKIP("the server is not this test's to stop here");
        constexpr int Units = 8;
        // Slow enough a unit (about 0.5 s) that the stop falls amid the run. A board waits prompting
        // for the host, as one on a bench does: a port that rests while its unit waits for an ID
        // finds it still there.
        const auto paced = [&](devsim::Options &o) {
            o.powerOnAtStart = true;
            o.resetOnOpen = false;
            o.cycles = Units - 1;
            o.cycleDelay = 100ms;
            o.flashUs = 1500;
        };
        const QString storeIds = kit.path(QStringLiteral("mid-store.jsonl"));
        const QString fileIds = kit.path(QStringLiteral("mid-file.jsonl"));
        const QString counter = kit.path(QStringLiteral("mid-counter.txt"));
        for (const QString &f : {storeIds, fileIds, counter})
            QFile::remove(f);
        const QString url = storeArgument(target);
        auto a = StartProgram(Flash, {"--count", QString::number(Units), "--report", storeIds, "--store", url, "--id-counter",
                                      "store:serial", "--id-start", "1", "--port", portOf(device(paced)), "--port",
                                      portOf(device(paced)), "--progress", "plain", m_file});
        auto b = StartProgram(Flash, {"--count", QString::number(Units), "--report", fileIds, "--store", url, "--id-counter",
                                      counter, "--id-start", "5000", "--port", portOf(device(paced)), "--progress", "plain",
                                      m_file});
        QVERIFY(WaitFor([&] { return Rows(storeIds).size() >= 2 && Rows(fileIds).size() >= 1; }, 20000));
        QCOMPARE(kit.server().stop(), QString());
        const qsizetype fileUnitsAtStop = Rows(fileIds).size();
        QByteArray errA, errB;
        QVERIFY2(WaitForStderr(*a, errA, "the unit waits for it", 15000), errA.constData());
        QVERIFY2(WaitForStderr(*b, errB, "away since", 15000), errB.constData());
        QTest::qWait(3000);
        // Meanwhile the file's IDs went on; the store's did not go past what they held.
        QVERIFY2(Rows(fileIds).size() > fileUnitsAtStop, qPrintable(QString::number(Rows(fileIds).size())));
        QCOMPARE(kit.server().startAgain(), QString());
        const ProgramEnd ra = FinishProgram(*a, 90000), rb = FinishProgram(*b, 90000);
        errA += ra.err;
        errB += rb.err;
        QVERIFY2(ra.code == 0, errA.constData());
        QVERIFY2(rb.code == 0, errB.constData());
        QVERIFY2(errB.contains("(back)"), errB.constData());
        QVERIFY2(errA.contains("0 waiting") && errB.contains("0 waiting"), errA.constData());

        QStringList fromReports;
        QSet<QString> ids;
        for (const QString &report : {storeIds, fileIds})
            for (const QJsonObject &o : Rows(report)) {
                fromReports << Key(o);
                if (o["result"].toString() == QLatin1String("updated")) {
                    QVERIFY2(!ids.contains(o["unit_id"].toString()), qPrintable(o["unit_id"].toString()));
                    ids.insert(o["unit_id"].toString());
                }
            }
        for (const QJsonObject &o : Rows(storeIds))
            if (o["result"].toString() != QLatin1String("updated"))
                qWarning("%s", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
        QVERIFY2(Rows(storeIds).size() == 2 * Units, errA.constData());
        QCOMPARE(Rows(fileIds).size(), Units);
        fromReports.sort();
        QCOMPARE(storeUnits(target), fromReports);
    }

    // A full queue (the bound at 2) holds the port before its next unit, with the reason as its
    // wait; the store made at last takes the records, and the station goes on by itself. At the
    // end what cannot be delivered is said with its queue.
    void fullQueueHoldsTheNextUnit()
    {
        const QString db = kit.path(QStringLiteral("full/line.db"));
        QString problem;
        const auto target = store::ParseStoreUrl(QStringLiteral("sqlite:") + db, &problem);
        QVERIFY2(target, qPrintable(problem));
        devsim::Device &dev = device([](devsim::Options &o) {
            o.powerOnAtStart = true;
            o.resetOnOpen = false;
            o.cycles = 3;
        });
        flash::FlashSettings s;
        s.file = m_file;
        s.resetTimeout = 0s;
        s.frameTimeout = 5s;
        s.check = ostra::CheckHexFile(m_file);
        s.facts = flash::ReadFileFacts(m_file);
        s.repeat = true;
        s.count = 4;
        const QString report = kit.path(QStringLiteral("full.jsonl"));
        QFile::remove(report);
        flash::Station station(s, {{portOf(dev), true}});
        StoreHeard heard;
        station.setListener(&heard);
        QCOMPARE(station.openStore(*target), QStringLiteral(
            "the store %1 gets each unit's record after the report has it on the disk: give a report").arg(target->shown()));
        QCOMPARE(station.openReport(report), QString());
        store::RecordSink::Options options;
        options.bound = 2;
        options.firstRetry = 100ms;
        options.lastRetry = 200ms;
        QCOMPARE(station.openStore(*target, options), QString());
        station.start();
        // No folder, so no store yet: two records fill the queue, and the port waits.
        QVERIFY(WaitFor([&] { return station.stateOf(0).waiting.contains(QLatin1String("queue full")); }, 15000));
        QTest::qWait(500);
        QCOMPARE(Rows(report).size(), 2);
        QVERIFY(station.storeState().full());
        QVERIFY(!heard.states.isEmpty() && heard.states.last().full());
        QVERIFY(QDir().mkpath(QFileInfo(db).path()));
        QVERIFY(!store::CheckStore(*target, QStringLiteral("bench"), QStringLiteral("test")));
        QVERIFY(WaitFor([&] { return station.isFinished(); }, 20000));
        QCOMPARE(station.exitCode(), 0);
        QCOMPARE(Rows(report).size(), 4);
        QVERIFY(WaitFor([&] { return station.storeState().waiting == 0; }, 5000));
        QCOMPARE(kit.value(*target, QStringLiteral("SELECT count(*) FROM units")), QStringLiteral("4"));
        QVERIFY(heard.states.last().reachable);
    }

    // A store that never came: the station's end waits its short while, then says what waits and where.
    void endSaysWhatWaits()
    {
        QString problem;
        const auto target = store::ParseStoreUrl(QStringLiteral("sqlite:") + kit.path(QStringLiteral("never/line.db")), &problem);
        QVERIFY(target);
        devsim::Device &dev = device([](devsim::Options &o) {
            o.powerOnAtStart = true;
            o.resetOnOpen = false;
        });
        flash::FlashSettings s;
        s.file = m_file;
        s.resetTimeout = 5s;
        s.check = ostra::CheckHexFile(m_file);
        s.facts = flash::ReadFileFacts(m_file);
        const QString report = kit.path(QStringLiteral("never.jsonl"));
        flash::Station station(s, {{portOf(dev), true}});
        StoreHeard heard;
        station.setListener(&heard);
        station.setStoreDrainLimit(200ms);
        QCOMPARE(station.openReport(report), QString());
        QCOMPARE(station.openStore(*target), QString());
        station.start();
        QVERIFY(WaitFor([&] { return station.isFinished(); }, 15000));
        QCOMPARE(station.exitCode(), 0);
        QVERIFY2(heard.said.contains(QStringLiteral("1 record waits in %1.store-queue; they go to the store at the next "
                                                    "start with this report").arg(report)),
                 qPrintable(heard.said.join(QLatin1Char('\n'))));
        QCOMPARE(ReadAll(report + QStringLiteral(".store-queue")).count('\n'), 1);
    }

    // An ID the line's store has as updated goes to no other board, whatever the local report says.
    void storeKnowsUpdatedIds()
    {
        STORE_TARGET(target, kit, QStringLiteral("sqlite"));
        QVERIFY(!store::CheckStore(target, QStringLiteral("bench-9"), QStringLiteral("test")));
        {
            store::SqlLink link(target, QStringLiteral("fill"));
            QVERIFY(!link.open());
            QVERIFY(link.exec(QStringLiteral("INSERT INTO units (%1) VALUES (%2)")
                                  .arg(store::UnitColumns().join(QLatin1String(", ")),
                                       QStringList(store::UnitColumns().size(), QStringLiteral("?")).join(QLatin1String(", "))),
                              store::UnitValues(Record(1, QStringLiteral("bench-9"), QStringLiteral("COM1"),
                                                       QStringLiteral("updated"), QStringLiteral("B-2")))));
        }
        const QString list = kit.path(QStringLiteral("ids.txt"));
        WriteFixture(list, "B-1\nB-2\nB-3\n");
        const QString report = kit.path(QStringLiteral("guard.jsonl"));
        devsim::Device &dev = device([](devsim::Options &o) { o.cycles = 2; });
        auto p = StartProgram(Flash, {"--count", "3", "--report", report, "--store", storeArgument(target), "--id-list", list,
                                      "--port", portOf(dev), m_file});
        const ProgramEnd r = FinishProgram(*p);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains("ID B-2 is recorded as updated") && r.err.contains(target.shown().toUtf8()), r.err.constData());
        const QList<QJsonObject> rows = Rows(report);
        QVERIFY(!rows.isEmpty());
        for (const QJsonObject &o : rows)
            QVERIFY(o["unit_id"].toString() != QLatin1String("B-2"));
    }

    // A profile names the store and the store's counter; an option beside it may not name another.
    void profileNamesTheStore()
    {
        flash::Profile pr;
        pr.name = QStringLiteral("line-a");
        pr.file = m_file;
        pr.report = kit.path(QStringLiteral("profile.jsonl"));
        pr.store = QStringLiteral("sqlite:profile-line.db");  // beside the profile
        pr.identity.from = flash::IdFrom::Store;
        pr.identity.file = QStringLiteral("serial");
        pr.identity.start = 500;
        const QString file = kit.path(QStringLiteral("line-a.json"));
        QCOMPARE(flash::WriteProfile(file, pr), QString());
        devsim::Device &dev = device();
        auto other = StartProgram(Flash, {"--profile", file, "--store", "sqlite:/tmp/another.db", "--port", portOf(dev)});
        const ProgramEnd refused = FinishProgram(*other);
        QCOMPARE(refused.code, 2);
        QVERIFY2(refused.err.contains("--store says otherwise than the profile line-a"), refused.err.constData());
        auto p = StartProgram(Flash, {"--profile", file, "--port", portOf(dev), "--progress", "json"});
        const ProgramEnd r = FinishProgram(*p);
        QVERIFY2(r.code == 0, r.err.constData());
        // The store's last state as a JSON event: up, the unit delivered, none waiting.
        QJsonObject last;
        for (const QByteArray &line : r.out.split('\n'))
            if (const QJsonObject o = QJsonDocument::fromJson(line).object(); o["event"].toString() == QLatin1String("store"))
                last = o;
        QCOMPARE(last["reachable"].toBool(), true);
        QCOMPARE(last["delivered"].toInt(), 1);
        QCOMPARE(last["waiting"].toInt(), 0);
        QString problem;
        const auto target = store::ParseStoreUrl(QStringLiteral("sqlite:") + kit.path(QStringLiteral("profile-line.db")), &problem);
        QCOMPARE(kit.rows(*target, QStringLiteral("SELECT unit_id, profile FROM units")), QStringList{QStringLiteral("500|line-a")});
    }

    // kill -9 of a station during a unit: the ID it held is lost, said by the next station that
    // starts, and never given again.
    void killedDuringUnit_data() { StoreKit::addBackends(); }
    void killedDuringUnit()
    {
        QFETCH(QString, backend);
        STORE_TARGET(target, kit, backend);
        const QString url = storeArgument(target);
        const QString report = kit.path(QStringLiteral("%1-kill.jsonl").arg(backend));
        QFile::remove(report);
        // A unit of several seconds.
        devsim::Device &slow = device([](devsim::Options &o) { o.flashUs = 30000; });
        auto a = StartProgram(Flash, {"--report", report, "--store", url, "--id-counter", "store:serial", "--id-start", "70",
                                      "--patch", QStringLiteral("0x%1,le32").arg(Base + IdAt, 0, 16), "--port", portOf(slow),
                                      m_file});
        const QString reserved = QStringLiteral("SELECT value FROM ids WHERE kind = 'serial' AND state = 'reserved'");
        QVERIFY(WaitFor([&] { return slow.summary().frames > 3 && kit.value(target, reserved) == QLatin1String("70"); }, 20000));
        ::kill(pid_t(a->processId()), SIGKILL);
        a->waitForFinished();

        const QString image = kit.path(QStringLiteral("%1-after-kill.bin").arg(backend));
        devsim::Device &dev = device([&](devsim::Options &o) { o.outPath = image.toStdString(); });
        auto b = StartProgram(Flash, {"--report", report, "--store", url, "--id-counter", "store:serial", "--patch",
                                      QStringLiteral("0x%1,le32").arg(Base + IdAt, 0, 16), "--port", portOf(dev), m_file});
        const ProgramEnd r = FinishProgram(*b, 30000);
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY2(r.err.contains("serial 70") && r.err.contains("lost"), r.err.constData());
        const QList<QJsonObject> rows = Rows(report);
        QVERIFY(!rows.isEmpty());
        QCOMPARE(rows.last()["unit_id"].toString(), QStringLiteral("71"));
        QCOMPARE(qFromLittleEndian<quint32>(ReadAll(image).constData() + IdAt), 71u);
        QCOMPARE(kit.value(target, QStringLiteral("SELECT state FROM ids WHERE kind = 'serial' AND value = '70'")),
                 QStringLiteral("lost"));
        // The store has the one unit that ended, once.
        QCOMPARE(kit.value(target, QStringLiteral("SELECT count(*) FROM units WHERE unit_id = '71'")), QStringLiteral("1"));
    }
};

STORE_TEST_MAIN(TestFlashLine)
#include "test_flash_line.moc"
