#pragma once
// What lets a station's next unit begin: the ID source's reservation, behind the station's own
// reason to hold every port (the line's store has a full queue of records: a unit that began now
// would have no room for its record but the report). Stands before the ID source, or in place of
// none, so that a port held waits as for an ID that is not there yet: it says why, rests its
// port, asks again, and goes on by itself once the reason is gone.

#include "IdSource.h"

#include <QString>

#include <memory>
#include <mutex>

namespace flash {

class UnitGate : public store::IdSource {
public:
    // `ids` may be null: units then take no ID, and the gate gives an empty one.
    explicit UnitGate(std::shared_ptr<store::IdSource> ids) : m_ids(std::move(ids)) {}

    const std::shared_ptr<store::IdSource> &ids() const { return m_ids; }
    // No unit begins until open(): each port waits with `why`.
    void hold(const QString &why);
    void open();
    bool held() const;

    QString describe() const override { return m_ids ? m_ids->describe() : QString(); }
    QStringList lostAtOpen() const override { return m_ids ? m_ids->lostAtOpen() : QStringList(); }
    store::Reservation reserve(const QString &port, const QString &unitUuid) override;
    QString commit(const QString &value, const QString &unitUuid) override;
    void release(const QString &value, const QString &unitUuid) override;

private:
    const std::shared_ptr<store::IdSource> m_ids;
    mutable std::mutex m_mutex;
    QString m_held;  // empty: open
};

} // namespace flash
