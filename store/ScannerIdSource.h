#pragma once
// IDs read from the boards themselves: the front end gives each port's row the code a barcode
// scanner typed into it (offer), and the port's next unit takes it. A code is checked when it is
// offered, so that a wrong one is refused on the spot: against the pattern, against the codes
// other ports hold (waiting for their next unit, or on their unit now), and against those
// recorded as updated. Nothing is kept on the disk: a code lives on its board.
//
// A unit that fails gives its code up: it waits for no unit then, and the board's code is
// scanned again for its next try (the board in the fixture may have changed meanwhile).

#include "IdSource.h"
#include "RecordedIds.h"

#include <QHash>
#include <QRegularExpression>

#include <functional>
#include <memory>
#include <mutex>

namespace store {

class ScannerIdSource final : public IdSource {
public:
    // `pattern`, as the operator wrote it (CheckIdPattern checked it), a code must match whole; an
    // empty one lets every code through. `guard`, when given, refuses a code recorded as updated and
    // learns each one committed.
    ScannerIdSource(const QString &pattern, std::shared_ptr<RepeatGuard> guard);

    QString describe() const override;
    // Wait ("waiting for the board's ID ...") until a code was offered for the port.
    Reservation reserve(const QString &port, const QString &unitUuid) override;
    QString commit(const QString &value, const QString &unitUuid) override;
    void release(const QString &value, const QString &unitUuid) override;

    // The code read for `port`'s next unit (spaces around it taken off). Empty when it was taken,
    // in place of one waiting there before; else why not, in words the window shows.
    QString offer(const QString &port, const QString &code);
    // The code waiting for `port`'s next unit; empty when none.
    QString waiting(const QString &port) const;
    // The code waiting for `port`'s next unit given up (the operator cleared the row).
    void withdraw(const QString &port);
    // Told, on the offering thread and outside the source's lock, each time a code was taken for a
    // port: a run told to wait can ask again.
    void setOffered(std::function<void(const QString &port)> handler);

private:
    QString refusal(const QString &port, const QString &code) const;  // under m_mutex

    const QString m_patternText;
    const QRegularExpression m_pattern;  // anchored
    const std::shared_ptr<RepeatGuard> m_guard;
    mutable std::mutex m_mutex;
    QHash<QString, QString> m_waiting;            // port -> code for its next unit
    struct Held {
        QString port, unit;
    };
    QHash<QString, Held> m_held;                  // code -> the unit it is on
    std::function<void(const QString &)> m_offered;
};

} // namespace store
