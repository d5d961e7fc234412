#pragma once
// IDs from the line's store (`--id-counter store:NAME`): numbers of the counter NAME, given across
// every station of the line, by the rules of the counter file. Reserved in the store (a
// transaction that has committed) before reserve() returns, so before the first byte that carries
// one goes out; committed when the unit ended updated, freed when it did not (the lowest freed
// number goes to the next unit, of whichever station); an ID reserved by a process that died is
// lost, never given again, and said by the next station that opens the source. The ids table's
// unique (kind, value) has the last word: a value taken some other way (by hand) is skipped.
//
// One thread of the source's own with one connection does the store's work; the runs' threads
// call reserve(), commit() and release() at once from many ports, and wait for their turn there
// (a connection a port would cost a busy server hundreds). Each process holds a session: a row in
// `sessions`, and a lock only it holds while it lives (PostgreSQL: an advisory lock of its
// connection; SQLite: a lock on a file in PATH.sessions/). A session whose lock another process
// can take has ended without closing: its reserved IDs become lost.
//
// While the store is away reserve() says Wait with the reason, at once: the source's thread tries
// the connection again in the background, after 0.5 s, 1 s, 2 s ... up to 5 s, never on a caller's
// time. A commit or a release the store did not take is kept and done when it is back (should the
// process die first, the ID is lost, which is safe).
//
//   QString why;
//   auto ids = store::StoreIds::open(target, "serial", station, program, &why);
//   if (!ids) ... exit 2 with why
//   for (const QString &line : ids->lostAtOpen()) ... say it
//   store::Reservation r = ids->reserve(port, unitUuid);   // Given, Wait (ask again), Failed

#include "IdSource.h"
#include "SqlLink.h"
#include "StoreUrl.h"

#include <QDateTime>
#include <QString>
#include <QThread>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace store {

class StoreIds : public IdSource {
public:
    struct Options {
        // A counter that is not in the store is made, starting here; without it, open() refuses
        // a counter NAME it does not find (a name mistyped would start a second series at 1).
        std::optional<std::uint64_t> createFirst;
        std::chrono::milliseconds firstRetry{500};
        std::chrono::milliseconds lastRetry{5000};
        std::chrono::milliseconds heartbeat{5000};  // an idle connection is asked this often
    };

    // Connects, checks the counter, opens the session and finds the sessions of processes that
    // died. nullptr with the reason in *why (the station should not start then).
    static std::unique_ptr<StoreIds> open(const StoreTarget &target, const QString &counter, const QString &station,
                                          const QString &program, QString *why, const Options &options);
    static std::unique_ptr<StoreIds> open(const StoreTarget &target, const QString &counter, const QString &station,
                                          const QString &program, QString *why)
    {
        return open(target, counter, station, program, why, Options{});
    }
    // Ends the session: an ID still reserved then (neither committed nor released) is lost.
    ~StoreIds() override;

    QString describe() const override;
    // "serial 1041: reserved by bench-2 (process 4242) on COM5 at 2026-12-18T10:00:00.000Z, lost"
    QStringList lostAtOpen() const override { return m_lost; }
    Reservation reserve(const QString &port, const QString &unitUuid) override;
    QString commit(const QString &value, const QString &unitUuid) override;
    void release(const QString &value, const QString &unitUuid) override;

    // Whether the store answered the last attempt; why not when it did not.
    bool reachable() const;
    QString why() const;
    // Commits and releases the store has not taken yet (done when it is back).
    int deferred() const;
    // The session's number in the store's sessions table.
    qint64 session() const { return m_session; }

private:
    struct Deferred {
        bool commit = false;
        QString value, unit;
    };

    StoreIds(const StoreTarget &target, const QString &counter, const QString &station, const QString &program,
             const Options &options);
    // Runs `work` on the source's thread and waits for it.
    void call(const std::function<void()> &work);
    void loop();
    // On the source's thread: a connection with the session held, or the fault. `force` tries now,
    // whatever the back-off says.
    std::optional<StoreFault> connect(bool force);
    // On the source's thread, for a caller's work: the connection as it is, or why there is none.
    std::optional<StoreFault> ready();
    std::optional<StoreFault> holdSession();
    std::optional<StoreFault> sweep();
    void away(const StoreFault &fault);
    void endSession();
    QString commitNow(const QString &value, const QString &unit, std::optional<StoreFault> *fault);
    std::optional<StoreFault> releaseNow(const QString &value, const QString &unit);
    void retryDeferred();
    QString sessionLockPath(qint64 session) const;

    const StoreTarget m_target;
    const QString m_counter, m_station, m_program;
    const Options m_options;

    // The source's thread alone touches these.
    std::unique_ptr<SqlLink> m_link;
    qint64 m_session = 0;
    std::unique_ptr<class SessionLock> m_sessionLock;
    std::chrono::steady_clock::time_point m_nextAttempt{};
    std::chrono::steady_clock::time_point m_lastUse{};
    std::chrono::milliseconds m_retry;
    std::deque<Deferred> m_deferred;
    QStringList m_lost;  // written before open() returns, read-only after

    mutable std::mutex m_mutex;  // guards what follows
    std::condition_variable m_wake;      // work to do, or the end
    std::condition_variable m_finished;  // a call's work done
    std::deque<std::function<void()>> m_work;
    bool m_stop = false;
    bool m_reachable = false;
    QString m_why;
    std::optional<StoreFault> m_fault;  // the last failure, while away
    int m_deferredCount = 0;
    std::unique_ptr<QThread> m_thread;  // a StoreThread
};

} // namespace store
