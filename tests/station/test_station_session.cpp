// The station's session without a window, against simulated devices on pseudo-terminals: whether
// Start can be pressed and what the status says meanwhile, the engine's settings made from the setup,
// totals that outlast a station and unit numbers never given twice in a report, the status through
// each way of stopping, a report deleted under a running station; the unit IDs' setup checked as
// typed, IDs and operator in the records and the IDs a dead process left said at start; a profile
// whose file differs, and a locked one with its password.

#include "DeviceSim.h"
#include "QuickDevices.h"
#include "Profile.h"
#include "HexFixture.h"
#include "StationSession.h"
#include "TestFiles.h"
#include "WaitFor.h"

#include <QCryptographicHash>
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

// An unreadable report gives an empty list, and a line that is no JSON object gives an empty
// object that still counts in size(). So a torn record fails the comparison of its fields instead
// of vanishing from the count.
QList<QJsonObject> RecordsIn(const QString &report)
{
    QFile f(report);
    QList<QJsonObject> out;
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.isEmpty())
                out << QJsonDocument::fromJson(line).object();
    return out;
}

// A record without a "unit" comes back as 0, which matches none of the expected lists such as {1,
// 2}. The order is that of the lines in the file, so a comparison also checks the order of
// writing.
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

// Each test makes its own StationSession as a local after its devices, so the session is gone
// before cleanup() clears the devices. The temporary directory is shared by the whole run, which
// is why tests remove or rewrite the files they depend on.
class TestStationSession : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Made once in initTestCase() and only read afterwards. A test that wants other contents
    // changes a copy and writes it to a file of its own.
    HexFixture m_fx;
    QString m_file;
    // Owns the simulated devices; cleanup() empties it after each test.
    QuickDevices m_devices;

    // The reference belongs to m_devices and is good until cleanup(). Tests hold one while adding
    // the next, so adding must leave earlier devices where they are.
    devsim::Device &device(const std::function<void(devsim::Options &)> &set = {}) { return m_devices.add(set); }
    static QString portOf(const devsim::Device &d) { return QuickDevices::portOf(d); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // The file set and checked.
    static void checked(StationSession &s, const QString &file)
    {
        // The spy is connected before the check is asked for, so a verdict cannot slip by unseen.
        // QVERIFY leaves only this helper: on a timeout the test is marked failed, but the caller
        // runs on.
        QSignalSpy spy(&s, &StationSession::fileChecked);
        s.setFile(file);
        s.checkFile();
        QVERIFY(WaitFor([&] { return !spy.isEmpty(); }));
    }
    // Gives the code that ended() carries, or a negative number when there is none: -1 if no
    // station was running, -2 if it did not end in time. The codes the tests expect are 0, 2 or
    // above 128, so neither can be taken for one of them.
    static int runToEnd(StationSession &s, int timeoutMs = 20000)
    {
        QSignalSpy ended(&s, &StationSession::ended);
        // A station that is not running will send no ended(), and waiting for it would only use up
        // the whole timeout.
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
        // The patch and checksum rules in the tests below are written against this base address,
        // 0x08000010 and 0x08000100 for instance. Move the base and they have to move with it.
        m_fx = MakeHex(0x08000000, 24 * 16);
        m_file = WriteFixture(path(QStringLiteral("fw.hex")), m_fx.text);
    }
    // QtTest calls this after each data row too, and after a failed one, so no device is carried
    // into the next.
    void cleanup() { m_devices.clear(); }

    void readinessAndWhatTheStatusSays_data()
    {
        QTest::addColumn<bool>("port");
        QTest::addColumn<QByteArray>("content");  // "-": no file named; "missing": a file not there
        QTest::addColumn<Readiness>("readiness");
        QTest::addColumn<QString>("status");
        QByteArray faulty = m_fx.text;
        // In an Intel HEX record, characters 9 and 10 are the two digits of the first data byte. G
        // is no hex digit, so the record can no longer be read, while the length of the file stays
        // the same.
        faulty[10] = 'G';
        // Port and file are both lacking here, and the port is what the status asks for: this row
        // and "clean, no port" fix that order.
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
        // A port with no device behind it is enough. Readiness does not depend on opening it, as
        // the "ready" row shows.
        const QString nowhere = QStringLiteral("/dev/ostra-nowhere-14");
        if (port)
            QVERIFY(s.addPort(nowhere));
        if (content != "-") {
            const QString file = path(QStringLiteral("ready.hex"));
            // The rows share this name, so what an earlier row left would otherwise stand in for
            // the file that "missing" needs to be absent.
            QFile::remove(file);
            if (content != "missing")
                WriteFixture(file, content);
            QSignalSpy checked(&s, &StationSession::fileChecked);
            s.setFile(file);
            // Only with a port can the check be seen in the readiness. Without one the session
            // goes on answering NoPort, whatever the file's state.
            if (port) {
                QCOMPARE(s.readiness(), Readiness::Checking);
                QCOMPARE(s.status().text, QStringLiteral("To start, the file is being checked."));
                // A refusal meanwhile is the present until anything else happens: here, the verdict.
                QVERIFY(!s.addPort(nowhere));
                QCOMPARE(s.status().text, nowhere + QStringLiteral(" is in the table already."));
                // A second refusal takes the place of the first in the status. Only the beginning
                // is compared, as the rest of the sentence is not what this test fixes.
                QVERIFY(!s.addPort(QStringLiteral("ttyS0")));
                QVERIFY2(s.status().text.startsWith(QStringLiteral("\"ttyS0\" is no port")), qPrintable(s.status().text));
            }
            // setFile() alone leads to a verdict here; checkFile() is not called.
            QVERIFY(WaitFor([&] { return !checked.isEmpty(); }));
        }
        QCOMPARE(s.readiness(), readiness);
        QCOMPARE(s.status().text, status);
        // Called in each row, ready or not: start() has to refuse by itself whatever is not ready.
        // In the "ready" row running() is read before the event loop turns again, so the port that
        // is not there has not yet ended the station.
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
        // The expected reset timeout goes with the mode: 120000 ms, two minutes, for a single
        // unit, and 0 for both modes that go on to further units.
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
        // The 7 is passed in each row, but only Count may keep it. The other two rows expect a
        // count of 0, so a number left over from the setup does not limit them.
        s.setMode(mode, 7);
        if (report)
            s.setReport(path(QStringLiteral("r.jsonl")));
        // The blanks around the command are there to be trimmed; the settings must carry
        // "relay-cycle 3".
        s.setResetCommand(QStringLiteral("  relay-cycle 3  "));
        const flash::FlashSettings f = s.settings();
        QCOMPARE(f.repeat, repeat);
        QCOMPARE(f.count, count);
        QCOMPARE(long(f.resetTimeout.count()), resetTimeoutMs);
        QCOMPARE(f.resetCommand, QStringLiteral("relay-cycle 3"));
        QCOMPARE(f.file, m_file);
        // The pointer is tested before it is used, so a missing check fails the test instead of
        // crashing it. The same holds for the facts below, whose content must be the very bytes
        // that were written to the file.
        QVERIFY(f.check && f.check->clean());
        QVERIFY(f.facts && f.facts->content);
        QCOMPARE(*f.facts->content, m_fx.text);
        // A report numbers its own units, after its last; without one, the session numbers them.
        QCOMPARE(f.numbers == nullptr, report);
    }

    void totalsOutlastAStationAndUnitNumbersContinue()
    {
        // The low baud rate stretches the transfer, so that the stop further down finds a unit
        // still under way.
        devsim::Device &dev = device([](devsim::Options &o) { o.baud = 9600; });
        const QString report = path(QStringLiteral("totals.jsonl"));
        // Unit numbers go on from the last one in the report, so the expected 1, 2 needs a report
        // that does not exist yet.
        QFile::remove(report);
        StationSession s;
        QVERIFY(s.addPort(portOf(dev)));
        checked(s, m_file);
        s.setReport(report);
        // The mode is left as the session has it, and each start ends by itself after one unit.
        // Two stations therefore run one after the other on the same port.
        for (int i = 0; i < 2; ++i) {
            s.start();
            QCOMPARE(runToEnd(s), 0);
        }
        QCOMPARE(s.totals().updated, 2L);
        // The port's own counts add up over stations, here 1 + 1 = 2, while state.counts begins
        // again with each start and holds 1.
        QCOMPARE(s.port(0).counts.updated, 2L);
        QCOMPARE(s.port(0).state.counts.updated, 1L);  // the station's own
        QCOMPARE(UnitsIn(report), (QList<long>{1, 2}));

        // Stopped now mid-transfer: interrupted, counted apart from the failed.
        s.start();
        // Stopped before any progress, the unit might not have begun, and there would be neither
        // an interrupted unit nor a record numbered 3.
        QVERIFY(WaitFor([&] { return s.port(0).progressed(); }));
        s.stopNow();
        // Codes above 128 are the shell's convention for a process ended by a signal; a stop at
        // once reports itself in that range.
        QVERIFY(runToEnd(s) > 128);
        const flash::UnitCounts t = s.totals();
        QCOMPARE(t.updated, 2L);
        QCOMPARE(t.failed, 0L);
        QCOMPARE(t.interrupted, 1L);
        // The interrupted unit counts in the yield: 2 updated of 3 begun is 66.7 %. The rate per
        // hour depends on how long the test took, so the comparison stops just before it.
        QVERIFY2(s.totalsText().startsWith(QStringLiteral("Updated: 2    Failed: 0    Interrupted: 1    Yield: 66.7 % (2 of 3)    Per hour: ")),
                 qPrintable(s.totalsText()));
        // An interrupted unit is recorded as well and uses up its number, 3.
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
        // The totals say 1 after the reset, yet the unit is number 4: numbering is taken from the
        // report and not from the totals.
        QCOMPARE(UnitsIn(report), (QList<long>{1, 2, 3, 4}));
    }

    // Every field's value checked as it is set, in the command line's words, and Start held back
    // until the setup is right.
    void unitIdSetupIsCheckedAsSet_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<QString>("listText");  // written to the list file when not empty
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QStringList>("patches");
        QTest::addColumn<QStringList>("crcs");
        QTest::addColumn<QString>("fieldProblem");
        QTest::addColumn<QString>("says");  // empty: ready
        const int counter = int(flash::IdFrom::Counter), list = int(flash::IdFrom::List), scanner = int(flash::IdFrom::Scanner);
        QTest::addRow("counter, patched") << counter << "" << "" << QStringList{"0x08000100,le32"} << QStringList{} << ""
                                          << "";
        QTest::addRow("a patch that is no rule") << counter << "" << "" << QStringList{"0x08000100,le24"} << QStringList{}
                                                 << "" << "le24";
        // The le32 at 0x08000100 fills bytes 100 to 103 and the le16 at 0x08000102 fills 102 and
        // 103, so two bytes would be written twice. The message names the second rule's address.
        QTest::addRow("two rules on one byte") << counter << "" << "" << QStringList{"0x08000100,le32", "0x08000102,le16"}
                                               << QStringList{} << "" << "0x08000102";
        // The checksum would be stored at 0x08000010, inside the range 0x08000000-0x080000FF it is
        // computed over, so storing it would change its own input.
        QTest::addRow("a checksum inside its range") << counter << "" << "" << QStringList{}
                                                     << QStringList{"crc32,0x08000000-0x080000FF,0x08000010"} << "" << "crc";
        QTest::addRow("a patch without IDs") << int(flash::IdFrom::None) << "" << "" << QStringList{"0x08000100,le32"}
                                             << QStringList{} << "" << "--patch writes the unit's ID";
        QTest::addRow("a list with an ID twice") << list << "A1\nA2\nA1\n" << "" << QStringList{} << QStringList{} << ""
                                                 << "A1";
        // An empty listText means that no list is written, and the old one is removed first, so
        // the message must name the file that is not there.
        QTest::addRow("a list not there") << list << "" << "" << QStringList{} << QStringList{} << "" << "ids.txt";
        QTest::addRow("a pattern that is no expression") << scanner << "" << "SN[0-9" << QStringList{} << QStringList{}
                                                         << "" << "--id-pattern";
        // The rest of this row is valid. The problem comes in ready-made as setIdentity()'s second
        // argument, and that alone must hold Start back.
        QTest::addRow("a start that is no number") << counter << "" << "" << QStringList{} << QStringList{}
                                                   << "--id-start wants a whole number" << "--id-start wants a whole number";
        // id.file names ids.txt in this row too, though it is not there. The row is ready all the
        // same, so a scanner does not need the file.
        QTest::addRow("scanner") << scanner << "" << "SN[0-9]{6}" << QStringList{} << QStringList{} << "" << "";
    }
    void unitIdSetupIsCheckedAsSet()
    {
        QFETCH(int, from);
        QFETCH(QString, listText);
        QFETCH(QString, pattern);
        QFETCH(QStringList, patches);
        QFETCH(QStringList, crcs);
        QFETCH(QString, fieldProblem);
        QFETCH(QString, says);
        devsim::Device &d = device();
        const QString ids = path(QStringLiteral("ids.txt"));
        QFile::remove(ids);
        if (!listText.isEmpty())
            WriteFixture(ids, listText.toUtf8());
        StationSession s;
        QVERIFY(s.addPort(portOf(d)));
        checked(s, m_file);
        flash::IdentitySetup id;
        id.from = flash::IdFrom(from);
        // The counter's file is not written beforehand, and the counter row is still ready: a
        // counter may start without one.
        id.file = from == int(flash::IdFrom::Counter) ? path(QStringLiteral("counter.txt")) : ids;
        id.pattern = pattern;
        id.patches = patches;
        id.crcs = crcs;
        s.setIdentity(id, fieldProblem);
        if (says.isEmpty()) {
            QCOMPARE(s.readiness(), Readiness::Ready);
            QCOMPARE(s.status().text, QStringLiteral("Ready to start."));
            return;
        }
        QCOMPARE(s.readiness(), Readiness::BadIds);
        const Status st = s.status();
        QVERIFY2(st.text.startsWith(QStringLiteral("To start, correct the unit IDs: ")) && st.text.contains(says),
                 qPrintable(st.text));
        QCOMPARE(st.severity, flash::Severity::Error);
        s.start();
        QVERIFY(!s.running());
        // A refused start must not send the device a single byte.
        QVERIFY(d.hostBytes().empty());
    }

    // A counter's numbers, written into each image, with the operator and the profile in each
    // record; the numbers a process that died had reserved are said at the start and never given.
    void countedIdsGoIntoRecordsAndTheLostAreSaid()
    {
        // Two cycles let each device go through the two units that the count below asks of its
        // port.
        devsim::Device &a = device([](devsim::Options &o) { o.cycles = 2; });
        devsim::Device &b = device([](devsim::Options &o) { o.cycles = 2; });
        const QString counter = path(QStringLiteral("serials.txt"));
        const QString report = path(QStringLiteral("ids.jsonl"));
        QFile::remove(report);
        // 118 and 119 stand as reserved with no process left to use them; the next number to give
        // is 120.
        WriteFixture(counter, "next 120\nstep 1\nreserved 118 119\n");
        StationSession s;
        QStringList log;
        // Connected before start(), since the lost IDs are logged as the station starts.
        connect(&s, &StationSession::logged, &s, [&](const QString &, flash::Severity, const QString &t) { log << t; });
        QVERIFY(s.addPort(portOf(a)));
        QVERIFY(s.addPort(portOf(b)));
        checked(s, m_file);
        s.setMode(Mode::Count, 2);
        s.setReport(report);
        s.setOperatorName(QStringLiteral("  Ana Ruiz "));
        flash::IdentitySetup id;
        id.from = flash::IdFrom::Counter;
        id.file = counter;
        id.patches = QStringList{QStringLiteral("0x08000010,le32")};
        s.setIdentity(id);
        QCOMPARE(s.readiness(), Readiness::Ready);
        s.start();
        QVERIFY(s.running());
        const QString lost = QStringLiteral("IDs reserved by a process that ended before its units did, never given again: 118 119.");
        QVERIFY2(s.status().text.contains(lost), qPrintable(s.status().text));
        QVERIFY2(log.join(QLatin1Char('\n')).contains(lost), qPrintable(log.join(QLatin1Char('\n'))));
        QCOMPARE(runToEnd(s), 0);
        const QList<QJsonObject> records = RecordsIn(report);
        // The count of 2 holds for each port, not for the station: 2 ports with 2 units each make
        // 4 records.
        QCOMPARE(records.size(), 4);
        QStringList given;
        for (const QJsonObject &r : records) {
            QCOMPARE(r["result"].toString(), QStringLiteral("updated"));
            QCOMPARE(r["operator"].toString(), QStringLiteral("Ana Ruiz"));
            given << r["unit_id"].toString();
            // The ID's bytes, little-endian, where the rule put them.
            const quint32 n = r["unit_id"].toString().toUInt();
            // ID 120 is 0x78, which gives "78", then "00" for the second byte, then the fixed
            // "0000": 78000000 in the record. The fixed upper half is right only for IDs below
            // 65536.
            const QByteArray le = QByteArray::number(n & 0xFF, 16).rightJustified(2, '0') + QByteArray::number((n >> 8) & 0xFF, 16).rightJustified(2, '0')
                + "0000";
            QCOMPARE(r["patch"].toString(), QStringLiteral("0x08000010=") + QString::fromLatin1(le).toUpper());
        }
        // The two ports take numbers as they get to them, so the order of the records is not
        // fixed. Sorting as text is enough while the IDs all have three digits.
        given.sort();
        QCOMPARE(given, (QStringList{"120", "121", "122", "123"}));
        // Said at the start of that station only.
        s.setOperatorName(QStringLiteral("Bo"));
        QVERIFY(!s.status().text.contains(lost));
    }

    // A profile's firmware digest is another file's: refused before any unit, both digests named.
    void aFileThatIsNotTheProfilesIsRefused()
    {
        devsim::Device &d = device();
        flash::Profile p;
        p.name = QStringLiteral("Sensor rev C");
        p.file = m_file;
        // As long as a SHA-256 in hex, 64 digits, so the profile is well formed and only the
        // comparison with the file can fail.
        p.sha256 = QString(64, QLatin1Char('a'));
        const QString profilePath = path(QStringLiteral("sensor.json"));
        // WriteProfile() and ReadProfile() answer with the error's text, empty when all went well.
        // Comparing with an empty string makes a failure print its reason.
        QCOMPARE(flash::WriteProfile(profilePath, p), QString());
        flash::Profile read;
        QCOMPARE(flash::ReadProfile(profilePath, read), QString());
        StationSetup setup;
        setup.ports << flash::StationPort{portOf(d), true};
        TakeProfile(read, setup);
        StationSession s;
        QSignalSpy spy(&s, &StationSession::fileChecked);
        // preload() starts the file's check by itself, so the spy has to be there before it.
        s.preload(setup);
        QVERIFY(WaitFor([&] { return !spy.isEmpty(); }));
        // The file has no faults of its own; it would be ready but for the profile's digest.
        QCOMPARE(s.readiness(), Readiness::ProfileDigest);
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(m_fx.text, QCryptographicHash::Sha256).toHex());
        const QString text = s.status().text;
        QVERIFY2(text.startsWith(QStringLiteral("To start, choose the profile's firmware file: ")) && text.contains(sha)
                     && text.contains(p.sha256),
                 qPrintable(text));
        s.start();
        QVERIFY(!s.running());
        QVERIFY(d.hostBytes().empty());
    }

    // A locked profile: the setup is not the operator's but for the ports; its password opens it;
    // a setup changed is no longer the profile's; the setup saved with a password is locked again,
    // the password nowhere in the file.
    void aLockedProfileAndItsPassword()
    {
        devsim::Device &d = device();
        flash::Profile p;
        p.name = QStringLiteral("Pump board");
        p.file = m_file;
        p.sha256 = QString::fromLatin1(QCryptographicHash::hash(m_fx.text, QCryptographicHash::Sha256).toHex());
        p.mode = flash::ProfileMode::Count;
        p.count = 1;
        p.lock = flash::LockWith(QStringLiteral("s3cret-pw"));
        const QString profilePath = path(QStringLiteral("pump.json"));
        QCOMPARE(flash::WriteProfile(profilePath, p), QString());
        flash::Profile read;
        QCOMPARE(flash::ReadProfile(profilePath, read), QString());
        StationSetup setup;
        // The setup is taken from the profile as read back from disk and has no port yet. The port
        // is added later, under the lock.
        TakeProfile(read, setup);
        StationSession s;
        QStringList log;
        connect(&s, &StationSession::logged, &s, [&](const QString &, flash::Severity, const QString &t) { log << t; });
        QSignalSpy spy(&s, &StationSession::fileChecked);
        s.preload(setup);
        QVERIFY(WaitFor([&] { return !spy.isEmpty(); }));
        QVERIFY(s.locked());

        // Nothing of the setup changes; ports do.
        s.setFile(path(QStringLiteral("other.hex")));
        // These setters return nothing that would tell of a refusal. It shows only afterwards,
        // when the setup is compared with the profile and the operator's name is still empty.
        s.setMode(Mode::Repeat);
        s.setReport(path(QStringLiteral("r.jsonl")));
        s.setResetCommand(QStringLiteral("true"));
        s.setRepackData(16, true);
        flash::IdentitySetup id;
        id.from = flash::IdFrom::Scanner;
        s.setIdentity(id);
        s.setOperatorName(QStringLiteral("Eve"));
        QVERIFY(RunsProfile(s.setup(), read));
        QCOMPARE(s.setup().operatorName, QString());
        // saveProfile() returns the reason for a failure, so a text that is not empty means that
        // the locked setup was not saved.
        QVERIFY(!s.saveProfile(path(QStringLiteral("mine.json")), QStringLiteral("Mine"), {}).isEmpty());
        QVERIFY(s.addPort(portOf(d)));
        QCOMPARE(s.readiness(), Readiness::Ready);

        // A wrong password is said, without itself.
        QVERIFY(!s.unlock(QStringLiteral("guess")));
        QVERIFY(s.locked());
        QVERIFY2(s.status().text.startsWith(QStringLiteral("That is not the password of the profile Pump board")),
                 qPrintable(s.status().text));
        QVERIFY(s.unlock(QStringLiteral("s3cret-pw")));
        QVERIFY(!s.locked());
        // The profile can be locked again without giving the password, and the same password opens
        // it once more.
        s.lock();
        QVERIFY(s.locked());
        QVERIFY(s.unlock(QStringLiteral("s3cret-pw")));

        // Changed: the profile is left, and said so.
        s.setMode(Mode::Repeat);
        QVERIFY(!s.profile());
        QVERIFY(!s.locked());
        QVERIFY2(log.join(QLatin1Char('\n')).contains(QStringLiteral("the setup is no longer the profile Pump board's")),
                 qPrintable(log.join(QLatin1Char('\n'))));

        // Saved again with a password: locked, and the profile in use.
        const QString saved = path(QStringLiteral("pump-repeat.json"));
        QCOMPARE(s.saveProfile(saved, QStringLiteral("Pump board, repeat"), QStringLiteral("n3w-pw")), QString());
        QVERIFY(s.locked());
        QCOMPARE(s.profile()->name, QStringLiteral("Pump board, repeat"));
        flash::Profile again;
        QCOMPARE(flash::ReadProfile(saved, again), QString());
        QCOMPARE(again.mode, flash::ProfileMode::Repeat);
        // The digest is carried into the new profile, which therefore stays tied to the same
        // firmware file.
        QCOMPARE(again.sha256, read.sha256);
        QVERIFY(again.lock && flash::Unlocks(*again.lock, QStringLiteral("n3w-pw")));
        QFile f(saved);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(!bytes.contains("n3w-pw") && !bytes.contains("s3cret-pw"));
        // Both passwords that open a profile here end in "pw", so one search covers them. The log
        // has been collected since before preload(), so unlocking and saving are included.
        for (const QString &line : log)
            QVERIFY2(!line.contains(QStringLiteral("pw")), qPrintable(line));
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
            // A second cycle leaves the device ready for another unit. That "after this unit"
            // still ends with 1 updated shows that the station did not begin it.
            o.cycles = 2;
        });
        StationSession s;
        s.addPort(portOf(dev));
        checked(s, m_file);
        // In Repeat the station would go on after the first unit, so what ends it is the stop.
        s.setMode(Mode::Repeat);
        s.start();
        QCOMPARE(s.status().text, QStringLiteral("Running on 1 port."));
        // The expected sentences count one unit under way. A stop before any progress could find
        // none, and the totals would differ.
        QVERIFY(WaitFor([&] { return s.port(0).progressed(); }));
        now ? s.stopNow() : s.stopAfterUnit();
        QCOMPARE(s.state(), now ? RunState::StoppingNow : RunState::StoppingAfterUnit);
        // Read before the event loop runs again: the stopping status must be there as soon as the
        // stop is asked for, with the port still at work.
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
            // One cycle more than the two units expected, so a third unit could begin if the
            // station did not stop.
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
        // Both ports have to be in the same position at the same moment: one unit counted and so
        // recorded, the second in transfer. The slow baud rate keeps that moment long enough to be
        // met.
        QVERIFY(WaitFor([&] {
            for (int i = 0; i < 2; ++i)
                if (s.port(i).state.counts.units != 1 || s.port(i).state.phase != RunPhase::Transferring)
                    return false;
            return true;
        }));
        // On a POSIX system a file can be removed while another holds it open, so this succeeds
        // with the station running.
        QVERIFY(QFile::remove(report));
        QCOMPARE(runToEnd(s), 2);

        // Each port's unit under way was finished and not recorded, and none after it was begun.
        QCOMPARE(s.lastEnd(), StationEnd::ReportUnwritable);
        QVERIFY(s.reportFault());
        QCOMPARE(s.reportFault()->path, report);
        QStringList notRecorded;
        for (int i = 0; i < 2; ++i) {
            const SessionPort &p = s.port(i);
            // Two updated, one unrecorded: the first unit's record went into the report before it
            // was deleted, and the second was finished with nowhere to write it.
            QCOMPARE(p.state.counts.updated, 2L);
            QCOMPARE(p.unrecorded.size(), 1);
            QVERIFY(p.lastUnrecorded());
            QCOMPARE(p.state.phase, RunPhase::Finished);
            // The numbers are taken from the session, as which port got which unit is not fixed.
            // Going through the ports in order gives the order in which the status lists them.
            notRecorded << QStringLiteral("unit %1 on %2").arg(p.unrecorded.first()).arg(p.port.port);
        }
        const Status status = s.status();
        QCOMPARE(status.severity, flash::Severity::Error);
        // Both values go into one arg() call, which fills the places in a single pass, so a
        // percent sign in the path would not be taken for a place to fill.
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

// Runs the tests under a QCoreApplication: the event loop that signals and waiting need is there,
// but no display is required.
QTEST_GUILESS_MAIN(TestStationSession)
#include "test_station_session.moc"
