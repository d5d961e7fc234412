#pragma once
// The tests' own PostgreSQL server: Debian's postgresql package, a cluster made by initdb in a
// temporary folder, a socket there and a free port on 127.0.0.1 (pg-server.sh does the server's
// part: as root it runs as the postgres user, which PostgreSQL insists on). One server a test
// program, a database a test. Stopped and deleted at the end.
//
// Under Wine the test program cannot run the script: the wrapper (tests/windows/with-postgres.sh)
// starts the server and names it in OSTRA_TEST_PG_PORT and OSTRA_TEST_PG_PASSFILE; stopping and
// starting it again are then not available.
//
// Every user logs in over TCP with a password (scram-sha-256), which libpq takes from the password
// file start() puts in PGPASSFILE: the superuser ostra_admin's line, and a line for each user made
// by createUser(). Over the socket no password is asked.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class PgServer {
public:
    PgServer();
    ~PgServer();  // stops and deletes the server (one of the wrapper's is left to it)
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

    // Starts it. Empty when it runs, else why not; absent() tells whether that is because
    // PostgreSQL is not installed (a test skips then, and only then).
    QString start();
    bool absent() const { return m_absent; }
    // Whether stop(), kill() and startAgain() work here (not under Wine).
    bool controllable() const { return !m_external; }
    // A fast shutdown; the server's immediate stop, as a crash; the same cluster on the same port.
    QString stop();
    QString kill();
    QString startAgain();

    quint16 port() const { return m_port; }
    QString socketFolder() const;
    QString passFile() const { return m_passFile; }

    // postgresql://USER@127.0.0.1:PORT/DB
    QString url(const QString &user, const QString &database) const;
    // A database made afresh (dropped first when there), owned by `owner` (the superuser by
    // default). Empty on success, else why.
    QString createDatabase(const QString &name, const QString &owner = QString());
    // A login role with its password in the password file. Empty on success, else why.
    QString createUser(const QString &name, const QString &password);

    // Statements run as the superuser in `database`, each its own. Empty on success, else why.
    QString admin(const QStringList &statements, const QString &database = QStringLiteral("postgres"));
    // A query's rows as the superuser: each row its values joined by '|' (null as "NULL").
    QStringList rows(const QString &query, const QString &database);

private:
    QString script(const QString &command);

    QTemporaryDir m_dir;
    QString m_passFile;
    quint16 m_port = 0;
    bool m_absent = false;
    bool m_external = false;
};
