#pragma once
// What a report already holds that a new unit must not repeat: the IDs of the units recorded as
// updated, and the last unit number (the engine numbers on after it: a unit number is never given
// twice in one report). The guard keeps an ID that went to an updated unit from going to another
// one, unless repeats are allowed (a board flashed again on purpose).

#include <QSet>
#include <QString>

#include <mutex>

namespace store {

struct RecordedUnits {
    QSet<QString> updatedIds;  // the `unit_id` of every line whose `result` is "updated"
    long lastUnit = 0;         // the highest `unit` number in it; 0 for a new report
    long linesPassedOver = 0;  // lines that are no JSON object: the last one cut by a power cut
};

// Reads the report's lines (JSON Lines, see UnitRecord.h; older lines have no `unit_id`). A report
// that is not there yet is an empty one. Empty when read, else why, with the system's reason.
QString ReadRecordedUnits(const QString &reportPath, RecordedUnits *units);

// Shared by a source and the engine; called from the runs' threads.
class RepeatGuard {
public:
    // `reportPath` names where `recorded` came from, for the refusal's words; empty when there is
    // no report.
    RepeatGuard(const QString &reportPath, const QSet<QString> &recorded, bool allowRepeat);

    // Empty when `id` may go to a new unit, else why not: the ID and where it was recorded.
    QString refusal(const QString &id) const;
    // `id` went to a unit that ended updated (committed): no other unit takes it from now on.
    void learn(const QString &id);
    bool allowsRepeats() const { return m_allowRepeat; }

private:
    const QString m_reportPath;
    const bool m_allowRepeat;
    mutable std::mutex m_lock;
    QSet<QString> m_recorded;  // found in the report
    QSet<QString> m_learned;   // committed since
};

} // namespace store
