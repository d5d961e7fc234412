#pragma once
// What a line asks its store: every unit that got an ID (`ostra-flash --history ID`), and the
// line's counts and yield (`ostra-flash --yield`), as rows; ostra-flash prints them as a table or
// as JSON.

#include "SqlLink.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace store {

struct HistoryUnit {
    QString uuid;
    QString unitId;
    QDateTime start, end;  // UTC
    QString station, port;
    QString result;
    QString imageSha256;
    QString file, sha256;
    QString message;
};

// The ID as the store's ids table knows it (for IDs the store gave).
struct HistoryId {
    QString kind, value, state;  // state: reserved, committed, freed, lost
    QString unitUuid, station, port;
    QDateTime changed;
};

struct History {
    QList<HistoryUnit> units;  // newest first (by end, then start)
    QList<HistoryId> ids;
};

// Every unit whose unit_id is `id`, across the line.
std::optional<StoreFault> ReadHistory(SqlLink &link, const QString &id, History *out);

// The IDs of every unit the store has as updated, and every ID its counters have committed: what a
// station's repeat guard refuses to give again (read once, at the station's start).
std::optional<StoreFault> ReadUpdatedIds(SqlLink &link, QSet<QString> *out);

enum class YieldBy { Line, Station, Port, Hour, File };
// "station", "port", "hour", "file"; nullopt for another word.
std::optional<YieldBy> YieldByFromName(const QString &name);

struct YieldRow {
    QStringList key;       // station; station and port; the hour ("2026-12-18T10:00Z"); file and sha256; none for the line
    qint64 units = 0;      // records
    qint64 updated = 0;    // of them, result "updated"
    qint64 failed() const { return units - updated; }
    double yield() const { return units ? double(updated) / double(units) : 0; }
    QDateTime first, last; // the first unit's start and the last one's end, UTC
};

// The key's column names for `by` (the table's heading and the JSON keys).
QStringList YieldKeyNames(YieldBy by);

// Counts of every unit that ended at or after `since` (all of them when invalid), one row a key in
// the key's order; for the line, one row.
std::optional<StoreFault> ReadYield(SqlLink &link, const QDateTime &since, YieldBy by, QList<YieldRow> *out);

// --since: "2026-12-18" (midnight, local time), "2026-12-18T06:00" (local), "...Z" or "...+01:00",
// "today" (local midnight), or a time back from now: "8h", "30m", "2d". nullopt with *problem.
std::optional<QDateTime> ParseSince(const QString &text, const QDateTime &now, QString *problem);

} // namespace store
