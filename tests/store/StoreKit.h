#pragma once
// What the store's suites share: a fresh store for a test, SQLite or PostgreSQL (a data row each),
// the tables read back by the test's own connection, and records to put in.

#include "PgServer.h"
#include "ProcessEnd.h"
#include "SqlLink.h"
#include "StoreUrl.h"
#include "UnitRecord.h"

#include <QDateTime>
#include <QStringList>
#include <QTemporaryDir>

class StoreKit {
public:
    // The PostgreSQL server, started the first time a test wants it (a test of SQLite alone, or
    // one run again in a namespace, starts none). Empty when it runs, else why not (absent() when
    // the package is not installed).
    QString startServer();
    bool serverAbsent() const { return m_pg.absent(); }
    QString serverWhy() const { return m_pgWhy; }
    PgServer &server() { return m_pg; }

    // The data rows "sqlite" and "postgresql" of a column "backend".
    static void addBackends();
    // A store of its own for this test: a new SQLite file, or a new database owned by `owner`
    // (the superuser when empty) reached as `user`. Skips the test when PostgreSQL is not there.
    store::StoreTarget fresh(const QString &backend, const QString &user = QString(), const QString &owner = QString());

    // A query's rows through a connection of the test's own: values joined by '|', null as "NULL".
    QStringList rows(const store::StoreTarget &target, const QString &query);
    // One value.
    QString value(const store::StoreTarget &target, const QString &query);
    // Statements as the store's owner (the superuser for PostgreSQL). Empty on success, else why.
    QString run(const store::StoreTarget &target, const QStringList &statements);

    QString path(const QString &name) const { return m_dir.filePath(name); }

private:
    PgServer m_pg;
    QString m_pgWhy = QStringLiteral("not started");
    bool m_pgStarted = false;
    QTemporaryDir m_dir;
    int m_stores = 0;
};

// A record as a station writes it: unit n on `port` of `station`, ended at `end`.
store::UnitRecord Record(int n, const QString &station = QStringLiteral("bench-1"), const QString &port = QStringLiteral("COM5"),
                         const QString &result = QStringLiteral("updated"), const QString &unitId = QString(),
                         const QDateTime &end = QDateTime());

// The suite's main. On Windows the process ends without the runtime's unloading (ProcessEnd.h) once
// the suite has run and its log is written: under Wine, MinGW's thread library (winpthreads 10) can hang the end of a
// process in libstdc++'s unloading (pthread_key_delete waits on its key lock for good) after a
// thread that used Qt SQL has come and gone while the main thread was busy; a 40-line program
// without any store code shows it (a QThread that opens a QSqlDatabase, a QMutex taken in a loop in
// main: 1 or 2 runs in 6). Nothing of the store's is left to do by then.
#ifdef Q_OS_WIN
#define STORE_TEST_MAIN(TestObject)                                                                  \
    int main(int argc, char *argv[])                                                                 \
    {                                                                                                \
        QCoreApplication app(argc, argv);                                                            \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                     \
        TestObject tc;                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                   \
        return ostra::EndProcess(QTest::qExec(&tc, argc, argv));                                     \
    }
#else
#define STORE_TEST_MAIN(TestObject) QTEST_GUILESS_MAIN(TestObject)
#endif

// What a fault says, or nothing: a comparison with QString() shows it when there is one.
inline QString Said(const std::optional<store::StoreFault> &fault)
{
    return fault ? fault->message() : QString();
}

// The server started, or the test skipped (PostgreSQL not installed) or failed.
#define REQUIRE_SERVER(kit)                                                                               \
    if (const QString why = (kit).startServer(); !why.isEmpty()) {                                        \
        if ((kit).serverAbsent())                                                                         \
            QSKIP("PostgreSQL is not installed: scripts/deps.sh installs it (Debian package postgresql)"); \
        QFAIL(qPrintable(why));                                                                           \
    }

// The skip, when PostgreSQL is not installed; a failure when it is and does not run.
#define STORE_TARGET(var, kit, ...)                                                                       \
    const store::StoreTarget var = (kit).fresh(__VA_ARGS__);                                              \
    if (var.path.isEmpty() && var.database.isEmpty()) {                                                   \
        if ((kit).serverAbsent())                                                                         \
            QSKIP("PostgreSQL is not installed: scripts/deps.sh installs it (Debian package postgresql)"); \
        QFAIL(qPrintable((kit).serverWhy()));                                                             \
    }
