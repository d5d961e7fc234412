// What needs no database: the store's URL read and shown (never with its user, never taking a
// password), --since, a report line read back into the record, and the local queue of records
// the store has not taken yet (on the disk before it counts, what the store took noted, a line
// cut short by a crash set aside, one process at a time).

#include "RecordQueue.h"
#include "StoreQueries.h"
#include "StoreUrl.h"
#include "UnitRecord.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace store;

namespace {

UnitRecord Numbered(int n)
{
    UnitRecord r;
    r.uuid = QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
    r.unit = n;
    r.port = QStringLiteral("COM5");
    r.result = QStringLiteral("updated");
    r.end = QDateTime(QDate(2026, 12, 18), QTime(10, 0), Qt::UTC).addSecs(n);
    return r;
}

QList<long> Units(const QList<UnitRecord> &records)
{
    QList<long> units;
    for (const UnitRecord &r : records)
        units << r.unit;
    return units;
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestStoreLocal : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void accepted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("shown");
        QTest::newRow("user, host, port") << "postgresql://station@db1.plant:5433/line" << "station" << "db1.plant" << 5433
                                          << "line" << "postgresql://db1.plant:5433/line";
        QTest::newRow("no port") << "postgresql://station@db1/line" << "station" << "db1" << 0 << "line"
                                 << "postgresql://db1/line";
        QTest::newRow("no user") << "postgresql://db1/line" << "" << "db1" << 0 << "line" << "postgresql://db1/line";
        QTest::newRow("postgres scheme") << "postgres://u@db1/line" << "u" << "db1" << 0 << "line" << "postgresql://db1/line";
        QTest::newRow("IPv6") << "postgresql://u@[::1]:5432/line" << "u" << "::1" << 5432 << "line"
                              << "postgresql://[::1]:5432/line";
        QTest::newRow("socket folder") << "postgresql:///line?host=/run/postgresql" << "" << "/run/postgresql" << 0 << "line"
                                       << "postgresql:///line?host=/run/postgresql";
        QTest::newRow("socket folder and port") << "postgresql://u@/line?host=/tmp/s&port=5999" << "u" << "/tmp/s" << 5999
                                                << "line" << "postgresql:///line?host=/tmp/s&port=5999";
        QTest::newRow("local default") << "postgresql:///line" << "" << "" << 0 << "line" << "postgresql:///line";
        QTest::newRow("encoded user and database") << "postgresql://line%20a@db1/units%2Done" << "line a" << "db1" << 0
                                                   << "units-one" << "postgresql://db1/units-one";
    }
    void accepted()
    {
        QFETCH(QString, text);
        QString problem;
        const auto t = ParseStoreUrl(text, &problem);
        QVERIFY2(t, qPrintable(problem));
        QVERIFY(t->postgres());
        QTEST(t->user, "user");
        QTEST(t->host, "host");
        QTEST(t->port, "port");
        QTEST(t->database, "database");
        QTEST(t->shown(), "shown");
        // What is shown reads back as the same place.
        const auto again = ParseStoreUrl(t->shown(), &problem);
        QVERIFY2(again, qPrintable(problem));
        QCOMPARE(again->host, t->host);
        QCOMPARE(again->port, t->port);
        QCOMPARE(again->database, t->database);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("says");
        const QString password = QStringLiteral("a password does not go in the store's URL");
        QTest::newRow("password") << "postgresql://station:s3cret@db1/line" << password;
        QTest::newRow("empty password") << "postgresql://station:@db1/line" << password;
        QTest::newRow("password parameter") << "postgresql://station@db1/line?password=s3cret" << password;
        QTest::newRow("password, postgres scheme") << "postgres://station:s3cret@db1/line" << password;
        QTest::newRow("no database") << "postgresql://station@db1" << "names no database";
        QTest::newRow("no database, slash") << "postgresql://station@db1/" << "names no database";
        QTest::newRow("database with a slash") << "postgresql://db1/line/x" << "names no database";
        QTest::newRow("unknown parameter") << "postgresql://db1/line?options=-cx" << "\"options\" is not known here";
        QTest::newRow("sslmode") << "postgresql://db1/line?sslmode=sometimes" << "?sslmode= is one of";
        QTest::newRow("port twice") << "postgresql://db1:5432/line?port=5433" << "given once";
        QTest::newRow("host twice") << "postgresql://db1/line?host=/tmp" << "host is given twice";
        QTest::newRow("fragment") << "postgresql://db1/line#x" << "no #fragment";
        QTest::newRow("port too large") << "postgresql://db1:70000/line" << "not a URL";
        QTest::newRow("another scheme") << "mysql://station:s3cret@db1/line" << "a store is sqlite:PATH or postgresql://";
        QTest::newRow("sqlite without a path") << "sqlite:" << "sqlite: wants the database file's path";
        QTest::newRow("sqlite folder") << "sqlite:" + QDir::tempPath() << "is a folder";
    }
    void refused()
    {
        QFETCH(QString, text);
        QFETCH(QString, says);
        QString problem;
        QVERIFY(!ParseStoreUrl(text, &problem));
        QVERIFY2(problem.contains(says), qPrintable(problem));
        // Whatever was refused, the password is not repeated.
        QVERIFY2(!problem.contains(QLatin1String("s3cret")), qPrintable(problem));
        if (says.startsWith(QLatin1String("a password")))
            QVERIFY2(problem.contains(QLatin1String("PGPASSWORD")), qPrintable(problem));
    }

    void sqlite()
    {
        QString problem;
        const auto t = ParseStoreUrl(QStringLiteral("sqlite:line/units.db"), &problem);
        QVERIFY2(t, qPrintable(problem));
        QVERIFY(!t->postgres());
        QCOMPARE(t->path, QDir::current().absoluteFilePath(QStringLiteral("line/units.db")));
        QCOMPARE(t->shown(), QStringLiteral("sqlite:") + QDir::toNativeSeparators(t->path));
        QCOMPARE(t->driver(), QStringLiteral("QSQLITE"));
    }

    void since_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");  // invalid: refused
        const QDateTime now(QDate(2026, 12, 18), QTime(14, 30), Qt::UTC);
        QTest::newRow("hours back") << "8h" << now.addSecs(-8 * 3600);
        QTest::newRow("minutes back") << "30m" << now.addSecs(-30 * 60);
        QTest::newRow("days back") << "2d" << now.addDays(-2);
        QTest::newRow("UTC") << "2026-12-18T06:00Z" << QDateTime(QDate(2026, 12, 18), QTime(6, 0), Qt::UTC);
        QTest::newRow("offset") << "2026-12-18T07:00+01:00" << QDateTime(QDate(2026, 12, 18), QTime(6, 0), Qt::UTC);
        QTest::newRow("local") << "2026-12-18T06:00" << QDateTime(QDate(2026, 12, 18), QTime(6, 0), Qt::LocalTime);
        QTest::newRow("date") << "2026-12-18" << QDateTime(QDate(2026, 12, 18), QTime(0, 0), Qt::LocalTime);
        QTest::newRow("today") << "today" << QDateTime(now.toLocalTime().date(), QTime(0, 0), Qt::LocalTime);
        QTest::newRow("no unit") << "8" << QDateTime();
        QTest::newRow("a word") << "yesterday" << QDateTime();
        QTest::newRow("no such day") << "2026-02-30" << QDateTime();
        QTest::newRow("negative") << "-8h" << QDateTime();
    }
    void since()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const QDateTime now(QDate(2026, 12, 18), QTime(14, 30), Qt::UTC);
        QString problem;
        const auto got = ParseSince(text, now, &problem);
        if (!expected.isValid()) {
            QVERIFY(!got);
            QVERIFY2(problem.contains(QLatin1String("--since wants a time")), qPrintable(problem));
            return;
        }
        QVERIFY2(got, qPrintable(problem));
        QCOMPARE(got->toUTC(), expected.toUTC());
    }

    void recordReadBack()
    {
        // The queue keeps records as the report writes them and reads them back: every field
        // survives, empty texts and all.
        UnitRecord r;
        r.uuid = QStringLiteral("6f1c1a52-3c1e-4c57-9d0b-5c2b8e0c1f00");
        r.unit = 12;
        r.start = QDateTime(QDate(2026, 12, 18), QTime(9, 15, 2, 417), Qt::UTC);
        r.end = r.start.addMSecs(61234);
        r.port = QStringLiteral("COM5");
        r.device = QStringLiteral("/dev/ttyUSB3");
        r.usb = QStringLiteral("0403:6001");
        r.file = QStringLiteral("/srv/fw/\"quoted\" name.hex");
        r.sha256 = QString(64, QLatin1Char('a'));
        r.result = QStringLiteral("updated");
        r.frames = 4098;
        r.bytes = 180042;
        r.resends = 3;
        r.seconds = 58.125;
        r.message = QStringLiteral("updated\nsecond line \u00e9");
        r.unitId = QStringLiteral("1041");
        r.patch = QStringLiteral("0x1F00=2A000000");
        r.imageSha256 = QString(64, QLatin1Char('b'));
        r.station = QStringLiteral("bench-2");
        r.operatorName = QStringLiteral("kim");
        r.program = QStringLiteral("ostra-flash 1.1.0");
        const QByteArray line = RecordLine(r);
        const auto back = RecordFromLine(line.trimmed());
        QVERIFY(back);
        QCOMPARE(RecordLine(*back), line);
        QCOMPARE(back->start, r.start);
        QCOMPARE(back->serial, QString());

        QVERIFY(!RecordFromLine("{\"unit\":1,\"result\":\"updated\"}"));  // no uuid: no key in the store
        QVERIFY(!RecordFromLine("{\"unit\":1,\"uuid\":\"x\",\"res"));
        QVERIFY(!RecordFromLine("[1,2]"));
    }

    void queueKeepsWhatWaits()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("units.jsonl.store-queue"));
        {
            RecordQueue q;
            QCOMPARE(q.open(path, 3), QString());
            for (int n = 1; n <= 5; ++n)
                QCOMPARE(q.append(Numbered(n)), QString());
            QCOMPARE(q.waiting(), 5);
            QVERIFY(q.full());  // beyond its bound, still kept
            QCOMPARE(Units(q.front(2)), (QList<long>{1, 2}));
            QCOMPARE(q.taken(2), QString());
            QCOMPARE(Units(q.front(10)), (QList<long>{3, 4, 5}));
            QVERIFY(q.full());
            QCOMPARE(q.taken(1), QString());
            QVERIFY(!q.full());
            // The file holds every record and notes what the store took, for the next start.
            QVERIFY(ReadAll(path).endsWith("{\"delivered\":3}\n"));

            RecordQueue second;
            const QString refused = second.open(path, 3);
            QVERIFY2(refused.contains(QLatin1String("another station process uses the queue")), qPrintable(refused));
        }
        {
            RecordQueue q;
            QCOMPARE(q.open(path, 3), QString());
            QCOMPARE(Units(q.front(10)), (QList<long>{4, 5}));
            // Made anew with what waits, the file starts clean.
            QCOMPARE(ReadAll(path), RecordLine(Numbered(4)) + RecordLine(Numbered(5)));
            QCOMPARE(q.taken(2), QString());
            QCOMPARE(q.waiting(), 0);
            QCOMPARE(ReadAll(path), QByteArray());
            QCOMPARE(q.append(Numbered(6)), QString());
        }
        RecordQueue q;
        QCOMPARE(q.open(path, 3), QString());
        QCOMPARE(Units(q.front(10)), (QList<long>{6}));
        QCOMPARE(q.unreadable(), 0);

        UnitRecord none = Numbered(7);
        none.uuid.clear();
        QVERIFY(q.append(none).contains(QLatin1String("no UUID")));
    }

    void queueSetsCutLinesAside()
    {
        // A crash in the middle of an append leaves a line without its end; a line damaged some
        // other way is no record. Both go aside where someone can look at them, and the rest waits.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("q"));
        const QByteArray cut = RecordLine(Numbered(3)).left(40);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(RecordLine(Numbered(1)) + "{\"delivered\":1}\n" + "not a record\n" + RecordLine(Numbered(2)) + cut);
        }
        RecordQueue q;
        QCOMPARE(q.open(path, 100), QString());
        QCOMPARE(Units(q.front(10)), (QList<long>{2}));
        QCOMPARE(q.unreadable(), 2);
        QCOMPARE(ReadAll(path + QStringLiteral(".unreadable")), "not a record\n" + cut + '\n');
        QCOMPARE(ReadAll(path), RecordLine(Numbered(2)));
    }
};

QTEST_GUILESS_MAIN(TestStoreLocal)
#include "test_store_local.moc"
