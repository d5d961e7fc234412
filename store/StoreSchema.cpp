/*
 * Creates the store's tables, brings them to the current version, and converts records and times
 * between Qt values and what the database holds. CheckStore drives the startup path: it opens a
 * link, runs EnsureSchema, then NoteStation, which needs the stations table to exist. EnsureSchema
 * looks, creates and upgrades inside one transaction, so other stations see either the old state
 * or the finished one. UnitColumns and UnitValues are two halves of one mapping and must stay in
 * the same order.
 */
#include "StoreSchema.h"

#include "UnitRecord.h"

#include <QSqlQuery>

namespace store {

namespace {

// The key of the advisory lock under which a PostgreSQL store's tables are made or upgraded:
// the first of the two keys is this program's ("Ostr"), the second says what for.
constexpr const char *SchemaLockSql = "SELECT pg_advisory_xact_lock(1332966514, 0)";

// The tables of version 1, in each database's own types: PostgreSQL keeps times as timestamptz,
// SQLite as ISO 8601 text in UTC ('2025-03-01T09:15:02.417Z'), which sorts as time does.
QStringList CreateVersion1(bool pg)
{
    // The two databases differ only in these type words and in the SQL for the current time; the
    // statements below are shared.
    const QString time = pg ? QStringLiteral("timestamptz") : QStringLiteral("text");
    const QString now = SqlNow(pg);
    // AUTOINCREMENT keeps SQLite from handing out the number of a deleted session again, so an ids
    // row pointing at an old session cannot come to point at a new one. SQLite accepts it only on
    // a column typed exactly "integer PRIMARY KEY".
    const QString serial = pg ? QStringLiteral("bigserial PRIMARY KEY") : QStringLiteral("integer PRIMARY KEY AUTOINCREMENT");
    const QString big = pg ? QStringLiteral("bigint") : QStringLiteral("integer");
    const QString real = pg ? QStringLiteral("double precision") : QStringLiteral("real");
    // EnsureSchema runs these one by one in list order, so a table must come before its indexes
    // and before the INSERT that records the version. The two partial indexes hold just the freed
    // and the reserved rows, which keeps them small as committed IDs pile up.
    return {
        QStringLiteral("CREATE TABLE ostra_schema (version integer NOT NULL)"),
        QStringLiteral("CREATE TABLE stations (name text PRIMARY KEY, program text, first_seen %1 NOT NULL DEFAULT (%2), "
                       "last_seen %1 NOT NULL DEFAULT (%2))")
            .arg(time, now),
        QStringLiteral("CREATE TABLE units ("
                       "uuid text PRIMARY KEY, unit %1, start %2, \"end\" %2, port text NOT NULL, device text, usb text, "
                       "serial text, file text, sha256 text, result text NOT NULL, exit integer, frames %1, bytes %1, "
                       "resends %1, seconds %3, message text, unit_id text, patch text, image_sha256 text, station text, "
                       "\"operator\" text, program text, profile text, profile_sha256 text, "
                       "delivered %2 NOT NULL DEFAULT (%4))")
            .arg(big, time, real, now),
        QStringLiteral("CREATE INDEX units_unit_id ON units (unit_id)"),
        QStringLiteral("CREATE INDEX units_end ON units (\"end\")"),
        QStringLiteral("CREATE TABLE id_counters (name text PRIMARY KEY, next %1 NOT NULL CHECK (next >= 0))").arg(big),
        QStringLiteral("CREATE TABLE sessions (id %1, station text NOT NULL, pid %2, program text, "
                       "started %3 NOT NULL DEFAULT (%4), ended %3, lost integer NOT NULL DEFAULT 0)")
            .arg(serial, big, time, now),
        QStringLiteral("CREATE TABLE ids (kind text NOT NULL, value text NOT NULL, number %1, "
                       "state text NOT NULL CHECK (state IN ('reserved', 'committed', 'freed', 'lost')), "
                       "unit_uuid text, station text, port text, session %1, reserved %2, "
                       "changed %2 NOT NULL DEFAULT (%3), "
                       "CONSTRAINT ids_one_unit UNIQUE (kind, value))")
            .arg(big, time, now),
        QStringLiteral("CREATE INDEX ids_free ON ids (kind, number) WHERE state = 'freed'"),
        QStringLiteral("CREATE INDEX ids_held ON ids (session) WHERE state = 'reserved'"),
        QStringLiteral("INSERT INTO ostra_schema (version) VALUES (1)"),
    };
}

// Statements that take version N to N + 1, index N - 1. None yet: version 1 is the first.
QList<QStringList> Upgrades(bool)
{
    // Each raise of SchemaVersion needs an entry here. EnsureSchema reads the list with value(),
    // which gives an empty list for an absent index, so the version number would rise with the
    // tables unchanged.
    return {};
}

} // namespace

// SQLite's %f is seconds with three decimals, so its text has the same shape as TimeValue's and
// the two compare correctly as strings. PostgreSQL's now() is the start of the transaction, so it
// is the same for all statements within one.
QString SqlNow(bool postgres)
{
    return postgres ? QStringLiteral("now()") : QStringLiteral("strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
}

// Conversion to UTC gives every bound time the same Z suffix: 10:15:02.417+01:00 is bound as
// 09:15:02.417Z. An invalid time becomes a null typed as a string.
QVariant TimeValue(const QDateTime &t)
{
    if (!t.isValid())
        return QVariant(QMetaType(QMetaType::QString));
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// Accepts both a QDateTime from the driver and ISO text as SQLite keeps it. Null or unreadable
// values give an invalid QDateTime, which callers can test with isValid().
QDateTime TimeOf(const QVariant &v)
{
    if (v.isNull())
        return {};
    if (v.metaType().id() == QMetaType::QDateTime)
        return v.toDateTime().toUTC();
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(v.toString(), Qt::ISODate);
    return t.toUTC();
}

// "end" and "operator" carry their SQL quotes because the names go into statements as they are.
// The delivered column is not listed, so its default fills in the time of insertion.
const QStringList &UnitColumns()
{
    static const QStringList columns = {
        QStringLiteral("uuid"),         QStringLiteral("unit"),         QStringLiteral("start"),
        QStringLiteral("\"end\""),      QStringLiteral("port"),         QStringLiteral("device"),
        QStringLiteral("usb"),          QStringLiteral("serial"),       QStringLiteral("file"),
        QStringLiteral("sha256"),       QStringLiteral("result"),       QStringLiteral("exit"),
        QStringLiteral("frames"),       QStringLiteral("bytes"),        QStringLiteral("resends"),
        QStringLiteral("seconds"),      QStringLiteral("message"),      QStringLiteral("unit_id"),
        QStringLiteral("patch"),        QStringLiteral("image_sha256"), QStringLiteral("station"),
        QStringLiteral("\"operator\""), QStringLiteral("program"),      QStringLiteral("profile"),
        QStringLiteral("profile_sha256"),
    };
    return columns;
}

QVariantList UnitValues(const UnitRecord &r)
{
    // Empty texts are unknown: null, as the report writes them.
    const auto text = [](const QString &s) { return s.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(s); };
    // The order is that of UnitColumns(), index by index; a value out of place would land in
    // another column. uuid, port and result skip the empty-to-null helper, the latter two because
    // their columns are NOT NULL. message skips it too, so an empty message is stored as empty
    // text.
    return {r.uuid,
            qint64(r.unit),
            TimeValue(r.start),
            TimeValue(r.end),
            r.port,
            text(r.device),
            text(r.usb),
            text(r.serial),
            text(r.file),
            text(r.sha256),
            r.result,
            r.exit,
            qint64(r.frames),
            qint64(r.bytes),
            qint64(r.resends),
            r.seconds,
            r.message,
            text(r.unitId),
            text(r.patch),
            text(r.imageSha256),
            text(r.station),
            text(r.operatorName),
            text(r.program),
            text(r.profile),
            text(r.profileSha256)};
}

// Safe to repeat: on a store already at SchemaVersion it only reads the version and commits. The
// look for the tables must come after the lock, or two stations could both find none and both try
// to create them.
std::optional<StoreFault> EnsureSchema(SqlLink &link)
{
    const QString doing = QStringLiteral("making the store's tables in %1").arg(link.target().shown());
    const bool pg = link.postgres();
    if (!link.begin())
        return link.fault(doing);
    // Two stations starting together on an empty database: one makes the tables, the other
    // waits for it and finds them. SQLite's write lock, taken by the transaction, does this there.
    if (pg && !link.run(QString::fromLatin1(SchemaLockSql)))
        return link.fault(doing);
    // The catalogue is asked instead of ostra_schema itself, because selecting from a table that
    // is not there is an error, and in PostgreSQL an error aborts the whole transaction.
    // to_regclass returns null for an unknown name.
    QSqlQuery *q = link.exec(pg ? QStringLiteral("SELECT to_regclass('ostra_schema') IS NOT NULL")
                                : QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'ostra_schema'"));
    if (!q || !q->next())
        return link.fault(doing);
    const bool made = q->value(0).toBool();
    int version = 0;
    if (made) {
        q = link.exec(QStringLiteral("SELECT max(version) FROM ostra_schema"));
        if (!q || !q->next())
            return link.fault(doing);
        version = q->value(0).toInt();
    }
    // Checked before anything is written, so a newer store is left as it was. No statement has
    // failed at this point, so the fault is built by hand and the transaction ended explicitly.
    if (version > SchemaVersion) {
        link.rollback();
        return StoreFault{QStringLiteral("opening the store %1").arg(link.target().shown()), {},
                          QStringLiteral("its tables are of version %1, made by a newer program than this one (which "
                                         "knows up to version %2): update it")
                              .arg(version)
                              .arg(SchemaVersion),
                          pg};
    }
    // A new store is made as version 1 and then takes the same upgrade steps as an old one, so
    // CreateVersion1 should stay as it is when the version rises.
    if (!made) {
        for (const QString &statement : CreateVersion1(pg))
            if (!link.run(statement))
                return link.fault(doing);
        version = 1;
    }
    const QList<QStringList> upgrades = Upgrades(pg);
    // Version N uses index N - 1: with SchemaVersion at 3, a store at 1 would run index 0, record
    // 2, run index 1 and record 3. Both databases can roll back table changes, so statements and
    // number take effect together at the commit.
    for (; version < SchemaVersion; ++version) {
        for (const QString &statement : upgrades.value(version - 1))
            if (!link.run(statement))
                return link.fault(QStringLiteral("upgrading the store's tables to version %1").arg(version + 1));
        if (!link.exec(QStringLiteral("UPDATE ostra_schema SET version = ?"), {version + 1}))
            return link.fault(doing);
    }
    // Committing also releases PostgreSQL's advisory lock, which belongs to the transaction; a
    // station waiting on it then goes on to its own look at the catalogue.
    if (!link.commit())
        return link.fault(doing);
    return std::nullopt;
}

// One upsert covers both a new and a known station, with no gap between looking and writing.
// first_seen is absent from the update list, so it keeps its first value, while an empty program
// overwrites an earlier one with null.
std::optional<StoreFault> NoteStation(SqlLink &link, const QString &station, const QString &program)
{
    const QString now = SqlNow(link.postgres());
    const QString sql = QStringLiteral("INSERT INTO stations (name, program, first_seen, last_seen) VALUES (?, ?, %1, %1) "
                                       "ON CONFLICT (name) DO UPDATE SET program = excluded.program, last_seen = excluded.last_seen")
                            .arg(now);
    if (!link.exec(sql, {station, program.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(program)}))
        return link.fault(QStringLiteral("noting the station %1 in the store").arg(station));
    return std::nullopt;
}

// Stops at the first step that fails and returns its fault. The link is local to this call, so the
// check leaves no connection for later work to share.
std::optional<StoreFault> CheckStore(const StoreTarget &target, const QString &station, const QString &program)
{
    SqlLink link(target, QStringLiteral("check"));
    if (auto f = link.open(SqlLink::Create::Allowed))
        return f;
    if (auto f = EnsureSchema(link))
        return f;
    return NoteStation(link, station, program);
}

} // namespace store
