/*
 * Hands each test a new store of its own and lets it look into that store over connections
 * separate from those of the code under test. fresh() gives a target that rows(), value() and
 * run() then take; a call of these opens a connection, uses it and removes it again. The
 * PostgreSQL server is started by the first call that needs it, and a failure there is kept in
 * m_pgWhy, where the header's macros find the reason.
 */
#include "StoreKit.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QUuid>

#include <atomic>


namespace {

// Qt keeps connections in one process-wide table by name, and adding a name again replaces the
// earlier connection, so each call takes a new number.
std::atomic<int> g_connections{0};

QSqlDatabase Connect(const store::StoreTarget &t, const QString &name, quint16 port)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(t.driver(), name);
    if (t.postgres()) {
        // As the superuser, over TCP: the test looks at everything, whatever the store's user may.
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(port);
        db.setUserName(QStringLiteral("ostra_admin"));
        db.setDatabaseName(t.database);
    } else {
        db.setDatabaseName(t.path);
    }
    return db;
}

} // namespace

QString StoreKit::startServer()
{
    // The flag is set before the start, so a server that failed to start is not tried again: later
    // calls return the same reason.
    if (!m_pgStarted) {
        m_pgStarted = true;
        m_pgWhy = m_pg.start();
    }
    return m_pgWhy;
}

void StoreKit::addBackends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

store::StoreTarget StoreKit::fresh(const QString &backend, const QString &user, const QString &owner)
{
    ++m_stores;
    QString problem;
    if (backend == QLatin1String("sqlite")) {
        const auto t = store::ParseStoreUrl(QStringLiteral("sqlite:") + path(QStringLiteral("line-%1.db").arg(m_stores)), &problem);
        // Failure is told by an empty target: STORE_TARGET looks for an empty path together with
        // an empty database.
        return t ? *t : store::StoreTarget{};
    }
    if (!startServer().isEmpty())
        return {};
    const QString database = QStringLiteral("line_%1").arg(m_stores);
    if (const QString why = m_pg.createDatabase(database, owner); !why.isEmpty()) {
        m_pgWhy = why;
        return {};
    }
    const auto t = store::ParseStoreUrl(m_pg.url(user.isEmpty() ? QStringLiteral("ostra_admin") : user, database), &problem);
    if (!t)
        m_pgWhy = problem;
    return t ? *t : store::StoreTarget{};
}

QStringList StoreKit::rows(const store::StoreTarget &t, const QString &query)
{
    const QString name = QStringLiteral("store-kit-%1").arg(++g_connections);
    QStringList out;
    {
        // db and the query must be gone before removeDatabase(), or Qt warns that the connection
        // is still in use; the inner block sees to that.
        QSqlDatabase db = Connect(t, name, m_pg.port());
        if (!db.open()) {
            out << QStringLiteral("ERROR ") + db.lastError().text();
        } else {
            QSqlQuery q(db);
            if (!q.exec(query))
                out << QStringLiteral("ERROR ") + q.lastError().text();
            // After a failed exec(), next() is false, so the error text stays the only row.
            while (q.next()) {
                QStringList values;
                for (int i = 0; i < q.record().count(); ++i)
                    values << (q.isNull(i) ? QStringLiteral("NULL") : q.value(i).toString());
                out << values.join(QLatin1Char('|'));
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

QString StoreKit::value(const store::StoreTarget &t, const QString &query)
{
    // An empty string when the query gives no row; an error text comes back as the value.
    return rows(t, query).value(0);
}

QString StoreKit::run(const store::StoreTarget &t, const QStringList &statements)
{
    const QString name = QStringLiteral("store-kit-%1").arg(++g_connections);
    QString why;
    {
        QSqlDatabase db = Connect(t, name, m_pg.port());
        if (!db.open()) {
            why = db.lastError().text();
        } else {
            for (const QString &s : statements) {
                QSqlQuery q(db);
                // No transaction is opened here, so the statements before a failing one stay done.
                if (!q.exec(s)) {
                    why = s + QStringLiteral(": ") + q.lastError().text();
                    break;
                }
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return why;
}

store::UnitRecord Record(int n, const QString &station, const QString &port, const QString &result, const QString &unitId,
                         const QDateTime &end)
{
    store::UnitRecord r;
    r.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.unit = n;
    // Unit 1 ends at 10:01:00.000 and starts 61.234 s earlier, at 09:59:58.766, so a store that
    // dropped the milliseconds would show it.
    r.end = end.isValid() ? end : QDateTime(QDate(2026, 12, 18), QTime(10, 0), Qt::UTC).addSecs(60 * n);
    r.start = r.end.addMSecs(-61234);
    r.port = port;
    r.device = port.startsWith(QLatin1String("COM")) ? QStringLiteral("/dev/ttyUSB%1").arg(port.mid(3)) : port;
    r.file = QStringLiteral("/srv/firmware/app-2.4.hex");
    r.sha256 = QStringLiteral("3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b");
    r.result = result;
    r.exit = result == QLatin1String("updated") ? 0 : 1;
    r.frames = 4098;
    r.bytes = 180042 + n;
    r.resends = n % 3;
    r.seconds = 58.125;
    r.message = result == QLatin1String("updated") ? QStringLiteral("updated") : QStringLiteral("the device refused frame 41 10 times");
    r.unitId = unitId;
    r.imageSha256 = QString(64, QLatin1Char('c'));
    r.station = station;
    r.operatorName = QStringLiteral("kim");
    r.program = QStringLiteral("ostra-flash 1.1.0");
    return r;
}

