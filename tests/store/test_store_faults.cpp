// The store when things go wrong, against the real servers: a store down at the start, a wrong
// password, a user without rights, a server stopped mid-run and started again, connections the
// server ends, an SQLite file read-only, moved away or deleted, a full disk under SQLite, and a
// station killed in the middle of a unit. Every record reaches the store once, none is lost or
// doubled; no ID is given twice; what failed is said with the driver's code, never a password.

#include "StoreKit.h"

#include "NetKit.h"
#include "RecordSink.h"
#include "StoreIds.h"
#include "StoreSchema.h"
#include "TestPrograms.h"
#include "WaitFor.h"

#include <QFile>
#include <QProcess>
#include <QSet>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>

using namespace store;

namespace {

const QString Station = QStringLiteral("bench-1");
const QString Program = QStringLiteral("ostra-flash 1.1.0");
// Set in a run of one test function again in a namespace of its own: the file it works on.
const char *const ChildFile = "OSTRA_STORE_TEST_FILE";

std::optional<StoreTarget> Target(const QString &url)
{
    QString problem;
    auto t = ParseStoreUrl(url, &problem);
    if (!t)
        qWarning("%s", qPrintable(problem));
    return t;
}

// Reserves until the store gives one (it may be away a moment longer): the reservation, or the
// last Wait.
Reservation ReserveWhenBack(StoreIds &ids, const QString &unit, int timeoutMs = 30000)
{
    Reservation r;
    WaitUntil(
        [&] {
            r = ids.reserve(QStringLiteral("COM5"), unit);
            return r.kind != Reservation::Kind::Wait;
        },
        timeoutMs);
    return r;
}

} // namespace

class TestStoreFaults : public QObject {
    Q_OBJECT

    StoreKit kit;
    RecordSink::Options quickSink;
    StoreIds::Options quickIds;

    // The unit rows of a store, as "unit|uuid", and whether each uuid is there once.
    void checkOnce(const StoreTarget &t, const QList<UnitRecord> &sent)
    {
        const QStringList rows = kit.rows(t, QStringLiteral("SELECT uuid FROM units"));
        QSet<QString> want;
        for (const UnitRecord &r : sent)
            want << r.uuid;
        QCOMPARE(rows.size(), sent.size());
        QCOMPARE(QSet<QString>(rows.begin(), rows.end()), want);
    }

private Q_SLOTS:
    void initTestCase()
    {
        quickSink.firstRetry = std::chrono::milliseconds(50);
        quickSink.lastRetry = std::chrono::milliseconds(300);
        quickIds.firstRetry = std::chrono::milliseconds(50);
        quickIds.lastRetry = std::chrono::milliseconds(300);
        quickIds.heartbeat = std::chrono::milliseconds(200);
        quickIds.createFirst = 1;
    }

    void downAtStart_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("says");
        const quint16 port = FreePort();
        QTest::newRow("postgresql, nothing listens")
            << QStringLiteral("postgresql://station@127.0.0.1:%1/line").arg(port)
            << QStringList{QStringLiteral("opening the store postgresql://127.0.0.1:%1/line: ").arg(port),
                           QStringLiteral("Connection refused"), QStringLiteral("check that the server runs"),
                           QStringLiteral("PGPASSWORD")};
        QTest::newRow("postgresql, no such socket folder")
            << QStringLiteral("postgresql:///line?host=/nonexistent/socket")
            << QStringList{QStringLiteral("opening the store postgresql:///line?host=/nonexistent/socket: "),
                           QStringLiteral("No such file or directory")};
        QTest::newRow("sqlite, no such folder")
            << QStringLiteral("sqlite:") + kit.path(QStringLiteral("no-such-folder/line.db"))
            << QStringList{QStringLiteral("(SQLite code 14)"), QStringLiteral("the file's folder is missing")};
    }
    void downAtStart()
    {
        QFETCH(QString, url);
        QFETCH(QStringList, says);
        const auto t = Target(url);
        QVERIFY(t);
        const auto f = CheckStore(*t, Station, Program);
        QVERIFY(f);
        const QString m = f->message();
        for (const QString &s : says)
            QVERIFY2(m.contains(s), qPrintable(m));
        QVERIFY2(!m.contains(QLatin1String("station@")), qPrintable(m));  // the URL as shown, without its user
    }

    void password()
    {
        REQUIRE_SERVER(kit);
        PgServer &pg = kit.server();
        QCOMPARE(pg.createUser(QStringLiteral("clerk"), QStringLiteral("the-right-one")), QString());
        STORE_TARGET(t, kit, QStringLiteral("postgresql"), QStringLiteral("clerk"), QStringLiteral("clerk"));
        const auto clerk = Target(pg.url(QStringLiteral("clerk"), t.database));
        QCOMPARE(Said(CheckStore(*clerk, Station, Program)), QString());  // the password from the password file

        // PGPASSWORD comes before the file, as in PostgreSQL's own tools.
        qputenv("PGPASSWORD", "not-the-password");
        const auto wrong = CheckStore(*clerk, Station, Program);
        qunsetenv("PGPASSWORD");
        QVERIFY(wrong);
        QVERIFY2(wrong->message().contains(QLatin1String("password authentication failed for user \"clerk\"")),
                 qPrintable(wrong->message()));
        QVERIFY2(!wrong->message().contains(QLatin1String("not-the-password")), qPrintable(wrong->message()));

        // None at all: the advice says where it goes.
        const QByteArray passFile = qgetenv("PGPASSFILE");
        qputenv("PGPASSFILE", QFile::encodeName(kit.path(QStringLiteral("no-such-pgpass"))));
        const auto none = CheckStore(*clerk, Station, Program);
        qputenv("PGPASSFILE", passFile);
        QVERIFY(none);
        QVERIFY2(none->message().contains(QLatin1String("no password supplied"))
                     && none->message().contains(QLatin1String("PGPASSWORD or ~/.pgpass")),
                 qPrintable(none->message()));
    }

    void rights()
    {
        // A database that its owner set up: the stations' user may read and write the tables, one
        // without a grant may not, and none may make the tables in someone else's database.
        STORE_TARGET(t, kit, QStringLiteral("postgresql"));
        PgServer &pg = kit.server();
        QCOMPARE(pg.createUser(QStringLiteral("visitor"), QStringLiteral("v-password")), QString());
        QCOMPARE(pg.createUser(QStringLiteral("station"), QStringLiteral("s-password")), QString());
        const auto visitor = Target(pg.url(QStringLiteral("visitor"), t.database));
        const auto station = Target(pg.url(QStringLiteral("station"), t.database));

        const auto noTables = CheckStore(*visitor, Station, Program);
        QVERIFY(noTables);
        QCOMPARE(noTables->message(),
                 QStringLiteral("making the store's tables in %1: ERROR: permission denied for schema public (SQLSTATE "
                                "42501); the user lacks a right on the store's tables: the database's owner grants it "
                                "(see README, the store's users)")
                     .arg(visitor->shown()));

        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());  // the owner makes them
        const auto noGrant = CheckStore(*visitor, Station, Program);
        QVERIFY(noGrant);
        QVERIFY2(noGrant->message().contains(QLatin1String("permission denied for table"))
                     && noGrant->message().contains(QLatin1String("(SQLSTATE 42501)")),
                 qPrintable(noGrant->message()));

        // The grants README gives.
        QCOMPARE(kit.run(t, {QStringLiteral("GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO station"),
                              QStringLiteral("GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO station")}),
                 QString());
        QCOMPARE(Said(CheckStore(*station, Station, Program)), QString());
        QString why;
        auto ids = StoreIds::open(*station, QStringLiteral("serial"), Station, Program, &why, quickIds);
        QVERIFY2(ids, qPrintable(why));
        const Reservation r = ids->reserve(QStringLiteral("COM5"), QStringLiteral("u1"));
        QCOMPARE(r.value, QStringLiteral("1"));
        QCOMPARE(ids->commit(r.value, QStringLiteral("u1")), QString());
        RecordSink sink(*station, Station, Program, quickSink);
        QCOMPARE(sink.open(kit.path(QStringLiteral("rights-queue"))), QString());
        const UnitRecord record = Record(1, Station, QStringLiteral("COM5"), QStringLiteral("updated"), r.value);
        QCOMPARE(sink.deliver(record), QString());
        QVERIFY(sink.drain(std::chrono::seconds(20)));
        checkOnce(t, {record});
    }

    void serverStoppedAndStartedAgain()
    {
        STORE_TARGET(t, kit, QStringLiteral("postgresql"));
        PgServer &pg = kit.server();
        if (!pg.controllable())
            QSKIP("the server is the wrapper's: it cannot be stopped from here");
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        QString why;
        auto ids = StoreIds::open(t, QStringLiteral("serial"), Station, Program, &why, quickIds);
        QVERIFY2(ids, qPrintable(why));
        RecordSink sink(t, Station, Program, quickSink);
        QCOMPARE(sink.open(kit.path(QStringLiteral("stopped-queue"))), QString());

        QList<UnitRecord> sent;
        for (int n = 1; n <= 10; ++n) {
            sent << Record(n);
            QCOMPARE(sink.deliver(sent.last()), QString());
        }
        QVERIFY(sink.drain(std::chrono::seconds(20)));
        const Reservation before = ids->reserve(QStringLiteral("COM5"), QStringLiteral("before"));
        QCOMPARE(before.value, QStringLiteral("1"));

        QCOMPARE(pg.stop(), QString());
        // The units go on: their records wait in the queue, said in the state.
        for (int n = 11; n <= 20; ++n) {
            sent << Record(n);
            QCOMPARE(sink.deliver(sent.last()), QString());
        }
        QVERIFY(WaitUntil([&] { return sink.state().tried && !sink.state().reachable; }));
        const SinkState away = sink.state();
        QCOMPARE(away.waiting, 10);
        QVERIFY2(away.text().startsWith(QLatin1String("store: 10 records wait; away since ")), qPrintable(away.text()));
        QVERIFY2(away.why.contains(t.shown()), qPrintable(away.why));
        // With IDs from the store, no unit starts: the port is told why, and waits.
        const Reservation waiting = ids->reserve(QStringLiteral("COM5"), QStringLiteral("during"));
        QCOMPARE(int(waiting.kind), int(Reservation::Kind::Wait));
        QVERIFY2(waiting.why.startsWith(QStringLiteral("the store %1 is away: ").arg(t.shown())), qPrintable(waiting.why));
        // The source learns it from this reservation (the connection lost) or has learnt it already
        // from its own watch (refused, on a slow machine): either way said once.
        QCOMPARE(waiting.why.count(QLatin1String("check that the server runs"))
                     + waiting.why.count(QLatin1String("the connection to the server was lost")),
                 1);
        // A unit that ended meanwhile: its commit is kept for when the store is back.
        const QString deferred = ids->commit(before.value, QStringLiteral("before"));
        QVERIFY2(deferred.contains(QLatin1String("committed once the store is back")), qPrintable(deferred));
        QCOMPARE(ids->deferred(), 1);

        QCOMPARE(pg.startAgain(), QString());
        QVERIFY(sink.drain(std::chrono::seconds(30)));
        QVERIFY(sink.state().reachable);
        const Reservation after = ReserveWhenBack(*ids, QStringLiteral("after"));
        QCOMPARE(int(after.kind), int(Reservation::Kind::Given));
        QCOMPARE(after.value, QStringLiteral("2"));
        QVERIFY(WaitUntil([&] { return ids->deferred() == 0; }));
        checkOnce(t, sent);
        QCOMPARE(kit.rows(t, QStringLiteral("SELECT value, state, unit_uuid FROM ids ORDER BY number")),
                 (QStringList{"1|committed|before", "2|reserved|after"}));
    }

    void connectionsEndedByTheServer()
    {
        STORE_TARGET(t, kit, QStringLiteral("postgresql"));
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        QString why;
        auto ids = StoreIds::open(t, QStringLiteral("serial"), Station, Program, &why, quickIds);
        QVERIFY2(ids, qPrintable(why));
        RecordSink sink(t, Station, Program, quickSink);
        QCOMPARE(sink.open(kit.path(QStringLiteral("ended-queue"))), QString());
        QList<UnitRecord> sent;
        QStringList given;
        for (int round = 0; round < 3; ++round) {
            for (int n = 0; n < 5; ++n) {
                sent << Record(int(sent.size()) + 1);
                QCOMPARE(sink.deliver(sent.last()), QString());
            }
            QVERIFY(sink.drain(std::chrono::seconds(20)));
            const Reservation r = ReserveWhenBack(*ids, QStringLiteral("unit-%1").arg(round));
            QVERIFY2(r.kind == Reservation::Kind::Given, qPrintable(r.why));
            given << r.value;
            // The server ends every connection of ours, as an administrator or a fail-over does.
            const QStringList ended = kit.rows(t, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                                                 "WHERE application_name LIKE 'ostra-%'"));
            QCOMPARE(ended, (QStringList{"true", "true"}));
        }
        QVERIFY(sink.drain(std::chrono::seconds(20)));
        checkOnce(t, sent);
        given << ReserveWhenBack(*ids, QStringLiteral("unit-3")).value;
        QCOMPARE(given, (QStringList{"1", "2", "3", "4"}));
        // The session's lock came back with the connection: a station starting now finds this one
        // alive and its reservations its own. (One that starts in the moment between a connection
        // ended and its return takes them for lost: said wrongly, but never given again, and
        // committed all the same.)
        auto other = StoreIds::open(t, QStringLiteral("serial"), QStringLiteral("bench-2"), Program, &why, quickIds);
        QVERIFY2(other, qPrintable(why));
        QCOMPARE(other->lostAtOpen(), QStringList());
        QCOMPARE(kit.value(t, QStringLiteral("SELECT count(*) FROM ids WHERE state = 'reserved'")), QStringLiteral("4"));
    }

    void killedInTheMiddleOfAUnit_data() { StoreKit::addBackends(); }
    void killedInTheMiddleOfAUnit()
    {
        // kill -9 of a station that reserved an ID for a unit: the ID may be in a device now. The
        // next station to open the source says it lost, and it is never given again.
        QFETCH(QString, backend);
        STORE_TARGET(t, kit, backend);
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        QString why;
        StoreIds::Options options;
        options.createFirst = 500;
        QVERIFY2(StoreIds::open(t, QStringLiteral("serial"), Station, Program, &why, options), qPrintable(why));

        QProcess probe;
        probe.start(QStringLiteral(OSTRA_STORE_PROBE),
                    {t.postgres() ? kit.server().url(QStringLiteral("ostra_admin"), t.database) : QStringLiteral("sqlite:") + t.path,
                     QStringLiteral("serial"), QStringLiteral("COM9"), QStringLiteral("unit-killed")});
        QVERIFY(probe.waitForStarted());
        QByteArray out;
        QVERIFY(WaitUntil([&] {
            probe.waitForReadyRead(100);
            out += probe.readAllStandardOutput();
            return out.contains("reserved ") && out.endsWith('\n');
        }));
        QVERIFY2(out.contains("reserved 500\n"), out.constData());
        const QByteArray session = out.split('\n').value(0).mid(8);
        probe.kill();  // SIGKILL
        QVERIFY(probe.waitForFinished());
        if (t.postgres())
            // Its backend ends when the server reads the closed socket; its lock goes with it.
            QVERIFY(WaitUntil([&] {
                return kit.value(t, QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = %1")
                                        .arg(QString::fromLatin1(session)))
                    == QLatin1String("0");
            }));
        QCOMPARE(kit.value(t, QStringLiteral("SELECT state FROM ids WHERE value = '500'")), QStringLiteral("reserved"));

        auto ids = StoreIds::open(t, QStringLiteral("serial"), Station, Program, &why, quickIds);
        QVERIFY2(ids, qPrintable(why));
        QCOMPARE(ids->lostAtOpen().size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^serial 500: reserved by probe-station on COM9 at 20\\d\\d-\\d\\d-\\d\\dT[0-9:.]+Z, lost$"))
                     .match(ids->lostAtOpen().first())
                     .hasMatch(),
                 qPrintable(ids->lostAtOpen().first()));
        QCOMPARE(ids->reserve(QStringLiteral("COM5"), QStringLiteral("next")).value, QStringLiteral("501"));
        QCOMPARE(kit.value(t, QStringLiteral("SELECT state FROM ids WHERE value = '500'")), QStringLiteral("lost"));
        QCOMPARE(kit.value(t, QStringLiteral("SELECT lost FROM sessions WHERE id = %1").arg(QString::fromLatin1(session))),
                 QStringLiteral("1"));
        if (!t.postgres())
            QVERIFY(!QFile::exists(t.path + QStringLiteral(".sessions/%1.lock").arg(QString::fromLatin1(session))));
        // Said once: the next station finds nothing more.
        auto later = StoreIds::open(t, QStringLiteral("serial"), QStringLiteral("bench-2"), Program, &why, quickIds);
        QVERIFY2(later, qPrintable(why));
        QCOMPARE(later->lostAtOpen(), QStringList());
    }

    void sqliteFileMovedAwayAndBack()
    {
        STORE_TARGET(t, kit, QStringLiteral("sqlite"));
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        QString why;
        auto ids = StoreIds::open(t, QStringLiteral("serial"), Station, Program, &why, quickIds);
        QVERIFY2(ids, qPrintable(why));
        RecordSink sink(t, Station, Program, quickSink);
        QCOMPARE(sink.open(kit.path(QStringLiteral("moved-queue"))), QString());
        QList<UnitRecord> sent{Record(1)};
        QCOMPARE(sink.deliver(sent.last()), QString());
        QVERIFY(sink.drain(std::chrono::seconds(20)));

        const QString aside = t.path + QStringLiteral(".aside");
        QVERIFY(QFile::rename(t.path, aside));
        sent << Record(2) << Record(3);
        QCOMPARE(sink.deliver(sent[1]), QString());
        QCOMPARE(sink.deliver(sent[2]), QString());
        QVERIFY(WaitUntil([&] { return sink.state().tried && !sink.state().reachable; }));
        QVERIFY2(sink.state().why.contains(QLatin1String("was deleted or replaced while in use"))
                     || sink.state().why.contains(QLatin1String("is not made anew, for its IDs would be given again")),
                 qPrintable(sink.state().why));
        const Reservation waiting = ids->reserve(QStringLiteral("COM5"), QStringLiteral("u"));
        QCOMPARE(int(waiting.kind), int(Reservation::Kind::Wait));
        QVERIFY(!QFile::exists(t.path));  // no new, empty store in its place

        QVERIFY(QFile::rename(aside, t.path));
        QVERIFY(sink.drain(std::chrono::seconds(20)));
        QCOMPARE(ReserveWhenBack(*ids, QStringLiteral("u")).value, QStringLiteral("1"));
        checkOnce(t, sent);
    }

    void sqliteFileDeleted()
    {
        // Deleted for good: a station that starts again makes a new file, but takes no IDs from it,
        // for its counter is gone with the old one and would start again at the first number.
        STORE_TARGET(t, kit, QStringLiteral("sqlite"));
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        QString why;
        QVERIFY2(StoreIds::open(t, QStringLiteral("serial"), Station, Program, &why, quickIds), qPrintable(why));
        RecordSink sink(t, Station, Program, quickSink);
        QCOMPARE(sink.open(kit.path(QStringLiteral("deleted-queue"))), QString());
        QVERIFY(QFile::remove(t.path));
        QCOMPARE(sink.deliver(Record(1)), QString());
        QVERIFY(WaitUntil([&] { return sink.state().tried && !sink.state().reachable; }));
        QCOMPARE(sink.state().waiting, 1);
        QVERIFY(!QFile::exists(t.path));

        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        QVERIFY(!StoreIds::open(t, QStringLiteral("serial"), Station, Program, &why));
        QVERIFY2(why.contains(QLatin1String("has no counter \"serial\"")), qPrintable(why));
    }

    void sqliteReadOnly()
    {
        const QString file = qEnvironmentVariable(ChildFile);
        if (file.isEmpty()) {
            STORE_TARGET(t, kit, QStringLiteral("sqlite"));
            QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
            QVERIFY(::chmod(QFile::encodeName(t.path).constData(), 0444) == 0);
            if (Privileged()) {
                // Root writes whatever the mode says: as a user without that power, in a namespace.
                qputenv(ChildFile, QFile::encodeName(t.path));
                bool refused = false;
                const QString failed = RunUnprivileged(QStringLiteral("sqliteReadOnly"), &refused);
                qunsetenv(ChildFile);
                if (refused)
                    QSKIP(qPrintable(QStringLiteral("root writes a read-only file, and no user namespace is allowed here: ") + failed));
                QVERIFY2(failed.isEmpty(), qPrintable(failed));
                return;
            }
        }
        const auto t = Target(QStringLiteral("sqlite:") + (file.isEmpty() ? kit.path(QStringLiteral("line-1.db")) : file));
        const auto f = CheckStore(*t, Station, Program);
        QVERIFY(f);
        QVERIFY2(f->message().contains(QLatin1String("(SQLite code 8); this user cannot write the file")),
                 qPrintable(f->message()));
    }

    void sqliteFullDisk()
    {
        if (qEnvironmentVariableIsEmpty(ChildFile)) {
            if (!Privileged())
                QSKIP("a full disk of its own needs a mount namespace (root)");
            qputenv(ChildFile, "full");
            bool refused = false;
            const QString failed = RunAgainInNamespace({QStringLiteral("-m")}, QStringLiteral("sqliteFullDisk"),
                                                       QProcessEnvironment::systemEnvironment(), &refused);
            qunsetenv(ChildFile);
            if (refused)
                QSKIP(qPrintable(QStringLiteral("no mount namespace is allowed here: ") + failed));
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            return;
        }
        // In a mount namespace of its own: a small disk for the store; the queue stays on /tmp.
        const QString disk = kit.path(QStringLiteral("disk"));
        QVERIFY(QDir().mkpath(disk));
        QVERIFY2(::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=320k") == 0, strerror(errno));
        struct Unmount {
            QByteArray at;
            ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
        } unmount{QFile::encodeName(disk)};
        const auto t = Target(QStringLiteral("sqlite:") + disk + QStringLiteral("/line.db"));
        QCOMPARE(Said(CheckStore(*t, Station, Program)), QString());
        RecordSink sink(*t, Station, Program, quickSink);
        QCOMPARE(sink.open(kit.path(QStringLiteral("full-queue"))), QString());
        QList<UnitRecord> sent;
        for (int n = 1; n <= 60; ++n) {
            sent << Record(n);
            sent.last().message = QString(8000, QLatin1Char('x'));
            QCOMPARE(sink.deliver(sent.last()), QString());
        }
        QVERIFY(WaitUntil([&] { return sink.state().tried && !sink.state().reachable; }, 20000));
        const SinkState full = sink.state();
        QVERIFY2(full.why.contains(QLatin1String("(SQLite code 13); the disk is full: make room on it")), qPrintable(full.why));
        QVERIFY(full.waiting > 0);
        // Room made: every record goes in, none twice.
        QVERIFY2(::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", MS_REMOUNT, "size=8m") == 0, strerror(errno));
        QVERIFY(sink.drain(std::chrono::seconds(30)));
        QCOMPARE(kit.value(*t, QStringLiteral("SELECT count(DISTINCT uuid) FROM units")), QStringLiteral("60"));
        QCOMPARE(kit.value(*t, QStringLiteral("SELECT count(*) FROM units")), QStringLiteral("60"));
    }
};

QTEST_GUILESS_MAIN(TestStoreFaults)
#include "test_store_faults.moc"
