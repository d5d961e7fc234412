#pragma once
// The store's tables, made by the first station that finds none and upgraded by the version
// number kept in ostra_schema:
//   stations      one row a station (host): when first and last seen, its program
//   units         one row a unit's record, a column for each field of the report line, named as
//                 the field is ("end" and "operator" quoted in SQL), keyed by the unit's UUID
//   id_counters   the numbers a line allocates: each counter's next number
//   ids           every ID given: kind (the counter's name), value, state (reserved, committed,
//                 freed, lost), the unit that holds it; (kind, value) unique, so that the database
//                 itself refuses a second unit with one ID
//   sessions      one row a process that takes IDs, to learn which reservations a process that
//                 died left behind
// README's store section shows them with queries.

#include "SqlLink.h"

#include <QDateTime>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace store {

struct UnitRecord;

constexpr int SchemaVersion = 1;

// Makes the tables when there are none, upgrades older ones; refuses a store made by a newer
// program. Several stations may do it at once.
std::optional<StoreFault> EnsureSchema(SqlLink &link);
// The station's row: made, or its last sight and program brought up to date.
std::optional<StoreFault> NoteStation(SqlLink &link, const QString &station, const QString &program);

// At a station's start: the store reachable, its tables there (made for a new SQLite file or an
// empty database), the station noted. nullopt when all is well; else what failed, for the
// operator (the station should not start then).
std::optional<StoreFault> CheckStore(const StoreTarget &target, const QString &station, const QString &program);

// The units table's columns in the record's order, as the report's fields are named.
const QStringList &UnitColumns();
// A record's values in the order of UnitColumns().
QVariantList UnitValues(const UnitRecord &record);

// "now" in the database's own SQL, in the form its times are kept.
QString SqlNow(bool postgres);
// A time as it is bound: ISO 8601 in UTC with milliseconds; null when unknown.
QVariant TimeValue(const QDateTime &t);
// A time as read back from either database, in UTC.
QDateTime TimeOf(const QVariant &v);

} // namespace store
