/*
 * Runs a PostgreSQL server for the tests by calling pg-server.sh under bash, or takes one named in
 * the environment, and sends SQL to it through Qt's QPSQL driver. start() has to succeed before
 * the SQL methods are of use: it settles the port and the password file and exports PGPASSFILE, on
 * which the admin connections rely, as they set no password themselves. Failures come back as text
 * and an empty string means success; rows() instead reports them as a row beginning with ERROR.
 */
#include "PgServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <atomic>

namespace {

// Numbers the connections of admin() and rows() alike. Qt keeps connection names for the whole
// process, and adding a name already in use would replace the earlier connection.
std::atomic<int> g_admins{0};

// The script beside this file's source.
QString Script()
{
    return QStringLiteral(OSTRA_TEST_SUPPORT_DIR "/pg-server.sh");
}

} // namespace

PgServer::PgServer() = default;

PgServer::~PgServer()
{
    // The "server" file marks that the folder holds something to remove; without it the script is
    // not run. m_dir is destroyed after this body, so the folder is still there while the script
    // works.
    if (!m_external && m_dir.isValid() && QFile::exists(m_dir.filePath(QStringLiteral("server"))))
        script(QStringLiteral("remove"));
}

QString PgServer::script(const QString &command)
{
    QProcess p;
    p.start(QStringLiteral("bash"), {Script(), command, m_dir.path(), QString::number(QCoreApplication::applicationPid())});
    if (!p.waitForStarted(10000))
        return QStringLiteral("bash did not start: ") + p.errorString();
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return QStringLiteral("pg-server.sh %1 did not end within 120 s").arg(command);
    }
    const QString err = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // Exit status 3 sets m_absent, and the reason is still returned, so a caller can tell a
        // missing PostgreSQL from a failed start.
        if (p.exitCode() == 3)
            m_absent = true;
        return QStringLiteral("pg-server.sh %1: %2").arg(command, err);
    }
    // The script prints the port on stdout. Text that is no number gives 0, which start() then
    // reports as a failure.
    if (command == QLatin1String("start"))
        m_port = quint16(QString::fromLatin1(p.readAllStandardOutput()).trimmed().toUInt());
    return {};
}

QString PgServer::start()
{
    if (qEnvironmentVariableIsSet("OSTRA_TEST_PG_PORT")) {
        m_external = true;
        m_port = quint16(qEnvironmentVariableIntValue("OSTRA_TEST_PG_PORT"));
        m_passFile = qEnvironmentVariable("OSTRA_TEST_PG_PASSFILE");
    } else {
#ifdef Q_OS_WIN
        m_absent = true;
        return QStringLiteral("no PostgreSQL server named in OSTRA_TEST_PG_PORT (tests/windows/with-postgres.sh starts one)");
#else
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder: ") + m_dir.errorString();
        if (const QString why = script(QStringLiteral("start")); !why.isEmpty())
            return why;
        m_passFile = m_dir.filePath(QStringLiteral("pgpass"));
#endif
    }
    // Covers both ways of getting here: an unreadable OSTRA_TEST_PG_PORT gives port 0, and an
    // unset OSTRA_TEST_PG_PASSFILE gives an empty path.
    if (!m_port || m_passFile.isEmpty())
        return QStringLiteral("the server's port or password file is not known");
    // libpq reads it for every connection of this process, the store's own included.
    qputenv("PGPASSFILE", QFile::encodeName(QDir::toNativeSeparators(m_passFile)));
    return {};
}

QString PgServer::stop()
{
    return m_external ? QStringLiteral("not here") : script(QStringLiteral("stop"));
}

QString PgServer::kill()
{
    return m_external ? QStringLiteral("not here") : script(QStringLiteral("kill"));
}

QString PgServer::startAgain()
{
    return m_external ? QStringLiteral("not here") : script(QStringLiteral("start"));
}

QString PgServer::socketFolder() const
{
    // The file holds a folder's path: "/tmp/x" and a newline become "/tmp/x/socket". Empty when
    // the file cannot be read.
    QFile f(m_dir.filePath(QStringLiteral("server")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(f.readAll()).trimmed() + QStringLiteral("/socket");
}

QString PgServer::url(const QString &user, const QString &database) const
{
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(user).arg(m_port).arg(database);
}

QString PgServer::admin(const QStringList &statements, const QString &database)
{
    const QString name = QStringLiteral("pg-server-admin-%1").arg(++g_admins);
    QString why;
    {
        // The inner block ends db and its queries before removeDatabase(), which must not find the
        // connection still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_port);
        db.setUserName(QStringLiteral("ostra_admin"));
        db.setDatabaseName(database);
        // Keeps notices quiet, such as the one DROP ... IF EXISTS gives when there is nothing to
        // drop.
        db.setConnectOptions(QStringLiteral("options=-cclient_min_messages=warning"));
        if (!db.open()) {
            why = QStringLiteral("as ostra_admin: ") + db.lastError().text();
        } else {
            // Statements go one by one, without a transaction around them, because PostgreSQL
            // refuses CREATE DATABASE and DROP DATABASE inside one. The first failure ends the
            // loop; what ran before it stays done.
            for (const QString &s : statements) {
                QSqlQuery q(db);
                if (!q.exec(s)) {
                    why = QStringLiteral("%1: %2").arg(s, q.lastError().text());
                    break;
                }
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return why;
}

QStringList PgServer::rows(const QString &query, const QString &database)
{
    const QString name = QStringLiteral("pg-server-admin-%1").arg(++g_admins);
    QStringList out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_port);
        db.setUserName(QStringLiteral("ostra_admin"));
        db.setDatabaseName(database);
        db.setConnectOptions(QStringLiteral("options=-cclient_min_messages=warning"));
        if (!db.open()) {
            out << QStringLiteral("ERROR as ostra_admin: ") + db.lastError().text();
        } else {
            QSqlQuery q(db);
            if (!q.exec(query))
                out << QStringLiteral("ERROR ") + q.lastError().text();
            // After a failed exec() next() gives false at once, so the ERROR row stands alone.
            while (q.next()) {
                QStringList values;
                // Null is asked for first, since toString() would make it look like an empty text.
                // The values 1, null and a become "1|NULL|a".
                for (int i = 0; i < q.record().count(); ++i)
                    values << (q.isNull(i) ? QStringLiteral("NULL") : q.value(i).toString());
                out << values.join(QLatin1Char('|'));
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

QString PgServer::createDatabase(const QString &name, const QString &owner)
{
    // FORCE ends sessions still connected to the old database, which would otherwise make the drop
    // fail. The names go in unquoted, so they must be plain identifiers.
    return admin({QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name),
                  owner.isEmpty() ? QStringLiteral("CREATE DATABASE %1").arg(name)
                                  : QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(name, owner)});
}

QString PgServer::createUser(const QString &name, const QString &password)
{
    if (const QString why = admin({QStringLiteral("DROP ROLE IF EXISTS %1").arg(name),
                                   QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'").arg(name, password)});
        !why.isEmpty())
        return why;
    QFile f(m_passFile);
    if (!f.open(QIODevice::Append))
        return QStringLiteral("cannot add to %1: %2").arg(m_passFile, f.errorString());
    f.write(QStringLiteral("127.0.0.1:*:*:%1:%2\n").arg(name, password).toUtf8());
    return {};
}
