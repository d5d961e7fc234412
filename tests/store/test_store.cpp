// The line's store against real databases, a data row each: an SQLite file, and a database of
// the tests' own PostgreSQL server. Its tables made once and kept (a newer store refused), every
// record delivered with every field and a record delivered twice kept once, IDs given in order
// across stations and threads with freed ones first and a value taken by hand skipped, the
// reservations of a session that ends, and the history and yield read back.

#include "StoreKit.h"

#include "RecordSink.h"
#include "StoreIds.h"
#include "StoreQueries.h"
#include "StoreSchema.h"

#include <QFile>
#include <QSet>
#include <QtTest>

#include <thread>

using namespace store;

namespace {

const QString Station = QStringLiteral("bench-1");
const QString Program = QStringLiteral("ostra-flash 1.1.0");

// A time column as text, "2026-12-18T10:01:00.000Z", in either database.
QString TimeText(const StoreTarget &t, const QString &column)
{
    // PostgreSQL's time is turned to UTC first, as the text would otherwise follow the session's
    // time zone. SQLite's column is read as it stands, so a comparison also fixes the text form
    // kept there.
    return t.postgres() ? QStringLiteral("to_char(%1 AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')").arg(column)
                        : column;
}

QString Nullable(const QString &s)
{
    // An empty field is expected as an SQL null, which StoreKit::rows() prints as "NULL". Port,
    // result and message do not pass through here: they are expected as they are, even when empty.
    return s.isEmpty() ? QStringLiteral("NULL") : s;
}

// The row a record should be, from its fields, in the order of the units table.
QString ExpectedRow(const UnitRecord &r)
{
    // The order must match AllColumns() value for value, as the two meet only as joined text. A
    // field added to the record has to be added in both.
    return QStringList{r.uuid,
                       QString::number(r.unit),
                       r.start.toString(Qt::ISODateWithMs),
                       r.end.toString(Qt::ISODateWithMs),
                       r.port,
                       Nullable(r.device),
                       Nullable(r.usb),
                       Nullable(r.serial),
                       Nullable(r.file),
                       Nullable(r.sha256),
                       r.result,
                       QString::number(r.exit),
                       QString::number(r.frames),
                       QString::number(r.bytes),
                       QString::number(r.resends),
                       QString::number(r.seconds),
                       r.message,
                       Nullable(r.unitId),
                       Nullable(r.patch),
                       Nullable(r.imageSha256),
                       Nullable(r.station),
                       Nullable(r.operatorName),
                       Nullable(r.program),
                       Nullable(r.profile),
                       Nullable(r.profileSha256)}
        .join(QLatin1Char('|'));
}

QString AllColumns(const StoreTarget &t)
{
    // "end" is quoted because END is a reserved word in SQL. The table's delivered column is left
    // out: no field of the record says what it should hold.
    return QStringLiteral("uuid, unit, %1, %2, port, device, usb, serial, file, sha256, result, exit, frames, bytes, "
                          "resends, seconds, message, unit_id, patch, image_sha256, station, \"operator\", program, profile, "
                          "profile_sha256")
        .arg(TimeText(t, QStringLiteral("start")), TimeText(t, QStringLiteral("\"end\"")));
}

bool Drained(RecordSink &sink)
{
    // To be called between deliver() and a look at the units table, since a record reaches the
    // database by way of the sink's queue.
    return sink.drain(std::chrono::seconds(30));
}

} // namespace

// Qt Test runs each test once for each row of its _data function, so each one here runs for SQLite
// and then for PostgreSQL. The kit lives as long as the object: its server and its directory are
// shared by all the tests, while every run takes a store of its own from fresh() and so does not
// depend on what ran before.
class TestStore : public QObject {
    Q_OBJECT

    StoreKit kit;
    RecordSink::Options quick;

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once, before the first test. Short pauses keep a retry well inside the 30 seconds
        // that Drained() allows.
        quick.firstRetry = std::chrono::milliseconds(50);
        quick.lastRetry = std::chrono::milliseconds(200);
    }

    void tablesMadeOnceAndKept_data() { StoreKit::addBackends(); }
    void tablesMadeOnceAndKept()
    {
        QFETCH(QString, backend);
        // This has to stand in the test function itself: QSKIP and QFAIL inside the macro leave by
        // returning from the function they are in.
        STORE_TARGET(t, kit, backend);
        // The first call finds a new store and makes the tables; the next two have to accept them
        // as they are. The third names bench-1 again with another program.
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        QCOMPARE(Said(CheckStore(t, QStringLiteral("bench-2"), Program)), QString());
        QCOMPARE(Said(CheckStore(t, Station, QStringLiteral("ostra-station 1.1.0"))), QString());
        // One row after three calls: the version is written when the tables are made, not at each
        // check.
        QCOMPARE(kit.rows(t, QStringLiteral("SELECT version FROM ostra_schema")), QStringList{QStringLiteral("1")});
        // One row for each station name, with the program seen last: bench-1 now shows
        // ostra-station, not the ostra-flash of its first call.
        QCOMPARE(kit.rows(t, QStringLiteral("SELECT name, program FROM stations ORDER BY name")),
                 (QStringList{QStringLiteral("bench-1|ostra-station 1.1.0"), QStringLiteral("bench-2|ostra-flash 1.1.0")}));
        // A column for every field of the report line, named as the field is.
        const QStringList columns =
            kit.rows(t, t.postgres() ? QStringLiteral("SELECT column_name FROM information_schema.columns WHERE table_name = "
                                                      "'units' ORDER BY ordinal_position")
                                     : QStringLiteral("SELECT name FROM pragma_table_info('units') ORDER BY cid"));
        QStringList fields;
        // UnitColumns() quotes names where SQL needs it, while the catalogue lists them bare. The
        // loop takes a copy because remove() changes the string in place.
        for (QString c : UnitColumns())
            fields << c.remove(QLatin1Char('"'));
        // Compared as lists, so the order of the columns counts too, with delivered last.
        QCOMPARE(columns, fields + QStringList{QStringLiteral("delivered")});
        const QStringList keys = QJsonDocument::fromJson(RecordLine(Record(1))).object().keys();
        // Compared as sets, because a QJsonObject gives its keys sorted. Record(1) leaves usb,
        // serial, patch and the profile fields empty, so the line must carry a key for an empty
        // field as well.
        QCOMPARE(QSet<QString>(fields.begin(), fields.end()), QSet<QString>(keys.begin(), keys.end()));

        // A store made by a newer program is not written by an older one.
        QCOMPARE(kit.run(t, {QStringLiteral("UPDATE ostra_schema SET version = 7")}), QString());
        const auto refused = CheckStore(t, Station, Program);
        QVERIFY(refused);
        QVERIFY2(refused->message().contains(QLatin1String("its tables are of version 7, made by a newer program")),
                 qPrintable(refused->message()));
    }

    void everyFieldDelivered_data() { StoreKit::addBackends(); }
    void everyFieldDelivered()
    {
        QFETCH(QString, backend);
        STORE_TARGET(t, kit, backend);
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        QList<UnitRecord> records;
        // Unit numbers run from 1 to 150 without a repeat, so ORDER BY unit later gives the rows
        // in the order of this list. Every seventh unit is refused: 7, 14 and so on up to 147.
        for (int n = 1; n <= 150; ++n)  // three batches
            records << Record(n, Station, QStringLiteral("COM%1").arg(n % 4 + 1), n % 7 ? QStringLiteral("updated")
                                                                                         : QStringLiteral("refused"),
                              QString::number(1000 + n));
        // Index 3 is unit 4. It gets the fields that Record() leaves empty, with quotes, a line
        // break and a letter outside ASCII, which must come through both the queue file and the
        // SQL unchanged.
        records[3].usb = QStringLiteral("0403:6001");
        records[3].serial = QStringLiteral("FT6Z1'Q\"X");
        records[3].message = QStringLiteral("two lines\nand a quote ' \" and \u00e9");
        records[3].patch = QStringLiteral("0x1F00=2A000000 0x7FFC=9A3B01C2");
        records[3].profile = QStringLiteral("line-a");
        records[3].profileSha256 = QString(64, QLatin1Char('d'));
        // Unit 5 is the opposite case: fields that are otherwise filled are emptied and must
        // arrive as nulls.
        records[4].device.clear();
        records[4].sha256.clear();
        records[4].unitId.clear();
        {
            RecordSink sink(t, Station, Program, quick);
            // The backend is part of the name because both rows of the test share the kit's
            // directory; with one name the second run would open the first one's queue.
            QCOMPARE(sink.open(kit.path(QStringLiteral("queue-%1").arg(backend))), QString());
            for (const UnitRecord &r : records)
                QCOMPARE(sink.deliver(r), QString());
            QVERIFY(Drained(sink));
            const SinkState s = sink.state();
            QVERIFY(s.reachable);
            QCOMPARE(s.delivered, 150);
            QCOMPARE(s.text(), QStringLiteral("store: up"));
        }
        QStringList expected;
        for (const UnitRecord &r : records)
            expected << ExpectedRow(r);
        // The whole table is compared in one go, so a missing, extra or altered row fails the
        // test.
        QCOMPARE(kit.rows(t, QStringLiteral("SELECT %1 FROM units ORDER BY unit").arg(AllColumns(t))), expected);
        // The sink is gone by now, so the file is in its final state. QFile::size() is also 0 for
        // a file that does not exist, so an emptied queue and a removed one both pass.
        QCOMPARE(QFile(kit.path(QStringLiteral("queue-%1").arg(backend))).size(), 0);
    }

    void recordDeliveredTwiceIsOneRow_data() { StoreKit::addBackends(); }
    void recordDeliveredTwiceIsOneRow()
    {
        // The store took the record, the station died before its queue noted it: at the next start
        // the record goes again, and the store keeps the one it has.
        QFETCH(QString, backend);
        STORE_TARGET(t, kit, backend);
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        const QString queue = kit.path(QStringLiteral("twice-%1").arg(backend));
        UnitRecord first = Record(1), second = Record(2);
        {
            // The block ends the first sink before the test rewrites the queue file under the same
            // name.
            RecordSink sink(t, Station, Program, quick);
            QCOMPARE(sink.open(queue), QString());
            QCOMPARE(sink.deliver(first), QString());
            QVERIFY(Drained(sink));
        }
        // The copy keeps the uuid, by which the store has to know it again; a new Record(1) would
        // get another one. Only the message differs, to tell afterwards which of the two was kept.
        UnitRecord again = first;
        again.message = QStringLiteral("the copy");
        QFile f(queue);
        // WriteOnly empties the file first, so the queue holds just these two lines: the copy,
        // then a record the store has not seen.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(RecordLine(again) + RecordLine(second));
        f.close();
        RecordSink sink(t, Station, Program, quick);
        QCOMPARE(sink.open(queue), QString());
        QVERIFY(Drained(sink));
        // The count starts anew with this sink, and the copy counts as delivered although it adds
        // no row.
        QCOMPARE(sink.state().delivered, 2);
        // "updated" for unit 1 shows that the copy did not overwrite the first record; unit 2
        // shows that a duplicate does not hold up the records behind it.
        QCOMPARE(kit.rows(t, QStringLiteral("SELECT unit, message FROM units ORDER BY unit")),
                 (QStringList{QStringLiteral("1|updated"), QStringLiteral("2|updated")}));
    }

    void idsInOrder_data() { StoreKit::addBackends(); }
    void idsInOrder()
    {
        QFETCH(QString, backend);
        STORE_TARGET(t, kit, backend);
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        QString why;
        // Without createFirst a missing counter is not made: open() gives nothing, and the reason
        // carries the statement that would make it.
        QVERIFY(!StoreIds::open(t, QStringLiteral("serial"), Station, Program, &why));
        QVERIFY2(why.contains(QLatin1String("has no counter \"serial\": make it with the first number to give, INSERT INTO "
                                            "id_counters (name, next) VALUES ('serial', 1);")),
                 qPrintable(why));

        StoreIds::Options options;
        options.createFirst = 1000;
        auto ids = StoreIds::open(t, QStringLiteral("serial"), Station, Program, &why, options);
        QVERIFY2(ids, qPrintable(why));
        QCOMPARE(ids->describe(), QStringLiteral("store serial"));
        QVERIFY(ids->lostAtOpen().isEmpty());
        QStringList given;
        for (int i = 0; i < 3; ++i) {
            const Reservation r = ids->reserve(QStringLiteral("COM5"), QStringLiteral("unit-%1").arg(i));
            QCOMPARE(int(r.kind), int(Reservation::Kind::Given));
            QCOMPARE(r.number, std::optional<std::uint64_t>(1000 + i));
            given << r.value;
        }
        QCOMPARE(given, (QStringList{"1000", "1001", "1002"}));
        // After these three calls 1000 is committed, 1001 and 1002 are free again, and the counter
        // stands at 1003.
        QCOMPARE(ids->commit(QStringLiteral("1000"), QStringLiteral("unit-0")), QString());
        ids->release(QStringLiteral("1001"), QStringLiteral("unit-1"));
        ids->release(QStringLiteral("1002"), QStringLiteral("unit-2"));
        // Not this unit's: refused, and the ID stays as it is.
        QVERIFY(ids->commit(QStringLiteral("1000"), QStringLiteral("unit-9")).contains(QLatin1String("committed for another unit")));
        // A value someone put into the ids table by hand is never given again: the counter skips it.
        QCOMPARE(kit.run(t, {QStringLiteral("INSERT INTO ids (kind, value, number, state) VALUES ('serial', '1003', 1003, 'committed')")}),
                 QString());
        // The first two units take the freed 1001 and 1002. The third goes to the counter, finds
        // 1003 already in the table and gets 1004.
        QStringList next;
        for (int i = 3; i < 6; ++i)
            next << ids->reserve(QStringLiteral("COM6"), QStringLiteral("unit-%1").arg(i)).value;
        QCOMPARE(next, (QStringList{"1001", "1002", "1004"}));  // the freed ones first, the lowest first
        QCOMPARE(ids->commit(QStringLiteral("1001"), QStringLiteral("unit-3")), QString());
        // A freed ID keeps its row and takes the new unit and port: 1001 went out on COM5 and is
        // now on COM6 for unit-3. The row put in by hand has nulls where the statement named no
        // value.
        QCOMPARE(kit.rows(t, QStringLiteral("SELECT value, state, unit_uuid, port, station FROM ids ORDER BY number")),
                 (QStringList{"1000|committed|unit-0|COM5|bench-1", "1001|committed|unit-3|COM6|bench-1",
                              "1002|reserved|unit-4|COM6|bench-1", "1003|committed|NULL|NULL|NULL",
                              "1004|reserved|unit-5|COM6|bench-1"}));
        QCOMPARE(kit.value(t, QStringLiteral("SELECT next FROM id_counters WHERE name = 'serial'")), QStringLiteral("1005"));

        // The database itself refuses a second unit with one ID.
        const QString twice = kit.run(t, {QStringLiteral("INSERT INTO ids (kind, value, state) VALUES ('serial', '1000', 'reserved')")});
        // PostgreSQL names the constraint that was broken, SQLite says "UNIQUE constraint failed";
        // either text will do.
        QVERIFY2(twice.contains(QLatin1String("ids_one_unit")) || twice.contains(QLatin1String("UNIQUE")), qPrintable(twice));

        // A session that ends with reservations open loses them: a device may carry them.
        const qint64 session = ids->session();
        // Destroying the object ends its session, and this alone turns the two open reservations
        // from reserved to lost.
        ids.reset();
        QCOMPARE(kit.rows(t, QStringLiteral("SELECT value, state FROM ids WHERE state <> 'committed' ORDER BY number")),
                 (QStringList{"1002|lost", "1004|lost"}));
        QVERIFY(kit.value(t, QStringLiteral("SELECT ended IS NOT NULL FROM sessions WHERE id = %1").arg(session)) != "false");
        // No options this time: the counter exists, so createFirst is not needed.
        ids = StoreIds::open(t, QStringLiteral("serial"), Station, Program, &why);
        QVERIFY2(ids, qPrintable(why));
        QVERIFY(ids->lostAtOpen().isEmpty());  // said by no one: that session closed and marked them
        // The lost 1002 and 1004 are not given again, unlike freed ones; the counter goes on from
        // 1005.
        QCOMPARE(ids->reserve(QStringLiteral("COM5"), QStringLiteral("unit-6")).value, QStringLiteral("1005"));
    }

    void idsAcrossStationsAndThreads_data() { StoreKit::addBackends(); }
    void idsAcrossStationsAndThreads()
    {
        // Two stations, eight ports each, all reserving at once: no number twice, none skipped.
        QFETCH(QString, backend);
        STORE_TARGET(t, kit, backend);
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        StoreIds::Options options;
        options.createFirst = 1;
        QString why;
        // The first open() makes the counter; the second finds it there and has to accept the same
        // option.
        auto a = StoreIds::open(t, QStringLiteral("serial"), QStringLiteral("bench-a"), Program, &why, options);
        QVERIFY2(a, qPrintable(why));
        auto b = StoreIds::open(t, QStringLiteral("serial"), QStringLiteral("bench-b"), Program, &why, options);
        QVERIFY2(b, qPrintable(why));
        constexpr int Ports = 8, Units = 20;
        // One list for each thread, all made beforehand: a thread writes only to its own, so no
        // lock is needed.
        std::vector<QStringList> got(2 * Ports);
        std::vector<std::thread> threads;
        for (int p = 0; p < 2 * Ports; ++p)
            threads.emplace_back([&, p] {
                // Threads 0 to 7 share one StoreIds and 8 to 15 the other, so this tries both
                // calls from several threads on one object and two sessions on one counter.
                StoreIds &ids = p < Ports ? *a : *b;
                for (int u = 0; u < Units; ++u) {
                    const QString unit = QStringLiteral("%1-%2").arg(p).arg(u);
                    const Reservation r = ids.reserve(QStringLiteral("COM%1").arg(p), unit);
                    if (r.kind != Reservation::Kind::Given) {
                        // Kept as text and checked after the join, because a Qt Test macro that
                        // fails here would only return from the lambda. Each pass adds exactly one
                        // entry, so index u stays the unit's.
                        got[p] << QStringLiteral("not given: ") + r.why;
                        continue;
                    }
                    got[p] << r.value;
                    // Every third unit fails: its number goes to the next unit of either station.
                    if (u % 3 == 2)
                        ids.release(r.value, unit);
                    else
                        ids.commit(r.value, unit);
                }
            });
        // Joined before anything is compared: from here the lists are no longer written, and each
        // reservation is committed or released.
        for (std::thread &th : threads)
            th.join();
        QSet<QString> committedHere;
        for (int p = 0; p < 2 * Ports; ++p)
            for (int u = 0; u < Units; ++u) {
                QVERIFY2(!got[p][u].startsWith(QLatin1String("not")), qPrintable(got[p][u]));
                // A released number may rightly turn up again in another list, so only committed
                // ones have to be unique.
                if (u % 3 != 2) {
                    QVERIFY2(!committedHere.contains(got[p][u]), qPrintable(got[p][u]));
                    committedHere << got[p][u];
                }
            }
        const QStringList committed = kit.rows(t, QStringLiteral("SELECT value FROM ids WHERE state = 'committed' ORDER BY number"));
        QCOMPARE(committed.size(), committedHere.size());
        QCOMPARE(QSet<QString>(committed.begin(), committed.end()), committedHere);
        // No gap: what is not committed is freed, at the top of the range.
        const qint64 total = kit.value(t, QStringLiteral("SELECT count(*) FROM ids")).toLongLong();
        // The numbers start at 1, so as many rows as the highest number means none was left out:
        // with 3 missing, a highest number of 230 would come with 229 rows.
        QCOMPARE(kit.value(t, QStringLiteral("SELECT max(number) FROM ids")).toLongLong(), total);
        QCOMPARE(kit.value(t, QStringLiteral("SELECT count(*) FROM ids WHERE state NOT IN ('committed', 'freed')")),
                 QStringLiteral("0"));
    }

    void historyAndYield_data() { StoreKit::addBackends(); }
    void historyAndYield()
    {
        QFETCH(QString, backend);
        STORE_TARGET(t, kit, backend);
        QCOMPARE(Said(CheckStore(t, Station, Program)), QString());
        const QDateTime nine(QDate(2026, 12, 18), QTime(9, 0), Qt::UTC);
        // bench-1 COM5: 9:10 updated (1041), 9:20 refused (1042), 10:05 updated (1042 again)
        // bench-1 COM6: 9:30 updated, 10:40 updated
        // bench-2 COM5: 8:59 refused (the day before, for --since), 10:15 refused, 10:20 updated (1041 reflashed)
        QList<UnitRecord> records = {
            Record(1, "bench-1", "COM5", "updated", "1041", nine.addSecs(10 * 60)),
            Record(2, "bench-1", "COM5", "refused", "1042", nine.addSecs(20 * 60)),
            Record(3, "bench-1", "COM5", "updated", "1042", nine.addSecs(65 * 60)),
            Record(1, "bench-1", "COM6", "updated", "2001", nine.addSecs(30 * 60)),
            Record(2, "bench-1", "COM6", "updated", "2002", nine.addSecs(100 * 60)),
            Record(1, "bench-2", "COM5", "refused", QString(), nine.addSecs(-60)),
            Record(2, "bench-2", "COM5", "refused", "3001", nine.addSecs(75 * 60)),
            Record(3, "bench-2", "COM5", "updated", "1041", nine.addSecs(80 * 60)),
        };
        // Index 7 is the reflash of 1041 at 10:20. Its other image and file set it apart from the
        // first flash in the history and give it a line of its own in the yield by file.
        records[7].imageSha256 = QString(64, QLatin1Char('e'));
        records[7].file = QStringLiteral("/srv/firmware/app-2.5.hex");
        records[7].sha256 = QString(64, QLatin1Char('f'));
        {
            // One sink carries the records of both stations; the queries below go by the station
            // in the record, not by the sink's.
            RecordSink sink(t, Station, Program, quick);
            QCOMPARE(sink.open(kit.path(QStringLiteral("history-%1").arg(backend))), QString());
            for (const UnitRecord &r : records)
                QCOMPARE(sink.deliver(r), QString());
            QVERIFY(Drained(sink));
        }
        SqlLink link(t, QStringLiteral("query"));
        QCOMPARE(Said(link.open()), QString());

        History h;
        // The ID is looked up across stations: 1041 was flashed on bench-1 and later on bench-2.
        QCOMPARE(Said(ReadHistory(link, QStringLiteral("1041"), &h)), QString());
        QCOMPARE(h.units.size(), 2);
        QCOMPARE(h.units[0].uuid, records[7].uuid);  // newest first
        QCOMPARE(h.units[0].station, QStringLiteral("bench-2"));
        QCOMPARE(h.units[0].imageSha256, records[7].imageSha256);
        QCOMPARE(h.units[0].end, records[7].end);
        QCOMPARE(h.units[1].uuid, records[0].uuid);
        QCOMPARE(h.units[1].port, QStringLiteral("COM5"));
        QCOMPARE(h.units[1].result, QStringLiteral("updated"));
        // An unknown ID is no fault, and the units that the call before left in h must be cleared.
        QCOMPARE(Said(ReadHistory(link, QStringLiteral("9999"), &h)), QString());
        QVERIFY(h.units.isEmpty());

        // Turns a yield into lines of key, units, updated and failed. A fault becomes the first
        // line, so a failed query shows its reason in the comparison.
        const auto table = [&](YieldBy by, const QDateTime &since) {
            QList<YieldRow> rows;
            const auto f = ReadYield(link, since, by, &rows);
            QStringList out;
            if (f)
                out << f->message();
            for (const YieldRow &r : rows)
                out << (r.key + QStringList{QString::number(r.units), QString::number(r.updated), QString::number(r.failed())})
                           .join(QLatin1Char('|'));
            return out;
        };
        // A default QDateTime sets no lower limit, so all eight records count. Line has no key,
        // which leaves the three numbers alone.
        QCOMPARE(table(YieldBy::Line, {}), QStringList{"8|5|3"});
        // From 9:00 on, the refused unit of 8:59 drops out: one unit and one failure fewer.
        QCOMPARE(table(YieldBy::Line, nine), QStringList{"7|5|2"});
        QCOMPARE(table(YieldBy::Station, nine), (QStringList{"bench-1|5|4|1", "bench-2|2|1|1"}));
        // The key is station and port together, so COM5 of bench-1 and COM5 of bench-2 stay apart.
        QCOMPARE(table(YieldBy::Port, {}), (QStringList{"bench-1|COM5|3|2|1", "bench-1|COM6|2|2|0", "bench-2|COM5|3|1|2"}));
        // Keyed by the start of the hour in UTC: 10:05, 10:15, 10:20 and 10:40 fall under 10:00,
        // with the one of 10:15 refused.
        QCOMPARE(table(YieldBy::Hour, {}),
                 (QStringList{"2026-12-18T08:00Z|1|0|1", "2026-12-18T09:00Z|3|2|1", "2026-12-18T10:00Z|4|3|1"}));
        // From 10:10 on three units remain: 10:15 refused and 10:40 updated with app-2.4, 10:20
        // updated with app-2.5. The key holds the file's hash beside its path.
        QCOMPARE(table(YieldBy::File, nine.addSecs(70 * 60)),
                 (QStringList{"/srv/firmware/app-2.4.hex|" + records[0].sha256 + "|2|1|1",
                              "/srv/firmware/app-2.5.hex|" + records[7].sha256 + "|1|1|0"}));
        // A period without units gives no line at all, not one of zeros.
        QCOMPARE(table(YieldBy::Line, nine.addDays(1)), QStringList());

        QList<YieldRow> rows;
        QCOMPARE(Said(ReadYield(link, {}, YieldBy::Line, &rows)), QString());
        // The span runs from the start of the earliest unit, 08:57:58.766 for the one that ended
        // at 8:59, to the end of the latest at 10:40.
        QCOMPARE(rows[0].first, records[5].start);
        QCOMPARE(rows[0].last, records[4].end);
        QCOMPARE(rows[0].yield(), 5.0 / 8.0);
    }
};

// TestStore has its Q_OBJECT in a .cpp file, so the moc output has to be included after the class;
// without it the meta-object would be missing at link time.
STORE_TEST_MAIN(TestStore)
#include "test_store.moc"
