/*
 * Moves unit records from the local queue into the store on a thread of its own. deliver() appends
 * to the queue and wakes loop(), which copies the oldest batch, writes it in one transaction and
 * strikes it off the queue only after the commit. m_state is what callers see of this, copied out
 * under m_mutex. The one condition variable serves the thread, drain() and the destructor alike,
 * hence notify_all throughout. open() must have succeeded before records are delivered, since it
 * starts the thread.
 */
#include "RecordSink.h"

#include "SqlLink.h"
#include "StoreSchema.h"
#include "StoreThread.h"

#include <QSqlQuery>

namespace store {

namespace {

// Builds one placeholder a column: columns a and b give "(a, b) VALUES (?, ?)". Values are bound
// by position, so UnitValues() must keep the order of UnitColumns(). Without the ON CONFLICT
// clause a record sent twice would fail its whole batch, at every retry.
QString InsertUnitSql()
{
    const QStringList &columns = UnitColumns();
    QStringList marks;
    for (qsizetype i = 0; i < columns.size(); ++i)
        marks << QStringLiteral("?");
    return QStringLiteral("INSERT INTO units (%1) VALUES (%2) ON CONFLICT (uuid) DO NOTHING")
        .arg(columns.join(QLatin1String(", ")), marks.join(QLatin1String(", ")));
}

} // namespace

QString SinkState::text() const
{
    QString t;
    if (full())
        t = QStringLiteral("store: queue full, %1 records wait; no unit starts until it drains").arg(waiting);
    else if (waiting > 0)
        t = waiting == 1 ? QStringLiteral("store: 1 record waits") : QStringLiteral("store: %1 records wait").arg(waiting);
    else
        t = tried && !reachable ? QStringLiteral("store: none waits") : QStringLiteral("store: up");
    // Both values go in through one arg() call, so a "%1" inside the driver's words is left as it
    // is.
    if (tried && !reachable)
        t += QStringLiteral("; away since %1 UTC: %2").arg(awaySince.toString(QStringLiteral("HH:mm:ss")), why);
    if (!queueFault.isEmpty())
        t += QStringLiteral("; ") + queueFault;
    return t;
}

RecordSink::RecordSink(StoreTarget target, QString station, QString program)
    : RecordSink(std::move(target), std::move(station), std::move(program), Options{})
{
}

RecordSink::RecordSink(StoreTarget target, QString station, QString program, Options options)
    : m_target(std::move(target)), m_station(std::move(station)), m_program(std::move(program)), m_options(options)
{
}

RecordSink::~RecordSink()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // The lock is released before the wait: loop() needs it to see m_stop.
    m_wake.notify_all();
    if (m_thread)
        m_thread->wait();
}

QString RecordSink::open(const QString &queuePath)
{
    if (const QString why = m_queue.open(queuePath, m_options.bound); !why.isEmpty())
        return why;
    {
        std::lock_guard lock(m_mutex);
        m_state.waiting = m_queue.waiting();
        m_state.bound = m_options.bound;
        m_state.unreadable = m_queue.unreadable();
    }
    // Started last, as loop() uses the open queue and the state filled in above.
    m_thread = std::make_unique<StoreThread>(QStringLiteral("store records"), [this] { loop(); });
    m_thread->start();
    return {};
}

QString RecordSink::deliver(const UnitRecord &record)
{
    if (const QString why = m_queue.append(record); !why.isEmpty())
        return why;
    {
        // Taken after the append: the thread holds this mutex from its look at the queue until it
        // sleeps, so it either sees the new record or gets the notify.
        std::lock_guard lock(m_mutex);
        m_state.waiting = m_queue.waiting();
    }
    m_wake.notify_all();
    return {};
}

SinkState RecordSink::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool RecordSink::drain(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    m_wake.notify_all();
    // The notify does not shorten a back-off, so with the store away this can return false without
    // a new attempt.
    return m_wake.wait_for(lock, limit, [this] { return m_state.waiting == 0; });
}

void RecordSink::changed()
{
    if (!m_onChange)
        return;
    // The handler gets a copy and runs without m_mutex held, so it may call state() itself.
    const SinkState now = state();
    m_onChange(now);
}

void RecordSink::loop()
{
    // Made here because Qt wants a connection used only on the thread that created it.
    SqlLink link(m_target, QStringLiteral("records"));
    const QString insert = InsertUnitSql();
    auto retry = m_options.firstRetry;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            for (;;) {
                if (m_stop)
                    return;
                // Each wake-up checks all conditions anew; a record delivered during a back-off
                // leaves `next` as it is.
                if (m_queue.waiting() == 0)
                    m_wake.wait(lock);
                else if (std::chrono::steady_clock::now() < next)
                    m_wake.wait_until(lock, next);
                else
                    break;
            }
        }
        // A copy: the records stay queued until taken(). With a batch of 64, 150 waiting records
        // go as 64, 64 and 22.
        const QList<UnitRecord> batch = m_queue.front(m_options.batch);
        std::optional<StoreFault> fault;
        // True at the first pass and after each fault, so schema and station are gone through
        // again on every new connection.
        if (!link.isOpen()) {
            fault = link.open(SqlLink::Create::Never);
            if (!fault)
                fault = EnsureSchema(link);
            if (!fault)
                fault = NoteStation(link, m_station, m_program);
        }
        const QString doing = QStringLiteral("putting records into the store %1").arg(m_target.shown());
        if (!fault && !link.begin())
            fault = link.fault(doing);
        for (const UnitRecord &r : batch) {
            if (fault)
                break;
            if (!link.exec(insert, UnitValues(r)))
                fault = link.fault(doing);
        }
        if (!fault && !link.commit())
            fault = link.fault(doing);

        if (fault) {
            // Also ends a transaction left open, and makes the next attempt start with a new
            // connection.
            link.close();
            {
                std::lock_guard lock(m_mutex);
                // Only the first failure of an outage sets the time; later ones renew just the
                // reason.
                if (m_state.reachable || !m_state.tried)
                    m_state.awaySince = QDateTime::currentDateTimeUtc();
                m_state.reachable = false;
                m_state.tried = true;
                m_state.why = fault->message();
            }
            next = std::chrono::steady_clock::now() + retry;
            // With the default options the pauses are 0.5, 1, 2, 4, 8 and then 15 s, as 16 is cut
            // to the limit.
            retry = std::min(retry * 2, m_options.lastRetry);
            changed();
            continue;
        }
        // Only this thread removes records and deliver() adds behind them, so the oldest
        // batch.size() are still those just committed.
        const QString noted = m_queue.taken(batch.size());
        {
            std::lock_guard lock(m_mutex);
            m_state.reachable = true;
            m_state.tried = true;
            m_state.why.clear();
            m_state.awaySince = {};
            m_state.delivered += batch.size();
            m_state.waiting = m_queue.waiting();
            m_state.queueFault = noted;
        }
        m_wake.notify_all();
        retry = m_options.firstRetry;
        next = std::chrono::steady_clock::now();
        changed();
    }
}

} // namespace store
