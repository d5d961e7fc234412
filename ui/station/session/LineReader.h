#pragma once
// What the station's window reads from the line's store for the operator: the line's totals since
// local midnight (every station's units, beside this station's own), and a unit's history from its
// ID. Each read runs on a thread of its own with a connection of its own, so that a slow or absent
// server never holds up the window; the answers come back on the owner's thread.

#include "StoreQueries.h"
#include "StoreUrl.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <optional>

namespace station {

class LineReader : public QObject {
    Q_OBJECT
public:
    // How often the line's totals are read while a store is set (and after each unit that reached it).
    static constexpr std::chrono::seconds TotalsInterval{30};

    explicit LineReader(QObject *parent = nullptr);
    ~LineReader() override;

    // The store read from; none stops the reads and forgets the figures.
    void setTarget(const std::optional<store::StoreTarget> &target);
    bool active() const { return m_target.has_value(); }

    // The line's totals read again now (once the read under way, if any, is done).
    void readTotals();
    // The units whose ID is `id`; historyRead() brings them.
    void readHistory(const QString &id);

    // The last figures read, and when; absent before the first answer.
    const std::optional<store::YieldRow> &totals() const { return m_totals; }
    QDateTime totalsAt() const { return m_totalsAt; }
    // Why the last read failed; empty when it answered.
    QString away() const { return m_away; }
    // For the readout: "12 units, 11 updated, 1 failed (91.7 %)", with the store's absence said
    // and the time of the figures kept (why: away()); empty without a store.
    QString totalsText() const;

Q_SIGNALS:
    void totalsChanged();
    // `fault` is empty when the store answered.
    void historyRead(const QString &id, const store::History &history, const QString &fault);

private:
    class Worker;
    void totalsAnswered(quint64 generation, const std::optional<store::YieldRow> &row, const QString &fault);

    std::optional<store::StoreTarget> m_target;
    quint64 m_generation = 0;  // answers for an earlier target are dropped
    bool m_reading = false, m_again = false;
    std::optional<store::YieldRow> m_totals;
    QDateTime m_totalsAt;
    QString m_away;
    QTimer m_timer;
    QTimer m_soon;  // the first read of a store just set
    QThread m_thread;
    Worker *m_worker;
};

} // namespace station
