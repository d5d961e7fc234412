/*
 * Turns the command line's store options into a checked request, then answers it from the line's
 * store. AddStoreOptions() declares the options, ReadStoreOptions() checks how they combine and
 * fills Options, and the command chosen there later runs as HistoryCommand() or YieldCommand().
 * Both commands read their whole answer into memory before they print, so a failed read leaves no
 * half table on stdout. Rows go to stdout and remarks to stderr, so a script can take the one
 * without the other. Both count on ReadStoreOptions() having made sure that a store is set.
 */
#include "StoreCommands.h"

#include "Console.h"
#include "ExitCode.h"
#include "JsonWriter.h"

#include "SqlLink.h"
#include "StoreQueries.h"

#include <cstdio>

namespace flash {

namespace {

// The message goes through Printable() because it can quote what the user typed, as the refusal of
// a --by value does.
int Usage(const QString &message)
{
    std::fprintf(stderr, "ostra-flash: %s (see --help)\n", qPrintable(Printable(message)));
    return ExitUsage;
}

// A store that cannot be asked ends with the status of a usage error, which a script can tell from
// HistoryCommand()'s answer that no unit has the ID.
int StoreError(const store::StoreFault &f)
{
    std::fprintf(stderr, "ostra-flash: %s\n", qPrintable(Printable(f.message())));
    return ExitUsage;
}

// In UTC, so that times from several zones compare as they stand: 06:00 at +01:00 reads
// 05:00:00.000Z. The "-" for an invalid time is meant for the table; the JSON rows test isValid()
// first and pass an empty string instead.
QString Time(const QDateTime &t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("-");
}

// Columns padded to their widest cell, two spaces apart; `right` columns (numbers) to the right.
QString Table(const QList<QStringList> &rows, const QList<bool> &right)
{
    QList<qsizetype> widths;
    for (const QStringList &row : rows)
        for (qsizetype i = 0; i < row.size(); ++i) {
            // One new width a step is enough, since i rises by one. Rows may differ in length.
            if (widths.size() <= i)
                widths << 0;
            widths[i] = std::max(widths[i], row[i].size());
        }
    QString out;
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (i)
                line += QStringLiteral("  ");
            const QString cell = Printable(row[i]);
            // value() gives false past the end of the list, so an empty `right` sets every column
            // to the left. The last column, when set to the left, is padded to 0, that is not at
            // all, which keeps trailing blanks off the line.
            line += right.value(i) ? cell.rightJustified(widths[i]) : cell.leftJustified(i + 1 < row.size() ? widths[i] : 0);
        }
        out += line + QLatin1Char('\n');
    }
    return out;
}

// The callers build all their rows in one string, so it is emptied here for the next one.
void JsonLine(std::string &line)
{
    Out(QString::fromStdString(line));
    line.clear();
}

// A connection for one question; nullopt when it opens.
std::optional<store::StoreFault> Open(store::SqlLink &link)
{
    return link.open(store::SqlLink::Create::Never);
}

} // namespace

StoreOptions AddStoreOptions(QCommandLineParser &p)
{
    // Options with a value name (S, ID, TIME, WHAT) take a value; --yield and --json have none and
    // are plain switches.
    StoreOptions o{
        QCommandLineOption(QStringLiteral("store"),
                           QStringLiteral("The line's store: sqlite:PATH or postgresql://USER@HOST[:PORT]/DB (also "
                                          "postgresql:///DB?host=/socket/dir). No password in it: PGPASSWORD or the "
                                          "password file, as PostgreSQL's own tools read them. With a port, each unit's record goes "
                                          "there too, after the report has it (needs --report; what waits for the store is kept "
                                          "in FILE.store-queue)."),
                           QStringLiteral("S")),
        QCommandLineOption(QStringLiteral("history"),
                           QStringLiteral("Print every unit with this ID across the line (needs --store), newest first: "
                                          "time, result, station, port, the image's SHA-256."),
                           QStringLiteral("ID")),
        QCommandLineOption(QStringLiteral("yield"),
                           QStringLiteral("Print the line's units, updated, failed and yield from the store (needs "
                                          "--store), for the whole line or --by station, port, hour or file.")),
        QCommandLineOption(QStringLiteral("since"),
                           QStringLiteral("With --yield: only units that ended from TIME on: 2026-12-18, "
                                          "2026-12-18T06:00 (local time), ...Z or ...+01:00, today, or back from now: "
                                          "8h, 30m, 2d."),
                           QStringLiteral("TIME")),
        QCommandLineOption(QStringLiteral("by"), QStringLiteral("With --yield: a row a station, port, hour (UTC) or file."),
                           QStringLiteral("WHAT")),
        QCommandLineOption(QStringLiteral("json"),
                           QStringLiteral("With --history or --yield: one JSON object a row on stdout instead of the table.")),
    };
    // The parser keeps copies; the options in `o` go back to the caller because ReadStoreOptions()
    // asks the parser by them. A new member of StoreOptions has to join this list too, or the
    // parser refuses it as unknown.
    for (const QCommandLineOption *option : {&o.store, &o.history, &o.yield, &o.since, &o.by, &o.json})
        p.addOption(*option);
    return o;
}

// nullopt means "go on", not that a question was asked: without --history and --yield the command
// stays as it was. The options are filled along the way, so after a usage error they may be half
// filled.
std::optional<int> ReadStoreOptions(const QCommandLineParser &p, const StoreOptions &given, const QStringList &files,
                                    Options &o)
{
    // Read before the question is looked at, as an ordinary run takes --store as well.
    if (p.isSet(given.store)) {
        QString problem;
        o.store = store::ParseStoreUrl(p.value(given.store), &problem);
        if (!o.store)
            return Usage(QStringLiteral("--store: ") + problem);
    }
    const bool history = p.isSet(given.history), yield = p.isSet(given.yield);
    if (!history && !yield) {
        // Without a question these three would have no effect, so the first one set is refused by
        // name, in the order of this list: --json with --by is answered with --by.
        for (const QCommandLineOption *option : {&given.since, &given.by, &given.json})
            if (p.isSet(*option))
                return Usage(QStringLiteral("--%1 goes with --history or --yield").arg(option->names().first()));
        return std::nullopt;
    }
    if (history && yield)
        return Usage(QStringLiteral("--history and --yield are two questions: ask one at a time"));
    const QString asked = history ? QStringLiteral("--history") : QStringLiteral("--yield");
    if (!files.isEmpty())
        return Usage(asked + QStringLiteral(" takes no file"));
    // A store that did not parse has already returned above, so what is refused here is a missing
    // --store.
    if (!o.store)
        return Usage(asked + QStringLiteral(" asks the line's store: give it with --store"));
    o.rowsAsJson = p.isSet(given.json);
    if (history) {
        if (p.isSet(given.since) || p.isSet(given.by))
            return Usage(QStringLiteral("--since and --by go with --yield"));
        o.historyId = p.value(given.history);
        // isSet() is true for an empty value as well, so that needs a refusal of its own.
        if (o.historyId.isEmpty())
            return Usage(QStringLiteral("--history wants an ID"));
        o.command = Command::History;
        return std::nullopt;
    }
    o.command = Command::Yield;
    if (p.isSet(given.since)) {
        QString problem;
        // The current time is handed over as the point from which a span such as 8h counts back.
        const auto since = store::ParseSince(p.value(given.since), QDateTime::currentDateTime(), &problem);
        if (!since)
            return Usage(problem);
        o.since = *since;
    }
    if (p.isSet(given.by)) {
        const auto by = store::YieldByFromName(p.value(given.by));
        if (!by)
            return Usage(QStringLiteral("--by is station, port, hour or file, not \"%1\"").arg(p.value(given.by)));
        o.yieldBy = *by;
    }
    return std::nullopt;
}

int HistoryCommand(const Options &o)
{
    // Dereferenced without a test: ReadStoreOptions() sets Command::History only once a store is
    // there.
    store::SqlLink link(*o.store, QStringLiteral("query"));
    if (const auto f = Open(link))
        return StoreError(*f);
    store::History h;
    if (const auto f = store::ReadHistory(link, o.historyId, &h))
        return StoreError(*f);
    if (o.rowsAsJson) {
        std::string line;
        for (const store::HistoryUnit &u : h.units) {
            ostra::JsonWriter(line)
                .text("unit_id", u.unitId)
                .text("uuid", u.uuid)
                .textOrNull("start", u.start.isValid() ? Time(u.start) : QString())
                .textOrNull("end", u.end.isValid() ? Time(u.end) : QString())
                .textOrNull("station", u.station)
                .text("port", u.port)
                .text("result", u.result)
                .textOrNull("image_sha256", u.imageSha256)
                .textOrNull("file", u.file)
                .textOrNull("sha256", u.sha256)
                .text("message", u.message)
                .end();
            JsonLine(line);
        }
    } else if (!h.units.isEmpty()) {
        // Reached only with at least one unit, so an ID without units leaves stdout empty rather
        // than showing a lone heading.
        QList<QStringList> rows{{QStringLiteral("end"), QStringLiteral("result"), QStringLiteral("station"),
                                 QStringLiteral("port"), QStringLiteral("image_sha256")}};
        for (const store::HistoryUnit &u : h.units)
            rows << QStringList{Time(u.end), u.result, u.station.isEmpty() ? QStringLiteral("-") : u.station, u.port,
                                u.imageSha256.isEmpty() ? QStringLiteral("-") : u.imageSha256};
        Out(Table(rows, {}));
    }
    // What stdio still holds for stdout goes out ahead of the remarks on stderr, which keeps the
    // two in order on a shared terminal.
    std::fflush(stdout);
    if (!o.quiet) {
        // What the store's IDs say of it, for an ID it gave: lost, freed, still reserved.
        for (const store::HistoryId &id : h.ids)
            std::fprintf(stderr, "ostra-flash: %s\n",
                         qPrintable(Printable(QStringLiteral("the store's ID %1 %2 is %3%4, since %5")
                                                  .arg(id.kind, id.value, id.state,
                                                       id.station.isEmpty() ? QString()
                                                                            : QStringLiteral(" (%1 on %2)").arg(id.station, id.port),
                                                       Time(id.changed)))));
        // An ID the store gave but no unit carries gets both remarks: its state above and this
        // one.
        if (h.units.isEmpty())
            std::fprintf(stderr, "ostra-flash: no unit with the ID %s in the store %s\n", qPrintable(Printable(o.historyId)),
                         qPrintable(o.store->shown()));
    }
    // Only units decide the status. An ID that is merely reserved or lost still counts as not
    // found, and --quiet changes nothing here.
    return h.units.isEmpty() ? ExitRefused : ExitUpdated;
}

int YieldCommand(const Options &o)
{
    store::SqlLink link(*o.store, QStringLiteral("query"));
    if (const auto f = Open(link))
        return StoreError(*f);
    QList<store::YieldRow> rows;
    if (const auto f = store::ReadYield(link, o.since, o.yieldBy, &rows))
        return StoreError(*f);
    const QStringList keys = store::YieldKeyNames(o.yieldBy);
    // The whole is summed from the rows, so it needs no second query. Its yield rests on the
    // summed counts, not on a mean of the rows' yields: rows of 10 units with 9 updated and 90
    // with 45 add up to 100 and 54.
    store::YieldRow total;
    for (const store::YieldRow &r : rows) {
        total.units += r.units;
        total.updated += r.updated;
        // The first valid time has to be taken without comparing: an invalid QDateTime sorts
        // before the valid ones, so no row would ever be earlier than the empty total. Rows
        // without a time are passed over.
        if (r.first.isValid() && (!total.first.isValid() || r.first < total.first))
            total.first = r.first;
        if (r.last.isValid() && (!total.last.isValid() || r.last > total.last))
            total.last = r.last;
    }
    // Each key's rows, then the line's whole; without --by, the whole alone.
    QList<store::YieldRow> shown = keys.isEmpty() ? QList<store::YieldRow>{} : rows;
    // The whole is always the last row, and both outputs below recognise it by that position. An
    // empty answer still shows it, with 0 units.
    shown << total;
    if (o.rowsAsJson) {
        std::string line;
        for (qsizetype i = 0; i < shown.size(); ++i) {
            const store::YieldRow &r = shown[i];
            ostra::JsonWriter j(line);
            const bool whole = i + 1 == shown.size();
            for (qsizetype k = 0; k < keys.size(); ++k) {
                const std::string key = keys[k].toStdString();
                j.textOrNull(key, whole ? QString() : r.key.value(k));
            }
            j.boolean("total", whole)
                .number("units", r.units)
                .number("updated", r.updated)
                .number("failed", r.failed());
            // With no units there is no yield to tell, so it is null rather than 0, which would
            // read as every unit having failed. Otherwise it is a fraction with four decimals,
            // such as 0.9730.
            if (r.units)
                j.fixed("yield", r.yield(), 4);
            else
                j.null("yield");
            j.textOrNull("first", r.first.isValid() ? Time(r.first) : QString())
                .textOrNull("last", r.last.isValid() ? Time(r.last) : QString())
                .end();
            JsonLine(line);
        }
    } else {
        QList<QStringList> table{keys + QStringList{QStringLiteral("units"), QStringLiteral("updated"), QStringLiteral("failed"),
                                                    QStringLiteral("yield")}};
        // Key columns are text and go to the left, the four figures to the right. Both lists must
        // keep the order in which the cells are added below.
        QList<bool> right(keys.size(), false);
        right << true << true << true << true;
        for (qsizetype i = 0; i < shown.size(); ++i) {
            const store::YieldRow &r = shown[i];
            QStringList cells;
            const bool whole = i + 1 == shown.size();
            for (qsizetype k = 0; k < keys.size(); ++k)
                cells << (whole ? (k == 0 ? QStringLiteral("all") : QString()) : r.key.value(k, QStringLiteral("-")));
            // A blank key in an ordinary row means the value is missing and becomes "-". The
            // whole's row keeps its blanks, which only follow "all" when there are several key
            // columns.
            if (!whole)
                for (QString &c : cells)
                    if (c.isEmpty())
                        c = QStringLiteral("-");
            // The table shows a percentage where JSON has the fraction: 0.973 becomes 97.3%.
            cells << QString::number(r.units) << QString::number(r.updated) << QString::number(r.failed())
                  << (r.units ? QString::number(100.0 * r.yield(), 'f', 1) + QLatin1Char('%') : QStringLiteral("-"));
            table << cells;
        }
        Out(Table(table, right));
    }
    std::fflush(stdout);
    if (!o.quiet)
        std::fprintf(stderr, "ostra-flash: %s in the store %s%s\n",
                     qPrintable(total.units == 1 ? QStringLiteral("1 unit") : QStringLiteral("%1 units").arg(total.units)),
                     qPrintable(o.store->shown()),
                     qPrintable(o.since.isValid() ? QStringLiteral(" that ended since ") + Time(o.since) : QString()));
    // Unlike HistoryCommand(), finding nothing is no refusal here: 0 units is an answer too.
    return ExitUpdated;
}

} // namespace flash
