#pragma once
// Numbers from a counter file: a small text file a person can read (and set "next" in, while no
// station has it open), rewritten whole at every change through a file beside it that is renamed
// over it (DurableFile.h). Rewritten, not journalled: it stays a few lines however many units
// pass, and its state is read at a glance; two flushes a change cost nothing beside a unit.
//
//   next 43           given next; each later one "step" more ("none" once past the last number)
//   step 1
//   free 38 41        of units that failed: given first, the lowest first
//   reserved 42       on units now; found at a start, lost with the process that held them
//   lost 12 13        never given again
//
// Every number listed is below "next", so numbers taken from "next" on are new.

#include "FileLock.h"
#include "IdSource.h"
#include "RecordedIds.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace store {

struct CounterSettings {
    QString path;
    std::uint64_t start = 1;            // the first number, when the file is made
    std::optional<std::uint64_t> step;  // nullopt: the file's own (1 in a new one); else written into it
};

class CounterIdSource final : public IdSource {
public:
    // Takes the file's lock, reads the file (makes it at `start` when it is not there) and moves the
    // numbers it finds reserved to the lost (lostAtOpen), where the first change writes them. A start
    // that ends before any change says them again: said at least once, never given. `guard`, when given,
    // refuses a number recorded as updated (Failed, naming it and the report) and learns each one
    // committed. nullptr with the reason in *why.
    static std::unique_ptr<CounterIdSource> open(const CounterSettings &settings,
                                                 std::shared_ptr<RepeatGuard> guard, QString *why);

    QString describe() const override;
    QStringList lostAtOpen() const override;
    Reservation reserve(const QString &port, const QString &unitUuid) override;
    QString commit(const QString &value, const QString &unitUuid) override;
    // A number that cannot be written free stays reserved: the next start says it lost.
    void release(const QString &value, const QString &unitUuid) override;

    const QString &path() const { return m_path; }

private:
    struct State {
        std::optional<std::uint64_t> next;  // nullopt: every number was given
        std::uint64_t step = 1;
        std::set<std::uint64_t> free;
        std::map<std::uint64_t, QString> reserved;  // number -> the unit's UUID
        std::set<std::uint64_t> lost;
    };

    CounterIdSource(const QString &path, std::shared_ptr<RepeatGuard> guard);
    static QString parse(const QByteArray &text, const QString &path, State *state);
    QByteArray text() const;
    // The state on the disk; empty when it is, else the system's reason.
    QString write() const;

    const QString m_path;
    const std::shared_ptr<RepeatGuard> m_guard;
    ostra::FileLock m_lock;
    mutable std::mutex m_mutex;
    State m_state;
    QStringList m_lostAtOpen;
};

} // namespace store
