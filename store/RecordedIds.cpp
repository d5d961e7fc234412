/*
 * Gathers from a report the IDs and the highest unit number it holds, and answers whether an ID
 * may go to a new unit. ReadRecordedUnits() cuts the file into lines and TakeLine() adds each to
 * the totals; the guard starts from a copy of the resulting ID set and grows a second one through
 * learn().
 */
#include "RecordedIds.h"

#include "SharedReadFile.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace store {

namespace {

// Blank lines are not counted as passed over, nor is the empty rest after a final newline.
void TakeLine(const QByteArray &line, RecordedUnits *units)
{
    if (line.trimmed().isEmpty())
        return;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        ++units->linesPassedOver;
        return;
    }
    const QJsonObject o = doc.object();
    // Every result counts here, not just "updated": units 3, 7 and 5 give 7. A line without a
    // number yields 0 and changes nothing.
    units->lastUnit = qMax(units->lastUnit, long(o.value(QLatin1String("unit")).toInteger()));
    const QJsonValue id = o.value(QLatin1String("unit_id"));
    if (o.value(QLatin1String("result")).toString() == QLatin1String("updated") && id.isString()
        && !id.toString().isEmpty())
        units->updatedIds.insert(id.toString());
}

} // namespace

QString ReadRecordedUnits(const QString &reportPath, RecordedUnits *units)
{
    *units = RecordedUnits{};
    if (!QFile::exists(reportPath))
        return {};
    ostra::SharedReadFile file;
    if (const auto refused = file.open(reportPath))
        return QStringLiteral("the report %1 cannot be read: %2").arg(reportPath, ostra::WithCode(*refused));
    // Holds the start of a line whose end is in a later chunk: `{"unit":1` and then `2}` are
    // parsed together as unit 12.
    QByteArray pending;
    char chunk[64 * 1024];
    for (;;) {
        ostra::SystemError why;
        const qint64 got = file.read(chunk, sizeof chunk, &why);
        if (got < 0)
            return QStringLiteral("the report %1 cannot be read: %2").arg(reportPath, ostra::WithCode(why));
        if (got == 0)
            break;
        pending.append(chunk, got);
        qsizetype from = 0;
        for (qsizetype end; (end = pending.indexOf('\n', from)) >= 0; from = end + 1)
            TakeLine(pending.mid(from, end - from), units);
        // `from` is now just past the last newline, or 0 when there was none, so only the
        // unfinished line stays.
        pending.remove(0, from);
    }
    // The last line without its newline: whole when it parses, else cut.
    TakeLine(pending, units);
    return {};
}

RepeatGuard::RepeatGuard(const QString &reportPath, const QSet<QString> &recorded, bool allowRepeat)
    : m_reportPath(reportPath), m_allowRepeat(allowRepeat), m_recorded(recorded)
{
}

// Reserves nothing: two threads asking about the same ID can both get an empty answer, so the
// caller has to keep units in progress apart.
QString RepeatGuard::refusal(const QString &id) const
{
    if (m_allowRepeat)
        return {};
    const QString again = QStringLiteral(": a new unit takes an ID that no updated unit has; to flash that board "
                                         "again on purpose, allow repeated IDs");
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_recorded.contains(id))
        return QStringLiteral("ID %1 is recorded as updated in the report %2").arg(id, m_reportPath) + again;
    if (m_learned.contains(id))
        return QStringLiteral("ID %1 went to a unit updated since this station started").arg(id) + again;
    return {};
}

void RepeatGuard::learn(const QString &id)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Keeps the two sets disjoint when a recorded ID is committed again with repeats allowed.
    if (!m_recorded.contains(id))
        m_learned.insert(id);
}

} // namespace store
