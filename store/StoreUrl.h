#pragma once
// Where a line's store is: an SQLite file on this machine, or a PostgreSQL database the factory
// runs. Written as `sqlite:PATH`, `postgresql://USER@HOST[:PORT]/DB` or
// `postgresql:///DB?host=/socket/dir`. A password never travels in it: libpq reads PGPASSWORD or
// the password file (~/.pgpass; %APPDATA%\postgresql\pgpass.conf on Windows), as PostgreSQL's own
// tools do, so that it shows up in no command line, process list, log or message.

#include <QString>

#include <optional>

namespace store {

struct StoreTarget {
    enum class Kind { Sqlite, Postgres };
    Kind kind = Kind::Sqlite;
    // SQLite: the file, absolute.
    QString path;
    // PostgreSQL: empty user and host leave them to libpq (the login name; the local socket). A
    // host beginning with '/' is the socket's folder. Port 0: libpq's (5432).
    QString user;
    QString host;
    int port = 0;
    QString database;
    QString sslmode;  // empty: libpq's

    bool postgres() const { return kind == Kind::Postgres; }
    // As the operator may see it anywhere: without the user.
    QString shown() const;
    // Qt SQL's driver for it.
    QString driver() const;
};

// Reads a --store value. nullopt with the reason in *problem, which never repeats what was given
// when it may hold a password.
std::optional<StoreTarget> ParseStoreUrl(const QString &text, QString *problem);

// Where libpq looks for a password, in words for advice.
QString PasswordSources();

} // namespace store
