#include "SqlLink.h"

#include "FileStamp.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>

namespace store {

namespace {

std::atomic<int> g_links{0};

// The driver's words on one line. A statement's failure keeps its first line, the server's
// message: the lines after it point into our own SQL text, and Qt adds the code, which the
// fault carries on its own. A refused connection has no code, and libpq's lines after the first
// say what to look at ("Is the server running on that host ...?"): they stay.
QString Words(const QSqlError &e)
{
    QString text = (e.databaseText().isEmpty() ? e.driverText() : e.databaseText()).trimmed();
    if (!e.nativeErrorCode().isEmpty())
        text = text.section(QLatin1Char('\n'), 0, 0);
    return text.simplified();
}

// libpq's options: a connection attempt gives up after 5 s; a server or network that falls silent
// is noticed by TCP's keepalives and its limit on unacknowledged data within about 20 s, instead
// of the system's two hours. The name shows in pg_stat_activity.
QString PostgresOptions(const StoreTarget &t, const QString &role)
{
    QStringList options = {QStringLiteral("connect_timeout=5"), QStringLiteral("keepalives=1"),
                           QStringLiteral("keepalives_idle=10"), QStringLiteral("keepalives_interval=3"),
                           QStringLiteral("keepalives_count=3"), QStringLiteral("tcp_user_timeout=20000"),
                           QStringLiteral("application_name=ostra-") + role,
                           // The server's notices would go to stderr, through the operator's terminal.
                           QStringLiteral("options=-cclient_min_messages=warning")};
    if (!t.sslmode.isEmpty())
        options << QStringLiteral("sslmode=") + t.sslmode;
    return options.join(QLatin1Char(';'));
}

} // namespace

QString CodeLabel(const StoreFault &f)
{
    if (f.code.isEmpty())
        return {};
    return f.postgres ? QStringLiteral("SQLSTATE ") + f.code : QStringLiteral("SQLite code ") + f.code;
}

QString StoreFault::advice() const
{
    if (postgres) {
        if (code.isEmpty())
            return QStringLiteral("check that the server runs and takes connections there, that the database and the "
                                  "user exist, and that the password is in ") + PasswordSources();
        if (code == QLatin1String("42501"))
            return QStringLiteral("the user lacks a right on the store's tables: the database's owner grants it (see "
                                  "README, the store's users)");
        if (code == QLatin1String("53100"))
            return QStringLiteral("the server's disk is full");
        if (code == QLatin1String("53300"))
            return QStringLiteral("the server takes no more connections (max_connections)");
        if (code.startsWith(QLatin1String("08")) || code.startsWith(QLatin1String("57P")))
            return QStringLiteral("the connection to the server was lost");
        return {};
    }
    const int primary = code.toInt() & 0xff;
    switch (primary) {
    case 5: // SQLITE_BUSY
    case 6: // SQLITE_LOCKED
        return QStringLiteral("another program holds the database locked");
    case 8: // SQLITE_READONLY
        return QStringLiteral("this user cannot write the file, or its folder (where the journal goes)");
    case 10: // SQLITE_IOERR
        return QStringLiteral("the disk failed a read or a write");
    case 11: // SQLITE_CORRUPT
    case 26: // SQLITE_NOTADB
        return QStringLiteral("the file is not an intact SQLite database");
    case 13: // SQLITE_FULL
        return QStringLiteral("the disk is full: make room on it");
    case 14: // SQLITE_CANTOPEN
        return QStringLiteral("the file's folder is missing or cannot be written by this user");
    default:
        return {};
    }
}

QString StoreFault::message() const
{
    QString m = doing.isEmpty() ? text : doing + QStringLiteral(": ") + text;
    if (const QString label = CodeLabel(*this); !label.isEmpty())
        m += QStringLiteral(" (") + label + QLatin1Char(')');
    if (const QString a = advice(); !a.isEmpty())
        m += QStringLiteral("; ") + a;
    return m;
}

SqlLink::SqlLink(StoreTarget target, const QString &role)
    : m_target(std::move(target)), m_role(role), m_name(QStringLiteral("ostra-store-%1-%2").arg(role).arg(++g_links))
{
}

SqlLink::~SqlLink()
{
    close();
}

bool SqlLink::isOpen() const
{
    return m_open && QSqlDatabase::database(m_name, false).isOpen();
}

void SqlLink::close()
{
    if (!QSqlDatabase::contains(m_name)) {
        qDeleteAll(m_prepared);
        m_prepared.clear();
        m_open = false;
        return;
    }
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    // The driver goes first: a prepared statement deleted after it frees nothing on the server
    // (closing the connection did) and has no dead connection to complain about.
    QSqlDatabase::removeDatabase(m_name);
    qDeleteAll(m_prepared);
    m_prepared.clear();
    m_open = false;
    m_file.reset();
}

std::optional<StoreFault> SqlLink::open(Create create)
{
    if (isOpen())
        return std::nullopt;
    close();
    const QString doing = QStringLiteral("opening the store %1").arg(m_target.shown());
    if (!m_target.postgres() && create == Create::Never && !QFileInfo::exists(m_target.path))
        return StoreFault{doing, {}, QStringLiteral("no such file (a station makes it when it starts with this store; "
                                                    "one that went away meanwhile is not made anew, for its IDs would "
                                                    "be given again)"),
                          false};
    QSqlDatabase db = QSqlDatabase::addDatabase(m_target.driver(), m_name);
    if (!db.isValid()) {
        QSqlDatabase::removeDatabase(m_name);
        return StoreFault{doing, {},
                          QStringLiteral("Qt's SQL driver %1 is not installed (Debian: libqt6sql6-%2)")
                              .arg(m_target.driver(), m_target.postgres() ? QStringLiteral("psql") : QStringLiteral("sqlite")),
                          m_target.postgres()};
    }
    if (m_target.postgres()) {
        db.setDatabaseName(m_target.database);
        if (!m_target.host.isEmpty())
            db.setHostName(m_target.host);
        if (m_target.port)
            db.setPort(m_target.port);
        if (!m_target.user.isEmpty())
            db.setUserName(m_target.user);
        // No password is ever set here: libpq takes it from PGPASSWORD or the password file.
        db.setConnectOptions(PostgresOptions(m_target, m_role));
    } else {
        db.setDatabaseName(m_target.path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    }
    if (!db.open()) {
        const QSqlError e = db.lastError();
        db = QSqlDatabase();
        const StoreFault f{doing, e.nativeErrorCode(), Words(e), m_target.postgres()};
        QSqlDatabase::removeDatabase(m_name);
        return f;
    }
    db = QSqlDatabase();
    m_open = true;
    // Times are read and grouped in UTC, as the records write them. SQLite: a commit returns once
    // it is on the disk; the write-ahead log makes that one flush a commit instead of three, and
    // lets the station's connections read while one writes.
    const QStringList setup = m_target.postgres()
        ? QStringList{QStringLiteral("SET TIME ZONE 'UTC'")}
        : QStringList{QStringLiteral("PRAGMA journal_mode=WAL"), QStringLiteral("PRAGMA synchronous=FULL")};
    for (const QString &statement : setup)
        if (!run(statement))
            return fault(doing);
    if (!m_target.postgres()) {
        if (const auto stamp = ostra::StampOfPath(m_target.path))
            m_file = std::make_unique<ostra::FileStamp>(*stamp);
    }
    return std::nullopt;
}

bool SqlLink::fileStillThere()
{
    if (!m_file)
        return true;
    const auto now = ostra::StampOfPath(m_target.path);
    if (now && now->SameFile(*m_file))
        return true;
    close();
    m_code.clear();
    m_text = QStringLiteral("the file %1 was deleted or replaced while in use").arg(m_target.path);
    return false;
}

bool SqlLink::failed(const QSqlError &e)
{
    m_code = e.nativeErrorCode();
    m_text = Words(e);
    if (m_text.isEmpty())
        m_text = QStringLiteral("the connection is closed");
    // Whatever failed: the next use starts from a fresh connection, outside any transaction.
    close();
    return false;
}

QSqlQuery *SqlLink::exec(const QString &sql, const QVariantList &values)
{
    if (!isOpen()) {
        failed(QSqlError(QString(), QStringLiteral("the connection is closed"), QSqlError::ConnectionError));
        return nullptr;
    }
    if (!fileStillThere())
        return nullptr;
    // One statement's rows are read at a time: the ones before are done with.
    finish();
    QSqlQuery *q = m_prepared.value(sql);
    if (!q) {
        q = new QSqlQuery(QSqlDatabase::database(m_name, false));
        q->setForwardOnly(true);
        m_prepared.insert(sql, q);
        if (!q->prepare(sql)) {
            failed(q->lastError());
            return nullptr;
        }
    }
    for (qsizetype i = 0; i < values.size(); ++i)
        q->bindValue(int(i), values[i]);
    if (!q->exec()) {
        failed(q->lastError());
        return nullptr;
    }
    return q;
}

bool SqlLink::run(const QString &sql)
{
    if (!isOpen())
        return failed(QSqlError(QString(), QStringLiteral("the connection is closed"), QSqlError::ConnectionError));
    finish();
    QSqlQuery q(QSqlDatabase::database(m_name, false));
    if (!q.exec(sql))
        return failed(q.lastError());
    return true;
}

bool SqlLink::begin()
{
    if (!fileStillThere())
        return false;
    return run(m_target.postgres() ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"));
}

void SqlLink::finish()
{
    for (QSqlQuery *q : std::as_const(m_prepared))
        q->finish();
}

bool SqlLink::commit()
{
    // SQLite refuses to commit while a statement of the connection still has rows to give.
    finish();
    return run(QStringLiteral("COMMIT"));
}

void SqlLink::rollback()
{
    if (!isOpen())
        return;
    finish();
    const QString code = m_code, text = m_text;
    run(QStringLiteral("ROLLBACK"));
    // The failure that made us roll back is the one to tell.
    m_code = code;
    m_text = text;
}

StoreFault SqlLink::fault(const QString &doing) const
{
    return StoreFault{doing, m_code, m_text, m_target.postgres()};
}

} // namespace store
