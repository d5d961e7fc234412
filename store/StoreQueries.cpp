/*
 * Runs the read queries behind the history, repeat guard and yield output, and parses the time
 * text that can bound a yield. The readers take a SqlLink from the caller, hand back link.fault()
 * when a statement fails, and call finish() once their rows are consumed. Columns are read by
 * position, so a SELECT list and the code unpacking it must change together. Times go in through
 * TimeValue and come back through TimeOf, which lets one reader serve both PostgreSQL and SQLite.
 */
#include "StoreQueries.h"

#include "StoreSchema.h"

#include <QRegularExpression>
#include <QSqlQuery>
#include <QTimeZone>

namespace store {

namespace {

QString Text(const QVariant &v)
{
    return v.isNull() ? QString() : v.toString();
}

} // namespace

// Two queries fill *out in turn. It is emptied first, so a failure of the second query leaves the
// units filled and the ids empty; callers should look at the fault before using either.
std::optional<StoreFault> ReadHistory(SqlLink &link, const QString &id, History *out)
{
    const QString doing = QStringLiteral("reading the units of ID %1 from the store %2").arg(id, link.target().shown());
    *out = {};
    // uuid is the table's primary key, so as the last sort key it fixes the order of units with
    // equal times.
    QSqlQuery *q = link.exec(QStringLiteral("SELECT uuid, unit_id, start, \"end\", station, port, result, image_sha256, file, "
                                            "sha256, message FROM units WHERE unit_id = ? "
                                            "ORDER BY \"end\" DESC, start DESC, uuid"),
                             {id});
    if (!q)
        return link.fault(doing);
    while (q->next())
        out->units << HistoryUnit{Text(q->value(0)), Text(q->value(1)), TimeOf(q->value(2)), TimeOf(q->value(3)),
                                  Text(q->value(4)), Text(q->value(5)), Text(q->value(6)), Text(q->value(7)),
                                  Text(q->value(8)), Text(q->value(9)), Text(q->value(10))};
    // (kind, value) is unique, so one value yields at most one row for each kind of counter.
    q = link.exec(QStringLiteral("SELECT kind, value, state, unit_uuid, station, port, changed FROM ids WHERE value = ? "
                                 "ORDER BY kind"),
                  {id});
    if (!q)
        return link.fault(doing);
    while (q->next())
        out->ids << HistoryId{Text(q->value(0)), Text(q->value(1)), Text(q->value(2)), Text(q->value(3)),
                              Text(q->value(4)), Text(q->value(5)), TimeOf(q->value(6))};
    link.finish();
    return std::nullopt;
}

std::optional<StoreFault> ReadUpdatedIds(SqlLink &link, QSet<QString> *out)
{
    const QString doing = QStringLiteral("reading the IDs of updated units from the store %1").arg(link.target().shown());
    out->clear();
    // UNION drops duplicates between the two sources. Null unit_ids are filtered out because Text
    // would turn them into an empty ID in the set.
    QSqlQuery *q = link.exec(QStringLiteral("SELECT unit_id FROM units WHERE result = 'updated' AND unit_id IS NOT NULL "
                                            "UNION SELECT value FROM ids WHERE state = 'committed'"));
    if (!q)
        return link.fault(doing);
    while (q->next())
        out->insert(Text(q->value(0)));
    link.finish();
    return std::nullopt;
}

// The match is exact and case-sensitive. YieldBy::Line has no word here, so "line" gives nullopt
// too.
std::optional<YieldBy> YieldByFromName(const QString &name)
{
    if (name == QLatin1String("station"))
        return YieldBy::Station;
    if (name == QLatin1String("port"))
        return YieldBy::Port;
    if (name == QLatin1String("hour"))
        return YieldBy::Hour;
    if (name == QLatin1String("file"))
        return YieldBy::File;
    return std::nullopt;
}

// The names pair with YieldRow::key by index, so their number and order must match the keys chosen
// in ReadYield. A port is named with its station because two stations may use the same port name,
// and a file with its hash so that changed content under one name is counted apart.
QStringList YieldKeyNames(YieldBy by)
{
    switch (by) {
    case YieldBy::Line:
        return {};
    case YieldBy::Station:
        return {QStringLiteral("station")};
    case YieldBy::Port:
        return {QStringLiteral("station"), QStringLiteral("port")};
    case YieldBy::Hour:
        return {QStringLiteral("hour")};
    case YieldBy::File:
        return {QStringLiteral("file"), QStringLiteral("sha256")};
    }
    return {};
}

// Builds a single statement from the key expressions, an optional time bound and the grouping. By
// Port with a valid since, it selects station, port and the four aggregates, filters on "end",
// then groups and orders by 1, 2. *out keeps its old content if the query fails.
std::optional<StoreFault> ReadYield(SqlLink &link, const QDateTime &since, YieldBy by, QList<YieldRow> *out)
{
    const bool pg = link.postgres();
    QStringList keys;
    switch (by) {
    case YieldBy::Line:
        break;
    case YieldBy::Station:
        keys = {QStringLiteral("station")};
        break;
    case YieldBy::Port:
        keys = {QStringLiteral("station"), QStringLiteral("port")};
        break;
    case YieldBy::Hour:
        // The hour a unit ended in, in UTC (the store's sessions keep UTC).
        keys = {pg ? QStringLiteral("to_char(date_trunc('hour', \"end\"), 'YYYY-MM-DD\"T\"HH24\":00Z\"')")
                   : QStringLiteral("strftime('%Y-%m-%dT%H:00Z', \"end\")")};
        break;
    case YieldBy::File:
        keys = {QStringLiteral("file"), QStringLiteral("sha256")};
        break;
    }
    QString sql = QStringLiteral("SELECT %1count(*), sum(CASE WHEN result = 'updated' THEN 1 ELSE 0 END), min(start), "
                                 "max(\"end\") FROM units")
                      .arg(keys.isEmpty() ? QString() : keys.join(QLatin1String(", ")) + QStringLiteral(", "));
    QVariantList values;
    // A unit with a null "end" is counted only without a bound, since comparing null with the
    // bound is not true in SQL.
    if (since.isValid()) {
        sql += QStringLiteral(" WHERE \"end\" >= ?");
        values << TimeValue(since);
    }
    // Grouping by position avoids repeating the long hour expression. Without keys there is no
    // GROUP BY, and SQL then returns one aggregate row even for no units.
    if (!keys.isEmpty()) {
        QStringList positions;
        for (qsizetype i = 1; i <= keys.size(); ++i)
            positions << QString::number(i);
        sql += QStringLiteral(" GROUP BY %1 ORDER BY %1").arg(positions.join(QLatin1String(", ")));
    }
    QSqlQuery *q = link.exec(sql, values);
    if (!q)
        return link.fault(QStringLiteral("counting the units in the store %1").arg(link.target().shown()));
    out->clear();
    while (q->next()) {
        YieldRow row;
        int column = 0;
        for (; column < keys.size(); ++column)
            row.key << Text(q->value(column));
        // column now stands just past the keys, so these reads must keep the SELECT's order: for
        // Port the keys are 0 and 1, units 2, updated 3, first 4 and last 5.
        row.units = q->value(column++).toLongLong();
        row.updated = q->value(column++).toLongLong();
        row.first = TimeOf(q->value(column++));
        row.last = TimeOf(q->value(column++));
        // The line's row of an empty store: no units, no row.
        if (row.units > 0)
            *out << row;
    }
    link.finish();
    return std::nullopt;
}

// Tries "today", a span back, a bare date and a full time, in that order. The result may be in
// local time; TimeValue turns it into UTC when it is bound.
std::optional<QDateTime> ParseSince(const QString &text, const QDateTime &now, QString *problem)
{
    const QString t = text.trimmed();
    if (t == QLatin1String("today"))
        return QDateTime(now.toLocalTime().date(), QTime(0, 0));
    // Six digits at most keep the product small: 999999d is 86399913600 seconds, well inside
    // qint64. "8h" gives 8 * 3600, so 28800 seconds before now.
    static const QRegularExpression back(QStringLiteral("^(\\d{1,6})([mhd])$"));
    if (const QRegularExpressionMatch m = back.match(t); m.hasMatch()) {
        const qint64 n = m.captured(1).toLongLong();
        const qint64 unit = m.captured(2) == QLatin1String("m") ? 60 : m.captured(2) == QLatin1String("h") ? 3600 : 86400;
        return now.addSecs(-n * unit);
    }
    static const QRegularExpression date(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    // Text shaped like a date but naming no real day, such as 2026-02-30, skips the else branch
    // and ends in the problem message.
    if (date.match(t).hasMatch()) {
        const QDate d = QDate::fromString(t, Qt::ISODate);
        if (d.isValid())
            return QDateTime(d, QTime(0, 0));
    } else {
        // Qt reads a time without a zone as local time, as the operator means it.
        const QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
        if (dt.isValid() && t.contains(QLatin1Char('T')))
            return dt;
    }
    if (problem)
        *problem = QStringLiteral("--since wants a time: 2026-12-18, 2026-12-18T06:00, 2026-12-18T06:00Z, today, "
                                  "or a time back from now as 8h, 30m, 2d; not \"%1\"")
                       .arg(text);
    return std::nullopt;
}

} // namespace store
