// ostra-flash's questions to the store as an operator asks them: --history and --yield, as tables
// and as JSON, against a store of each kind filled by the sink; and what is refused before a store
// is asked (a password in the URL above all), and a store that cannot be asked.

#include "StoreKit.h"

#include "RecordSink.h"
#include "StoreSchema.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using namespace store;

namespace {

struct ProgramEnd {
    int code = -1;
    bool timedOut = false;
    QByteArray out, err;
};

// ostra-flash, with what it wrote; under Wine the .exe beside this one, its line ends made LF.
ProgramEnd RunFlash(const QStringList &args)
{
#ifdef Q_OS_WIN
    const QString flash = QCoreApplication::applicationDirPath() + QStringLiteral("/ostra-flash.exe");
#else
    const QString flash = QStringLiteral(OSTRA_BIN_DIR "/ostra-flash");
#endif
    QProcess p;
    p.start(flash, args);
    ProgramEnd end;
    // Generous: under Wine on a machine busy with builds, a start alone has taken half a minute.
    if (!p.waitForStarted(120000)) {
        end.err = "the test: ostra-flash did not start: " + p.errorString().toUtf8();
        return end;
    }
    if (!p.waitForFinished(180000)) {
        p.kill();
        end.timedOut = true;
    }
    p.waitForFinished();
    end.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    end.out = p.readAllStandardOutput().replace("\r\n", "\n");
    end.err = p.readAllStandardError().replace("\r\n", "\n");
    if (end.timedOut)
        end.err += "\nthe test: ostra-flash was killed after 3 minutes";
    return end;
}

QList<QJsonObject> JsonRows(const QByteArray &out)
{
    QList<QJsonObject> rows;
    for (const QByteArray &line : out.split('\n'))
        if (!line.isEmpty())
            rows << QJsonDocument::fromJson(line).object();
    return rows;
}

QString StoreArgument(StoreKit &kit, const StoreTarget &t)
{
    return t.postgres() ? kit.server().url(QStringLiteral("ostra_admin"), t.database) : QStringLiteral("sqlite:") + t.path;
}

} // namespace

class TestStoreCommands : public QObject {
    Q_OBJECT

    StoreKit kit;
    QList<UnitRecord> records;

    // A line's morning: two stations, three ports, two boards that got the same ID.
    QString filled(const QString &backend, StoreTarget *target)
    {
        *target = kit.fresh(backend);
        if (target->path.isEmpty() && target->database.isEmpty())
            return kit.serverWhy();
        const QDateTime nine(QDate(2026, 12, 18), QTime(9, 0), Qt::UTC);
        records = {
            Record(1, "bench-1", "COM5", "updated", "1041", nine.addSecs(10 * 60)),
            Record(2, "bench-1", "COM5", "refused", "1042", nine.addSecs(20 * 60)),
            Record(1, "bench-1", "COM6", "updated", "2001", nine.addSecs(30 * 60)),
            Record(1, "bench-2", "COM5", "refused", "3001", nine.addSecs(75 * 60)),
            Record(2, "bench-2", "COM5", "updated", "1041", nine.addSecs(80 * 60)),
        };
        records[4].imageSha256 = QString(64, QLatin1Char('e'));
        if (const auto f = CheckStore(*target, QStringLiteral("bench-1"), QStringLiteral("test")))
            return f->message();
        RecordSink sink(*target, QStringLiteral("bench-1"), QStringLiteral("test"));
        if (const QString why = sink.open(kit.path(QStringLiteral("queue-%1").arg(backend))); !why.isEmpty())
            return why;
        for (const UnitRecord &r : records)
            if (const QString why = sink.deliver(r); !why.isEmpty())
                return why;
        return sink.drain(std::chrono::seconds(30)) ? QString() : sink.state().text();
    }

private Q_SLOTS:
    void history_data() { StoreKit::addBackends(); }
    void history()
    {
        QFETCH(QString, backend);
        StoreTarget t;
        if (const QString why = filled(backend, &t); !why.isEmpty()) {
            if (backend == QLatin1String("postgresql") && kit.serverAbsent())
                QSKIP("PostgreSQL is not installed: scripts/deps.sh installs it (Debian package postgresql)");
            QFAIL(qPrintable(why));
        }
        const QString store = StoreArgument(kit, t);
        ProgramEnd r = RunFlash({"--store", store, "--history", "1041"});
        QVERIFY2(r.code == 0, r.err.constData());
        const QString c(64, QLatin1Char('c')), e(64, QLatin1Char('e'));
        QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("end                       result   station  port  image_sha256\n"
                                                          "2026-12-18T10:20:00.000Z  updated  bench-2  COM5  %1\n"
                                                          "2026-12-18T09:10:00.000Z  updated  bench-1  COM5  %2\n")
                                               .arg(e, c));
        // The store's URL as shown: never its user.
        QVERIFY2(!r.err.contains("ostra_admin"), r.err.constData());

        r = RunFlash({"--store", store, "--history", "1041", "--json"});
        QCOMPARE(r.code, 0);
        const QList<QJsonObject> rows = JsonRows(r.out);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0]["uuid"].toString(), records[4].uuid);
        QCOMPARE(rows[0]["end"].toString(), QStringLiteral("2026-12-18T10:20:00.000Z"));
        QCOMPARE(rows[0]["start"].toString(), records[4].start.toString(Qt::ISODateWithMs));
        QCOMPARE(rows[1]["station"].toString(), QStringLiteral("bench-1"));
        QCOMPARE(rows[1]["sha256"].toString(), records[0].sha256);
        QCOMPARE(rows[1]["file"].toString(), records[0].file);

        r = RunFlash({"--store", store, "--history", "9999"});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, QByteArray());
        QVERIFY2(r.err.contains("ostra-flash: no unit with the ID 9999 in the store " + t.shown().toUtf8()), r.err.constData());
    }

    void yield_data() { StoreKit::addBackends(); }
    void yield()
    {
        QFETCH(QString, backend);
        StoreTarget t;
        if (const QString why = filled(backend, &t); !why.isEmpty()) {
            if (backend == QLatin1String("postgresql") && kit.serverAbsent())
                QSKIP("PostgreSQL is not installed: scripts/deps.sh installs it (Debian package postgresql)");
            QFAIL(qPrintable(why));
        }
        const QString store = StoreArgument(kit, t);
        ProgramEnd r = RunFlash({"--store", store, "--yield", "--by", "port"});
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("station  port  units  updated  failed   yield\n"
                                                          "bench-1  COM5      2        1       1   50.0%\n"
                                                          "bench-1  COM6      1        1       0  100.0%\n"
                                                          "bench-2  COM5      2        1       1   50.0%\n"
                                                          "all                5        3       2   60.0%\n"));
        QVERIFY2(r.err.contains("ostra-flash: 5 units in the store " + t.shown().toUtf8()), r.err.constData());

        r = RunFlash({"--store", store, "--yield"});
        QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("units  updated  failed  yield\n"
                                                          "    5        3       2  60.0%\n"));

        r = RunFlash({"--store", store, "--yield", "--by", "hour", "--since", "2026-12-18T09:15Z", "--json"});
        QVERIFY2(r.code == 0, r.err.constData());
        const QList<QJsonObject> rows = JsonRows(r.out);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0]["hour"].toString(), QStringLiteral("2026-12-18T09:00Z"));
        QCOMPARE(rows[0]["units"].toInt(), 2);
        QCOMPARE(rows[0]["updated"].toInt(), 1);
        QCOMPARE(rows[0]["yield"].toDouble(), 0.5);
        QCOMPARE(rows[1]["hour"].toString(), QStringLiteral("2026-12-18T10:00Z"));
        QCOMPARE(rows[1]["failed"].toInt(), 1);
        QVERIFY(rows[2]["total"].toBool());
        QVERIFY(rows[2]["hour"].isNull());
        QCOMPARE(rows[2]["units"].toInt(), 4);
        QCOMPARE(rows[2]["first"].toString(), records[1].start.toString(Qt::ISODateWithMs));
        QCOMPARE(rows[2]["last"].toString(), QStringLiteral("2026-12-18T10:20:00.000Z"));
        QVERIFY2(r.err.contains("4 units in the store " + t.shown().toUtf8() + " that ended since 2026-12-18T09:15:00.000Z"),
                 r.err.constData());

        // Nothing since then: zeros, no yield.
        r = RunFlash({"--store", store, "--yield", "--since", "2027-01-01"});
        QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("units  updated  failed  yield\n"
                                                          "    0        0       0      -\n"));
    }

    void refused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        const QString db = QStringLiteral("sqlite:") + QDir::toNativeSeparators(QDir::tempPath() + QStringLiteral("/no-such-store.db"));
        QTest::newRow("password in the URL") << QStringList{"--store", "postgresql://kim:pa55word@db1/line", "--yield"}
                                             << "--store: a password does not go in the store's URL";
        QTest::newRow("no store") << QStringList{"--history", "1041"} << "--history asks the line's store: give it with --store";
        QTest::newRow("both questions") << QStringList{"--store", db, "--history", "1", "--yield"}
                                        << "--history and --yield are two questions";
        QTest::newRow("a file") << QStringList{"--store", db, "--yield", "fw.hex"} << "--yield takes no file";
        QTest::newRow("since without yield") << QStringList{"--store", db, "--since", "8h", "--port", "COM5", "fw.hex"}
                                             << "--since goes with --history or --yield";
        QTest::newRow("since with history") << QStringList{"--store", db, "--history", "1", "--since", "8h"}
                                            << "--since and --by go with --yield";
        QTest::newRow("by what") << QStringList{"--store", db, "--yield", "--by", "operator"}
                                 << "--by is station, port, hour or file, not \"operator\"";
        QTest::newRow("since when") << QStringList{"--store", db, "--yield", "--since", "yesterday"}
                                    << "--since wants a time";
        QTest::newRow("no such file") << QStringList{"--store", db, "--yield"}
                                      << "ostra-flash: opening the store " + db + ": no such file";
    }
    void refused()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        const ProgramEnd r = RunFlash(args);
        QVERIFY2(r.code == 2, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(QString::fromUtf8(r.err))));
        QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
        QVERIFY2(!r.err.contains("pa55word"), r.err.constData());
        QCOMPARE(r.out, QByteArray());
    }
};

STORE_TEST_MAIN(TestStoreCommands)
#include "test_store_commands.moc"
