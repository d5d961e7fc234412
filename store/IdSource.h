#pragma once
// Where the units' IDs come from: a counter, a list, a scanner, or a line's database. One ID is
// given to one unit at a time across every port of the process (sources are called from the runs'
// threads). An ID is reserved durably before the first byte that carries it goes out, committed
// once its unit ended updated (before the unit's record is written), and freed when the unit
// failed, for the next unit to take. An ID reserved by a process that died (kill -9, power cut)
// is never given again: it is lost, and the next start says which.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace store {

struct Reservation {
    enum class Kind {
        Given,   // `value` is the unit's
        Wait,    // none now (a scanner with no code yet, a store away): `why`; ask again later
        Failed,  // none to give (a list used up, a counter file that cannot be written): `why`
    };
    Kind kind = Kind::Failed;
    QString value;                 // as written into the image and the record
    std::optional<std::uint64_t> number;  // for numbers (counters), the value as a number
    QString why;
};

class IdSource {
public:
    virtual ~IdSource() = default;
    // "counter /var/lib/line/serial.txt", "list ids.txt", "store serial", "scanner"
    virtual QString describe() const = 0;
    // IDs found reserved by a process that died, when the source was opened; said once at start.
    virtual QStringList lostAtOpen() const { return {}; }
    // The next ID for the unit `unitUuid` on `port`; on the disk (or in the store) when Given.
    virtual Reservation reserve(const QString &port, const QString &unitUuid) = 0;
    // The unit ended updated. Empty on success, else why (the unit's record says it).
    virtual QString commit(const QString &value, const QString &unitUuid) = 0;
    // The unit did not end updated: the ID goes to a later unit.
    virtual void release(const QString &value, const QString &unitUuid) = 0;
};

} // namespace store
