/*
 * Gives out numbered IDs from a database shared by several stations and records what became of
 * them: reserved, committed, freed or lost. Reserving, committing and releasing go through call()
 * to one thread running loop(), which owns the connection, the session and the queue of postponed
 * work; m_mutex guards the work list and the state that callers read directly. open() connects,
 * checks the counter and sweeps dead sessions before it hands the source out. A reservation
 * carries its session's number, which is how a later sweep() finds what a dead process left
 * behind.
 */
#include "StoreIds.h"

#include "FileLock.h"
#include "SqlLink.h"
#include "StoreSchema.h"
#include "StoreThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSqlQuery>


namespace store {

namespace {

// The first key of the sessions' advisory locks (the schema's lock shares it, with 0).
constexpr int LockKey = 1332966514;
// A reservation whose value is taken some other way is tried with the next number, this often.
constexpr int TakenTries = 1000;

// A null value typed as a string, which Qt SQL binds as SQL NULL; an empty program name is stored
// this way rather than as an empty text.
QVariant Null()
{
    return QVariant(QMetaType(QMetaType::QString));
}

qint64 ProcessId()
{
    return QCoreApplication::applicationPid();
}

} // namespace

// SQLite's sessions: a lock on PATH.sessions/N.lock, held by the process while it lives.
class SessionLock {
public:
    // The class stands outside the unnamed namespace because the header declares SessionLock in
    // store for its unique_ptr; moved inside, it would be a different type.
    ostra::FileLock lock;
};

StoreIds::StoreIds(const StoreTarget &target, const QString &counter, const QString &station, const QString &program,
                   const Options &options)
    : m_target(target), m_counter(counter), m_station(station), m_program(program), m_options(options),
      m_retry(options.firstRetry)
{
    // Started in the constructor's body, when the mutex, the conditions and the queues that loop()
    // uses at once have been constructed.
    m_thread = std::make_unique<StoreThread>(QStringLiteral("store ids"), [this] { loop(); });
    m_thread->start();
}

StoreIds::~StoreIds()
{
    // The session has to be ended on the source's thread, the only one that may use the
    // connection, so this comes before the order to stop.
    call([this] { endSession(); });
    {
        // Set under the mutex, so that the thread cannot test m_stop, find it false and go to
        // sleep just after the notification has passed.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // The thread uses this object's members until loop() returns, so they may be destroyed only
    // after this wait.
    m_thread->wait();
}

std::unique_ptr<StoreIds> StoreIds::open(const StoreTarget &target, const QString &counter, const QString &station,
                                         const QString &program, QString *why, const Options &options)
{
    // Plain new, since make_unique cannot reach the private constructor. On each refusal below the
    // pointer goes out of scope and the destructor ends a session that connect() may already have
    // opened.
    std::unique_ptr<StoreIds> ids(new StoreIds(target, counter, station, program, options));
    QString refused;
    ids->call([&] {
        StoreIds &s = *ids;
        // Forced, so that a station learns at its start whether the store can be used, with no
        // regard to the back-off.
        if (auto f = s.connect(true)) {
            refused = f->message();
            return;
        }
        const QString doing = QStringLiteral("reading the counter %1 in the store %2").arg(counter, target.shown());
        QSqlQuery *q = s.m_link->exec(QStringLiteral("SELECT next FROM id_counters WHERE name = ?"), {counter});
        if (!q) {
            refused = s.m_link->fault(doing).message();
            return;
        }
        const bool there = q->next();
        // The row's presence is kept in `there` first: the statement must be finished before the
        // next ones, or SQLite could go on holding its read lock.
        s.m_link->finish();
        if (!there && !options.createFirst) {
            refused = QStringLiteral("the store %1 has no counter \"%2\": make it with the first number to give, "
                                     "INSERT INTO id_counters (name, next) VALUES ('%2', 1); (see README, the store)")
                          .arg(target.shown(), counter);
            return;
        }
        // Two stations starting together may both find the counter absent. ON CONFLICT DO NOTHING
        // lets the first row stand, so the second neither fails nor sets the counter back to its
        // start.
        if (!there
            && !s.m_link->exec(QStringLiteral("INSERT INTO id_counters (name, next) VALUES (?, ?) ON CONFLICT (name) DO NOTHING"),
                               {counter, qint64(*options.createFirst)})) {
            refused = s.m_link->fault(QStringLiteral("making the counter %1 in the store %2").arg(counter, target.shown())).message();
            return;
        }
        // Comes last, as it needs the own session's number to leave that session out.
        if (auto f = s.sweep())
            refused = f->message();
    });
    if (!refused.isEmpty()) {
        if (why)
            *why = refused;
        return nullptr;
    }
    return ids;
}

QString StoreIds::describe() const
{
    return QStringLiteral("store ") + m_counter;
}

// Must not be called from the source's own thread: that thread would wait for work only it can do.
// The work runs without m_mutex held, so it may lock the mutex itself.
void StoreIds::call(const std::function<void()> &work)
{
    // Waited for with the source's own mutex and condition: no future (see StoreThread.h).
    bool done = false;
    std::unique_lock lock(m_mutex);
    // Capturing by reference is sound here because the caller stays in this function until `done`
    // is set. Several callers share m_finished, so each checks its own flag when woken.
    m_work.push_back([&] {
        work();
        std::lock_guard doneLock(m_mutex);
        done = true;
        m_finished.notify_all();
    });
    m_wake.notify_all();
    m_finished.wait(lock, [&] { return done; });
}

void StoreIds::loop()
{
    // Made on this thread, and reset on it at the end of the loop, because a Qt SQL connection
    // belongs to the thread that created it.
    m_link = std::make_unique<SqlLink>(m_target, QStringLiteral("ids"));
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(m_mutex);
            // The next moment something is due: with a connection, one heartbeat after its last
            // use; without one, the next attempt that away() has set.
            const auto tick = m_link->isOpen() ? m_lastUse + m_options.heartbeat : m_nextAttempt;
            const bool idle = m_session == 0;  // before open(): no heartbeat, no reconnection
            if (m_work.empty() && !m_stop) {
                if (idle)
                    m_wake.wait(lock, [this] { return !m_work.empty() || m_stop; });
                else
                    m_wake.wait_until(lock, tick, [this] { return !m_work.empty() || m_stop; });
            }
            // Looked at before m_stop, so that work already queued is still done and its caller,
            // blocked in call(), is woken before the thread ends.
            if (!m_work.empty()) {
                work = std::move(m_work.front());
                m_work.pop_front();
            } else if (m_stop) {
                break;
            }
        }
        if (work) {
            work();
            continue;
        }
        // Nothing asked: keep the connection (and with PostgreSQL the session's lock) alive, or
        // bring it back.
        if (m_session == 0)
            continue;
        if (m_link->isOpen()) {
            // The wait can end before its time is up, so the clock is asked again; otherwise the
            // store would be queried more often than the heartbeat says.
            if (std::chrono::steady_clock::now() >= m_lastUse + m_options.heartbeat) {
                m_lastUse = std::chrono::steady_clock::now();
                if (!m_link->exec(QStringLiteral("SELECT 1")))
                    away(m_link->fault(QStringLiteral("asking the store %1").arg(m_target.shown())));
                m_link->finish();
            }
        } else if (std::chrono::steady_clock::now() >= m_nextAttempt) {
            connect(false);
        }
        // Reached after a heartbeat or a reconnection, so commits and releases kept while the
        // store was away are done even if no port asks for anything.
        retryDeferred();
    }
    m_link.reset();
}

// Closes the connection and sets the next attempt, doubling the pause each time. With the default
// options the pauses are 500, 1000, 2000, 4000 and then 5000 ms, as 8000 is cut to lastRetry; a
// successful connect() goes back to 500.
void StoreIds::away(const StoreFault &fault)
{
    m_link->close();
    m_nextAttempt = std::chrono::steady_clock::now() + m_retry;
    m_retry = std::min(m_retry * 2, m_options.lastRetry);
    // Only the fields that other threads read need the mutex; the connection and the retry times
    // above belong to this thread.
    std::lock_guard lock(m_mutex);
    m_reachable = false;
    m_why = fault.message();
    m_fault = fault;
}

std::optional<StoreFault> StoreIds::connect(bool force)
{
    if (m_link->isOpen())
        return std::nullopt;
    // Within the back-off the last fault is given again without touching the network or the file.
    // If no fault is recorded, the attempt is made all the same.
    if (!force && std::chrono::steady_clock::now() < m_nextAttempt) {
        std::lock_guard lock(m_mutex);
        if (m_fault)
            return m_fault;
    }
    std::optional<StoreFault> f = m_link->open(SqlLink::Create::Never);
    if (!f)
        f = EnsureSchema(*m_link);
    // The session is part of being connected: ready() takes an open connection as enough, and
    // reserve() writes m_session into its rows.
    if (!f)
        f = holdSession();
    if (f) {
        // Closing here also drops a transaction that holdSession() left unfinished, so no
        // half-prepared connection is taken for a ready one.
        away(*f);
        return f;
    }
    m_retry = m_options.firstRetry;
    m_lastUse = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    m_reachable = true;
    m_why.clear();
    m_fault.reset();
    return std::nullopt;
}

// Tells a caller's work whether to go on. With no connection it gives the recorded fault, or a
// "not connected yet" made up here when none is recorded.
std::optional<StoreFault> StoreIds::ready()
{
    if (m_link->isOpen())
        return std::nullopt;
    // Never a connection attempt on a caller's behalf: it could take libpq's connect_timeout.
    // The source's thread tries again in the background.
    std::lock_guard lock(m_mutex);
    if (m_fault)
        return m_fault;
    return StoreFault{QStringLiteral("reaching the store %1").arg(m_target.shown()), {},
                      QStringLiteral("not connected yet"), m_target.postgres()};
}

// One file for each session, beside the database: for the path /data/line.db and session 7 it is
// /data/line.db.sessions/7.lock. sweep() builds the same path to test another process's lock, so
// both must go through here.
QString StoreIds::sessionLockPath(qint64 session) const
{
    return m_target.path + QStringLiteral(".sessions/%1.lock").arg(session);
}

std::optional<StoreFault> StoreIds::holdSession()
{
    const QString doing = QStringLiteral("opening a session in the store %1").arg(m_target.shown());
    if (m_session) {
        // Back after the store was away. With PostgreSQL the lock went with the old connection:
        // taken again, unless another station found the session ended meanwhile (and said its
        // reservations lost); then this process starts a new one.
        QSqlQuery *q = m_link->exec(QStringLiteral("SELECT ended FROM sessions WHERE id = ?"), {m_session});
        if (!q)
            return m_link->fault(doing);
        // A row that is gone counts like one that has ended: in both cases the old session cannot
        // be resumed.
        const bool open = q->next() && q->value(0).isNull();
        m_link->finish();
        // With SQLite the lock is on a file, not on the connection, so this process has held it
        // all along and the open row is enough.
        if (open && !m_target.postgres())
            return std::nullopt;
        if (open) {
            // Tried, not waited for: a station sweeping at this moment may hold the lock and be
            // about to end the session. If it is refused, the code below opens a new session and
            // leaves the old one to that station.
            q = m_link->exec(QStringLiteral("SELECT pg_try_advisory_lock(%1, CAST(? AS integer))").arg(LockKey), {m_session});
            if (!q || !q->next())
                return m_link->fault(doing);
            const bool locked = q->value(0).toBool();
            m_link->finish();
            if (locked)
                return std::nullopt;
        }
        m_session = 0;
        m_sessionLock.reset();
    }
    // The row and its lock belong together, so the row is committed only once the lock is held.
    if (!m_link->begin())
        return m_link->fault(doing);
    QSqlQuery *q = m_link->exec(QStringLiteral("INSERT INTO sessions (station, pid, program, started) VALUES (?, ?, ?, %1) "
                                               "RETURNING id")
                                    .arg(SqlNow(m_target.postgres())),
                                {m_station, ProcessId(), m_program.isEmpty() ? Null() : QVariant(m_program)});
    if (!q || !q->next())
        return m_link->fault(doing);
    const qint64 session = q->value(0).toLongLong();
    m_link->finish();
    if (m_target.postgres()) {
        // Before the row is seen by others: a session without its lock would be taken for ended.
        q = m_link->exec(QStringLiteral("SELECT pg_advisory_lock(%1, CAST(? AS integer))").arg(LockKey), {session});
        if (!q)
            return m_link->fault(doing);
        m_link->finish();
    } else {
        auto lock = std::make_unique<SessionLock>();
        const QString path = sessionLockPath(session);
        std::optional<ostra::FileLock::Refusal> refused;
        if (!QDir().mkpath(QFileInfo(path).path()))
            refused = ostra::FileLock::Refusal{false, {}, {0, QStringLiteral("its folder cannot be made")}};
        else
            refused = lock->lock.take(path, QByteArray::number(QCoreApplication::applicationPid()));
        if (refused) {
            // Takes the new row back, so that no session is left in the table without a lock
            // behind it.
            m_link->rollback();
            return StoreFault{doing, {}, QStringLiteral("cannot lock %1: %2").arg(path, ostra::WithCode(refused->error)), false};
        }
        m_sessionLock = std::move(lock);
    }
    if (!m_link->commit()) {
        m_sessionLock.reset();
        return m_link->fault(doing);
    }
    // Set only after the commit. From here on loop() sends heartbeats and reconnects, which it
    // does not do while the number is 0.
    m_session = session;
    return std::nullopt;
}

// Ends the sessions of processes that are gone and turns their reservations into lost IDs. Each
// session has its own transaction, so a fault midway leaves the earlier ones finished and the rest
// to be found by the next sweep.
std::optional<StoreFault> StoreIds::sweep()
{
    const QString doing = QStringLiteral("looking for IDs of stations that stopped without closing, in %1").arg(m_target.shown());
    QSqlQuery *q = m_link->exec(QStringLiteral("SELECT id FROM sessions WHERE ended IS NULL AND id <> ? ORDER BY id"), {m_session});
    if (!q)
        return m_link->fault(doing);
    // All numbers are read before any is dealt with, because the loop below runs its own
    // statements and transactions on the same connection.
    QList<qint64> open;
    while (q->next())
        open << q->value(0).toLongLong();
    m_link->finish();
    const QString now = SqlNow(m_target.postgres());
    for (const qint64 other : open) {
        // Its lock taken here means its holder is gone; held elsewhere, it lives (or another
        // station is sweeping it right now).
        ostra::FileLock fileLock;
        if (m_target.postgres()) {
            q = m_link->exec(QStringLiteral("SELECT pg_try_advisory_lock(%1, CAST(? AS integer))").arg(LockKey), {other});
            if (!q || !q->next())
                return m_link->fault(doing);
            const bool gone = q->value(0).toBool();
            m_link->finish();
            if (!gone)
                continue;
        } else if (fileLock.take(sessionLockPath(other), {})) {
            continue;
        }
        if (!m_link->begin())
            return m_link->fault(doing);
        // Only reservations change; committed and freed IDs stay as they are. RETURNING gives the
        // rows just changed, so the report and the count need no second query that might see
        // something else.
        q = m_link->exec(QStringLiteral("UPDATE ids SET state = 'lost', changed = %1 WHERE session = ? AND state = 'reserved' "
                                        "RETURNING kind, value, station, port, reserved")
                             .arg(now),
                         {other});
        if (!q)
            return m_link->fault(doing);
        QStringList lost;
        while (q->next())
            lost << QStringLiteral("%1 %2: reserved by %3 on %4 at %5, lost")
                        .arg(q->value(0).toString(), q->value(1).toString(), q->value(2).toString(), q->value(3).toString(),
                             TimeOf(q->value(4)).toString(Qt::ISODateWithMs));
        m_link->finish();
        if (!m_link->exec(QStringLiteral("UPDATE sessions SET ended = %1, lost = lost + ? WHERE id = ?").arg(now),
                          {qint64(lost.size()), other}))
            return m_link->fault(doing);
        if (!m_link->commit())
            return m_link->fault(doing);
        // The database promises no order for RETURNING rows. They are sorted as text, so "serial
        // 1041" comes before "serial 999". They join m_lost only after the commit, so nothing is
        // reported that the store did not keep.
        lost.sort();
        m_lost << lost;
        // An advisory lock of this kind outlives its transaction and would stay with this
        // connection until it closed, so it is given back here.
        if (m_target.postgres()) {
            if (!m_link->exec(QStringLiteral("SELECT pg_advisory_unlock(%1, CAST(? AS integer))").arg(LockKey), {other}))
                return m_link->fault(doing);
            m_link->finish();
        } else {
            fileLock.release(true);
        }
    }
    return std::nullopt;
}

// Closes the session in good order. If the store is away or a step fails, the row stays open, and
// a later sweep() by another station marks the reservations lost instead.
void StoreIds::endSession()
{
    if (m_session == 0 || !m_link->isOpen())
        return;
    // Kept commits and releases go first: after the update below, a release would find its ID lost
    // and could no longer free it.
    retryDeferred();
    const QString now = SqlNow(m_target.postgres());
    // What a unit may carry is never given again.
    if (m_link->begin()
        && m_link->exec(QStringLiteral("UPDATE ids SET state = 'lost', changed = %1 WHERE session = ? AND state = 'reserved'").arg(now),
                        {m_session})
        && m_link->exec(QStringLiteral("UPDATE sessions SET ended = %1 WHERE id = ?").arg(now), {m_session}) && m_link->commit()) {
        if (m_target.postgres()) {
            m_link->exec(QStringLiteral("SELECT pg_advisory_unlock(%1, CAST(? AS integer))").arg(LockKey), {m_session});
            m_link->finish();
        } else if (m_sessionLock) {
            m_sessionLock->lock.release(true);
        }
    }
    m_sessionLock.reset();
    m_link->close();
}

// Freed numbers are used before new ones, all in one transaction. The result is Given with a
// value, Wait when the store cannot be used now, or Failed when the counter is missing or too many
// numbers are taken.
Reservation StoreIds::reserve(const QString &port, const QString &unitUuid)
{
    Reservation r;
    call([&] {
        const auto wait = [&](const StoreFault &f) {
            r.kind = Reservation::Kind::Wait;
            r.why = QStringLiteral("the store %1 is away: %2; the unit waits for it").arg(m_target.shown(), f.message());
        };
        if (auto f = ready())
            return wait(*f);
        m_lastUse = std::chrono::steady_clock::now();
        retryDeferred();
        const QString doing = QStringLiteral("reserving an ID of %1 in the store %2").arg(m_counter, m_target.shown());
        // SQLite has no FOR UPDATE clause and needs none here: its transaction takes the write
        // lock at the start, so two stations cannot pick the same freed row.
        const bool pg = m_target.postgres();
        const QString now = SqlNow(pg);
        const auto failed = [&] {
            const StoreFault f = m_link->fault(doing);
            away(f);
            wait(f);
        };
        if (!m_link->begin())
            return failed();
        // A freed number first, the lowest; SKIP LOCKED: one that another station is taking now
        // is left to it.
        QSqlQuery *q = m_link->exec(
            QStringLiteral("UPDATE ids SET state = 'reserved', unit_uuid = ?, station = ?, port = ?, session = ?, "
                           "reserved = %1, changed = %1 WHERE kind = ? AND state = 'freed' AND value = "
                           "(SELECT value FROM ids WHERE kind = ? AND state = 'freed' ORDER BY number, value LIMIT 1%2) "
                           "RETURNING value, number")
                .arg(now, pg ? QStringLiteral(" FOR UPDATE SKIP LOCKED") : QString()),
            {unitUuid, m_station, port, m_session, m_counter, m_counter});
        if (!q)
            return failed();
        // No row means nothing was free to reuse; r.value then stays empty, which is what starts
        // the counter loop below.
        if (q->next()) {
            r.value = q->value(0).toString();
            if (!q->value(1).isNull())
                r.number = q->value(1).toULongLong();
        }
        m_link->finish();
        for (int tries = 0; r.value.isEmpty(); ++tries) {
            if (tries == TakenTries) {
                // Undoes the steps of the counter along with everything else, so `next` is back
                // where it stood before this call.
                m_link->rollback();
                r.kind = Reservation::Kind::Failed;
                r.why = QStringLiteral("the counter %1 in the store %2 found its next %3 numbers taken in the ids table")
                            .arg(m_counter, m_target.shown())
                            .arg(TakenTries);
                return;
            }
            // RETURNING sees the row after the update: with next at 1041 the row becomes 1042 and
            // 1042 - 1 = 1041 is given. Raising and reading in one statement keeps two stations
            // from getting the same number.
            q = m_link->exec(QStringLiteral("UPDATE id_counters SET next = next + 1 WHERE name = ? RETURNING next - 1"), {m_counter});
            if (!q)
                return failed();
            if (!q->next()) {
                m_link->rollback();
                r.kind = Reservation::Kind::Failed;
                r.why = QStringLiteral("the store %1 has no counter \"%2\" any more").arg(m_target.shown(), m_counter);
                return;
            }
            const qint64 number = q->value(0).toLongLong();
            m_link->finish();
            // The unique (kind, value) is the last word: a value someone put there some other way
            // is skipped, and the counter goes on past it.
            q = m_link->exec(QStringLiteral("INSERT INTO ids (kind, value, number, state, unit_uuid, station, port, session, "
                                            "reserved, changed) VALUES (?, ?, ?, 'reserved', ?, ?, ?, ?, %1, %1) "
                                            "ON CONFLICT (kind, value) DO NOTHING RETURNING value")
                                 .arg(now),
                             {m_counter, QString::number(number), number, unitUuid, m_station, port, m_session});
            if (!q)
                return failed();
            // No row means the value was already there. If 1041 is taken, the next turn raises the
            // counter to 1043 and tries 1042.
            if (q->next()) {
                r.value = q->value(0).toString();
                r.number = std::uint64_t(number);
            }
            m_link->finish();
        }
        if (!m_link->commit()) {
            // A number whose reservation was not confirmed must not reach a device, so the value
            // is cleared before the answer becomes Wait.
            r = Reservation{};
            return failed();
        }
        r.kind = Reservation::Kind::Given;
    });
    return r;
}

// Three outcomes: an empty text when committed; a text with *fault set when the store failed,
// which callers answer by trying again later; a text with *fault untouched when the store answered
// but the ID is not this unit's to commit.
QString StoreIds::commitNow(const QString &value, const QString &unit, std::optional<StoreFault> *fault)
{
    const QString doing = QStringLiteral("committing the ID %1 %2 in the store %3").arg(m_counter, value, m_target.shown());
    // A reservation found lost while this station was away from the store is its unit's still:
    // it was never given again, and now it is in a device.
    QSqlQuery *q = m_link->exec(QStringLiteral("UPDATE ids SET state = 'committed', changed = %1 WHERE kind = ? AND value = ? "
                                               "AND unit_uuid = ? AND state IN ('reserved', 'lost') RETURNING value")
                                    .arg(SqlNow(m_target.postgres())),
                                {m_counter, value, unit});
    if (!q) {
        *fault = m_link->fault(doing);
        return fault->value().message();
    }
    const bool done = q->next();
    m_link->finish();
    if (done)
        return {};
    // Changes nothing; it only finds out why no row matched, to put the ID's present state into
    // the message.
    q = m_link->exec(QStringLiteral("SELECT state, unit_uuid FROM ids WHERE kind = ? AND value = ?"), {m_counter, value});
    if (!q) {
        *fault = m_link->fault(doing);
        return fault->value().message();
    }
    QString held = QStringLiteral("it is not in the store");
    if (q->next())
        held = q->value(1).toString() == unit ? QStringLiteral("it is %1").arg(q->value(0).toString())
                                              : QStringLiteral("it is %1 for another unit").arg(q->value(0).toString());
    m_link->finish();
    return QStringLiteral("%1: not reserved for this unit (%2)").arg(doing, held);
}

// An empty answer means the store has the ID as committed. Otherwise the text says why, and only a
// store fault puts the commit in the queue; an ID not reserved for this unit is not tried again.
QString StoreIds::commit(const QString &value, const QString &unitUuid)
{
    QString why;
    call([&] {
        std::optional<StoreFault> fault = ready();
        if (!fault) {
            why = commitNow(value, unitUuid, &fault);
            m_lastUse = std::chrono::steady_clock::now();
        }
        if (fault) {
            if (m_link->isOpen())
                away(*fault);
            m_deferred.push_back({true, value, unitUuid});
            why = QStringLiteral("the store %1 did not take the ID %2 as committed (%3); it stays reserved and is "
                                 "committed once the store is back")
                      .arg(m_target.shown(), value, fault->message());
            std::lock_guard lock(m_mutex);
            m_deferredCount = int(m_deferred.size());
        }
    });
    return why;
}

// If no row matches, nothing changes and this still counts as done. Clearing the session and the
// unit cuts the number's ties to its last holder, so ending that session cannot mark it lost.
std::optional<StoreFault> StoreIds::releaseNow(const QString &value, const QString &unit)
{
    // Only a reservation: one lost stays lost (a device may hold it).
    if (!m_link->exec(QStringLiteral("UPDATE ids SET state = 'freed', unit_uuid = NULL, session = NULL, changed = %1 "
                                     "WHERE kind = ? AND value = ? AND unit_uuid = ? AND state = 'reserved'")
                          .arg(SqlNow(m_target.postgres())),
                      {m_counter, value, unit}))
        return m_link->fault(QStringLiteral("freeing the ID %1 %2 in the store %3").arg(m_counter, value, m_target.shown()));
    return std::nullopt;
}

// Nothing is returned to the caller: a release that meets a store fault is queued, and until it is
// done the number stays reserved.
void StoreIds::release(const QString &value, const QString &unitUuid)
{
    call([&] {
        std::optional<StoreFault> fault = ready();
        if (!fault) {
            fault = releaseNow(value, unitUuid);
            m_lastUse = std::chrono::steady_clock::now();
        }
        if (fault) {
            if (m_link->isOpen())
                away(*fault);
            m_deferred.push_back({false, value, unitUuid});
            std::lock_guard lock(m_mutex);
            m_deferredCount = int(m_deferred.size());
        }
    });
}

// Works through the queue in the order it was filled, and stops at the first fault. That entry
// stays in front, so none is lost or overtaken.
void StoreIds::retryDeferred()
{
    while (!m_deferred.empty() && m_link->isOpen()) {
        const Deferred d = m_deferred.front();
        std::optional<StoreFault> fault;
        if (d.commit)
            commitNow(d.value, d.unit, &fault);
        else
            fault = releaseNow(d.value, d.unit);
        if (fault) {
            away(*fault);
            break;
        }
        // Removed only after the store has answered; taken out earlier, a fault would lose the
        // entry.
        m_deferred.pop_front();
    }
    std::lock_guard lock(m_mutex);
    m_deferredCount = int(m_deferred.size());
}

bool StoreIds::reachable() const
{
    std::lock_guard lock(m_mutex);
    return m_reachable;
}

QString StoreIds::why() const
{
    std::lock_guard lock(m_mutex);
    return m_why;
}

// Reads a copy of the queue's length, because m_deferred itself belongs to the source's thread and
// may be changing at this moment.
int StoreIds::deferred() const
{
    std::lock_guard lock(m_mutex);
    return m_deferredCount;
}

} // namespace store
