// ostra-flash giving each unit an identity: IDs from a counter or a list, written into the image as it
// streams with a checksum fixed up, and the record that says which board got what; judged by the
// images the simulated devices built, the report, and the counter's file after kills at random moments.

#include "DeviceSim.h"
#include "QuickDevices.h"
#include "HexFixture.h"
#include "Profile.h"
#include "TestFiles.h"
#include "TestPrograms.h"
#include "WaitFor.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

#include <csignal>

using namespace flash;
using namespace std::chrono_literals;

namespace {

const QString Flash = QStringLiteral(OSTRA_BIN_DIR "/ostra-flash");
constexpr std::uint32_t Base = 0x08000000;
constexpr int Size = 4096;

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The report's rows; a line cut short by a kill is passed over.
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

// The numbers of a counter file's line ("lost 12 13").
QSet<QString> CounterLine(const QString &counter, const QString &key)
{
    QSet<QString> out;
    for (const QByteArray &line : ReadAll(counter).split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() > 1 && words[0] == key.toLatin1())
            for (const QByteArray &w : words.mid(1))
                out.insert(QString::fromLatin1(w));
    }
    return out;
}

} // namespace

class TestFlashIdentity : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    HexFixture m_fx;
    QString m_file;
    QuickDevices m_devices;

    devsim::Device &device(const std::function<void(devsim::Options &)> &set = {}) { return m_devices.add(set); }
    static QString portOf(const devsim::Device &d) { return QuickDevices::portOf(d); }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    ProgramEnd flash(const QStringList &args, int timeoutMs = 30000)
    {
        auto p = StartProgram(Flash, args);
        return FinishProgram(*p, timeoutMs);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_fx = MakeHex(Base, Size);
        m_file = WriteFixture(path(QStringLiteral("fw.hex")), m_fx.text);
    }
    void cleanup() { m_devices.clear(); }

    // Three ports, three boards each: every board its own number, in its image at the address asked,
    // with the image's checksum after it; the report ties each number to the image the board holds.
    void gangWithNumbersInTheImage()
    {
        constexpr int Ports = 3, Units = 3;
        QStringList ports;
        for (int i = 0; i < Ports; ++i) {
            const std::string out = path(QStringLiteral("dev%1-%n.bin").arg(i)).toStdString();
            ports << portOf(device([&](devsim::Options &o) {
                o.cycles = Units - 1;
                o.outPath = out;
            }));
        }
        const QString report = path(QStringLiteral("gang.jsonl"));
        const QString counter = path(QStringLiteral("serial.txt"));
        QFile::remove(report);
        QFile::remove(counter);
        QStringList args{"--count", QString::number(Units), "--report", report, "--id-counter", counter,
                         "--id-start", "1000", "--patch", "0x08000123,le32", "--patch", "0x08000200,dec:8",
                         "--crc", "crc32,0x08000000-0x08000FFB,0x08000FFC", "--operator", "Ana"};
        for (const QString &p : ports)
            args << "--port" << p;
        const ProgramEnd r = flash(args << m_file);
        QVERIFY2(r.code == 0, r.err.constData());

        const QList<QJsonObject> rows = Rows(report);
        QCOMPARE(rows.size(), Ports * Units);
        QSet<QString> ids;
        QMap<QString, int> unitOfPort;
        for (const QJsonObject &o : rows) {
            QCOMPARE(o["result"].toString(), QStringLiteral("updated"));
            QCOMPARE(o["operator"].toString(), QStringLiteral("Ana"));
            QVERIFY(o["program"].toString().startsWith(QStringLiteral("ostra-flash ")));
            QVERIFY(!o["station"].toString().isEmpty());
            QCOMPARE(o["uuid"].toString().size(), 36);
            const QString id = o["unit_id"].toString();
            QVERIFY2(!ids.contains(id), qPrintable(id));
            ids.insert(id);
            // The board of this row: its port's device, at the unit it was on that port.
            const int device = int(ports.indexOf(o["port"].toString()));
            const int cycle = ++unitOfPort[o["port"].toString()];
            const QByteArray image = ReadAll(path(QStringLiteral("dev%1-%2.bin").arg(device).arg(cycle)));
            QCOMPARE(image.size(), Size);
            const quint32 number = id.toUInt();
            QCOMPARE(qFromLittleEndian<quint32>(image.constData() + 0x123), number);
            QCOMPARE(image.mid(0x200, 8), QByteArray::number(number).rightJustified(8, '0'));
            QByteArray expected = m_fx.data;
            expected.replace(0x123, 4, QByteArray(image.constData() + 0x123, 4));
            expected.replace(0x200, 8, image.mid(0x200, 8));
            QCOMPARE(image.left(Size - 4), expected.left(Size - 4));  // nothing else changed but the checksum
            QCOMPARE(o["image_sha256"].toString().toLatin1(),
                     QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
            QVERIFY2(o["patch"].toString().startsWith(QStringLiteral("0x08000123=%1 0x08000200=")
                                                          .arg(QString::fromLatin1(image.mid(0x123, 4).toHex().toUpper()))),
                     qPrintable(o["patch"].toString()));
        }
        QCOMPARE(ids.size(), Ports * Units);
        QCOMPARE(CounterLine(counter, QStringLiteral("next")), QSet<QString>{QStringLiteral("1009")});
        QVERIFY(CounterLine(counter, QStringLiteral("reserved")).isEmpty());
    }

    // A list's ID recorded as updated in the report goes to no other board, unless asked for.
    void repeatedIdIsRefused_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::addRow("refused") << false;
        QTest::addRow("allowed") << true;
    }
    void repeatedIdIsRefused()
    {
        QFETCH(bool, allow);
        const QString report = path(QStringLiteral("repeat.jsonl"));
        const QString list = path(QStringLiteral("ids.txt"));
        QFile::remove(list + QStringLiteral(".used"));
        WriteFixture(list, "B-1\nB-2\nB-3\n");
        WriteFixture(report, "{\"unit\":7,\"result\":\"updated\",\"unit_id\":\"B-2\"}\n");
        devsim::Device &dev = device([](devsim::Options &o) { o.cycles = 2; });
        QStringList args{"--count", "3", "--report", report, "--id-list", list, "--port", portOf(dev), m_file};
        if (allow)
            args.prepend("--allow-repeat-id");
        const ProgramEnd r = flash(args);
        QList<QJsonObject> rows = Rows(report).mid(1);
        if (allow) {
            QVERIFY2(r.code == 0, r.err.constData());
            QCOMPARE(rows.size(), 3);
            QCOMPARE(rows[1]["unit_id"].toString(), QStringLiteral("B-2"));
            return;
        }
        QVERIFY2(r.code == 2, r.err.constData());
        QVERIFY2(r.err.contains("B-2") && r.err.contains(report.toLocal8Bit()), r.err.constData());
        // Numbered after the report's last; the refused ID went to no board.
        QVERIFY(!rows.isEmpty());
        QCOMPARE(rows[0]["unit"].toInt(), 8);
        QCOMPARE(rows[0]["unit_id"].toString(), QStringLiteral("B-1"));
        for (const QJsonObject &o : rows)
            QVERIFY(o["unit_id"].toString() != QLatin1String("B-2") || o["result"].toString() != QLatin1String("updated"));
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::addRow("a patch without an ID source") << QStringList{"--patch", "0x100,le32"} << "--id-counter";
        QTest::addRow("an unknown format") << QStringList{"--id-counter", "c.txt", "--patch", "0x100,le24"} << "le24";
        QTest::addRow("an address that is no number") << QStringList{"--id-counter", "c.txt", "--patch", "x,le32"} << "x";
        QTest::addRow("two patches on one byte")
            << QStringList{"--id-counter", "c.txt", "--patch", "0x100,le32", "--patch", "0x102,le16"} << "0x0102";
        QTest::addRow("a checksum inside its own range") << QStringList{"--crc", "crc32,0-0x200,0x100"} << "inside the range";
        QTest::addRow("an unknown checksum") << QStringList{"--crc", "md5,0-0x200,0x300"} << "md5";
        QTest::addRow("a counter and a list") << QStringList{"--id-counter", "c.txt", "--id-list", "l.txt"} << "exclude";
        QTest::addRow("a start without a counter") << QStringList{"--id-start", "5"} << "--id-counter";
        QTest::addRow("a start out of range")
            << QStringList{"--id-counter", "c.txt", "--id-start", "99999999999999999999"} << "18446744073709551615";
        QTest::addRow("a missing list") << QStringList{"--id-list", "/nonexistent/ids.txt"} << "/nonexistent/ids.txt";
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        const ProgramEnd r = flash(QStringList{"--port", "/dev/null"} + args + QStringList{m_file});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(says.toLocal8Bit()), r.err.constData());
        QVERIFY2(r.err.startsWith("ostra-flash: "), r.err.constData());
    }

    // A number that does not fit its format stops the port before any byte of it goes out.
    void numberThatDoesNotFit()
    {
        devsim::Device &dev = device();
        const QString counter = path(QStringLiteral("big.txt"));
        QFile::remove(counter);
        const ProgramEnd r = flash({"--id-counter", counter, "--id-start", "70000", "--patch", "0x08000010,le16", "--port",
                                    portOf(dev), m_file});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains("70000"), r.err.constData());
        QCOMPARE(dev.summary().frames, 0L);
        // Given back, not lost.
        QCOMPARE(CounterLine(counter, QStringLiteral("free")), QSet<QString>{QStringLiteral("70000")});
    }

    // A profile holds the station's setup; the records name it.
    void profileRunsTheStation()
    {
        const QByteArray sha = QCryptographicHash::hash(m_fx.text, QCryptographicHash::Sha256).toHex();
        const QString profile = WriteFixture(path(QStringLiteral("board.json")),
                                             "{\"profile\": \"Board X rev 3\", \"version\": 1,\n"
                                             " \"firmware\": {\"file\": \"fw.hex\", \"sha256\": \"" + sha + "\"},\n"
                                             " \"mode\": \"count\", \"count\": 2, \"report\": \"profiled.jsonl\",\n"
                                             " \"ids\": {\"from\": \"counter\", \"file\": \"profiled.txt\", \"start\": 500},\n"
                                             " \"patch\": [\"0x08000100,be32\"]}\n");
        QFile::remove(path(QStringLiteral("profiled.jsonl")));
        QFile::remove(path(QStringLiteral("profiled.txt")));
        devsim::Device &dev = device([](devsim::Options &o) { o.cycles = 1; });
        const ProgramEnd r = flash({"--profile", profile, "--port", portOf(dev)});
        QVERIFY2(r.code == 0, r.err.constData());
        const QList<QJsonObject> rows = Rows(path(QStringLiteral("profiled.jsonl")));
        QCOMPARE(rows.size(), 2);
        const QByteArray profileSha = QCryptographicHash::hash(ReadAll(profile), QCryptographicHash::Sha256).toHex();
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(rows[i]["profile"].toString(), QStringLiteral("Board X rev 3"));
            QCOMPARE(rows[i]["profile_sha256"].toString().toLatin1(), profileSha);
            QCOMPARE(rows[i]["unit_id"].toString(), QString::number(500 + i));
        }
    }

    void profileAndOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("says");
        QTest::addRow("the file's digest differs") << QStringList{} << 2 << "expects 00000000";
        QTest::addRow("another firmware file") << QStringList{"other.hex"} << 2 << "the firmware file says otherwise";
        QTest::addRow("another mode") << QStringList{"--count", "5"} << 2 << "--repeat or --count says otherwise";
        QTest::addRow("another report") << QStringList{"--report", "elsewhere.jsonl"} << 2 << "--report says otherwise";
        QTest::addRow("an ID option") << QStringList{"--id-counter", "c.txt"} << 2 << "the ID options say";
    }
    void profileAndOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exit);
        QFETCH(QString, says);
        const QString profile = WriteFixture(path(QStringLiteral("strict.json")),
                                             "{\"profile\": \"Strict\", \"version\": 1, \"mode\": \"count\", \"count\": 1,\n"
                                             " \"firmware\": {\"file\": \"fw.hex\", \"sha256\": \"" + QByteArray(64, '0') + "\"},\n"
                                             " \"report\": \"strict.jsonl\"}\n");
        devsim::Device &dev = device();
        const ProgramEnd r = flash(QStringList{"--profile", profile, "--port", portOf(dev)} + args);
        QCOMPARE(r.code, exit);
        QVERIFY2(r.err.contains(says.toLocal8Bit()), r.err.constData());
        QCOMPARE(dev.summary().frames, 0L);
    }

    // The lock keeps a salted, slow hash, never the password.
    void profileLock()
    {
        Profile p;
        p.name = QStringLiteral("Locked");
        p.file = m_file;
        p.lock = LockWith(QStringLiteral("s3cret-Passw0rd"));
        const QString file = path(QStringLiteral("locked.json"));
        QCOMPARE(WriteProfile(file, p), QString());
        const QByteArray text = ReadAll(file);
        QVERIFY(!text.contains("s3cret"));
        Profile back;
        QCOMPARE(ReadProfile(file, back), QString());
        QVERIFY(back.lock);
        QVERIFY(Unlocks(*back.lock, QStringLiteral("s3cret-Passw0rd")));
        QVERIFY(!Unlocks(*back.lock, QStringLiteral("s3cret-passw0rd")));
        QVERIFY(!Unlocks(*back.lock, QString()));
        // The same password locks anew with another salt.
        QVERIFY(LockWith(QStringLiteral("s3cret-Passw0rd")).hash != back.lock->hash);
    }

    // Killed at random moments in the middle of a gang, and started again: no two updated boards share
    // a number, and every number lost with a killed process is said by a later start.
    void numbersSurviveKills()
    {
        QStringList ports;
        for (int i = 0; i < 2; ++i)
            ports << portOf(device([](devsim::Options &o) { o.cycles = 1000; }));
        const QString report = path(QStringLiteral("killed.jsonl"));
        const QString counter = path(QStringLiteral("killed.txt"));
        QFile::remove(report);
        QFile::remove(counter);
        QStringList args{"--repeat", "--report", report, "--id-counter", counter, "--patch", "0x08000040,be32"};
        for (const QString &p : ports)
            args << "--port" << p;
        args << m_file;
        QRandomGenerator random(20261218);
        QByteArray said;
        for (int kill = 0; kill < 12; ++kill) {
            auto p = StartProgram(Flash, args);
            QTest::qWait(100 + int(random.bounded(700)));
            ::kill(pid_t(p->processId()), SIGKILL);
            QVERIFY(p->waitForFinished(10000));
            said += p->readAllStandardError();
        }
        // Once more to its end: two boards a port.
        QStringList last = args;
        last.replace(0, QStringLiteral("--count=2"));
        const ProgramEnd r = flash(last);
        QVERIFY2(r.code == 0, r.err.constData());
        said += r.err;

        QSet<QString> updated;
        for (const QJsonObject &o : Rows(report)) {
            if (o["result"].toString() != QLatin1String("updated"))
                continue;
            const QString id = o["unit_id"].toString();
            QVERIFY2(!updated.contains(id), qPrintable(id));
            updated.insert(id);
        }
        QVERIFY(updated.size() >= 4);
        const QSet<QString> lost = CounterLine(counter, QStringLiteral("lost"));
        QVERIFY(!lost.intersects(updated));
        // Every lost number was said by a start after the kill that lost it.
        QSet<QString> told;
        static const QRegularExpression line(QStringLiteral("never given again: ([0-9 ]+)"));
        for (auto m = line.globalMatch(QString::fromLocal8Bit(said)); m.hasNext();)
            for (const QString &n : m.next().captured(1).split(u' ', Qt::SkipEmptyParts))
                told.insert(n);
        qInfo("%lld boards updated, %lld numbers lost with the killed processes", qint64(updated.size()), qint64(lost.size()));
        QVERIFY2(lost.isEmpty() || told.contains(lost), qPrintable(QStringList(lost.values()).join(u' ')));
        QVERIFY(CounterLine(counter, QStringLiteral("reserved")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFlashIdentity)
#include "test_flash_identity.moc"
