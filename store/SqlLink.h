#pragma once
// One connection to the store, through Qt SQL, used by one thread only (Qt SQL's rule): the
// records' delivery, the IDs and a command each have their own. Values reach the database only as
// parameters bound to prepared statements; statements without values (the schema, transaction
// control) run as they are written here.
//
// A connection that fails is closed: whatever the failure, the next use opens it anew, so that a
// server restarted, a connection the server ended or a file replaced is met by a fresh one.

#include "StoreUrl.h"

#include <QHash>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

class QSqlError;
class QSqlQuery;

namespace ostra {
struct FileStamp;
}

namespace store {

// What failed, in the driver's words and with its code: PostgreSQL's SQLSTATE (42501: no
// permission), SQLite's result code (8: read-only, 13: full). A refused connection carries none:
// libpq gives its words only.
struct StoreFault {
    QString doing;   // "connecting to postgresql://db1/line", "reserving an ID", ...
    QString code;
    QString text;
    bool postgres = false;
    // "DOING: TEXT (SQLSTATE 42501); ADVICE"
    QString message() const;
    // What to do about it, from the code; empty when there is nothing to say.
    QString advice() const;
};

class SqlLink {
public:
    enum class Create {
        Allowed,  // an SQLite file that is not there is made (the first start of a line)
        Never,    // a file that went away is not made anew: its IDs and records would be gone
    };

    // `role` tells this connection from the process's others: "records", "ids", "query".
    SqlLink(StoreTarget target, const QString &role);
    ~SqlLink();
    SqlLink(const SqlLink &) = delete;
    SqlLink &operator=(const SqlLink &) = delete;

    const StoreTarget &target() const { return m_target; }
    bool postgres() const { return m_target.postgres(); }

    // Opens when not open. nullopt when open.
    std::optional<StoreFault> open(Create create = Create::Never);
    bool isOpen() const;
    void close();

    // A statement with values: prepared once on this connection, `values` bound in order
    // (positional '?'). The query, positioned before its first row, or nullptr: then fault()
    // says why, and the connection is closed.
    QSqlQuery *exec(const QString &sql, const QVariantList &values = {});
    // A statement without values (the schema, PRAGMA). False: fault().
    bool run(const QString &sql);
    // One transaction; an SQLite one takes the write lock at once (BEGIN IMMEDIATE), so that two
    // writers never both read first and then find they cannot write.
    bool begin();
    bool commit();
    void rollback();
    // Every statement done with: SQLite holds a lock for one whose rows were not all read (or
    // whose RETURNING rows were not), until it is finished.
    void finish();

    // The last failure, as what was being done when it came.
    StoreFault fault(const QString &doing) const;

private:
    bool failed(const QSqlError &error);
    bool fileStillThere();

    StoreTarget m_target;
    QString m_role;
    QString m_name;
    bool m_open = false;
    std::unique_ptr<ostra::FileStamp> m_file;  // SQLite: the file as opened
    QHash<QString, QSqlQuery *> m_prepared;
    QString m_code, m_text;
};

// The driver's code of a failure, with the name its system gives such codes.
QString CodeLabel(const StoreFault &fault);

} // namespace store
