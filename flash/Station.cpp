#include "Station.h"

#include "FlashRun.h"
#include "UnitGate.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>

namespace flash {

// Lives in a run's thread as its listener; every word is carried to the station's thread, where
// alone the listener it stands for is called.
class Station::Relay : public FlashListener {
public:
    Relay(Station &station, FlashRun &run) : state(run.state()), m_station(station), m_run(run) {}

    // Touched on the station's thread only: the port's state as last told there.
    PortState state;
    FlashListener *target = nullptr;
    // Set before the run starts; 0: every progress.
    std::chrono::milliseconds interval{0};

    void portState(const PortState &s) override
    {
        post([s](Relay &r) {
            r.state = s;
            if (r.target)
                r.target->portState(s);
        });
    }
    void stateChanged(const FlashFigures &f) override
    {
        tell([f](FlashListener &l) { l.stateChanged(f); });
    }
    void message(Severity severity, const QString &text, bool own) override
    {
        tell([severity, text, own](FlashListener &l) { l.message(severity, text, own); });
    }
    void progress(const QString &text, const FlashFigures &f) override
    {
        // Each one while the station's thread keeps up; behind, the latest only, as below.
        if (interval.count() <= 0 && m_posted.load(std::memory_order_relaxed) < MaxPosted) {
            tell([text, f](FlashListener &l) { l.progress(text, f); });
            return;
        }
        // The latest only, at most once an interval: waking the station's thread for every frame of
        // every port cost more than the frames themselves.
        m_heldText = text;
        m_heldFigures = f;
        if (!m_held) {
            m_held = true;
            QTimer::singleShot(std::max(interval, BehindInterval), &m_run, [this] { flush(); });
        }
    }
    void resent(const FlashFigures &f) override
    {
        tell([f](FlashListener &l) { l.resent(f); });
    }
    void portGone(const QString &d, const FlashFigures &f) override
    {
        tell([d, f](FlashListener &l) { l.portGone(d, f); });
    }
    void portBack(const QString &d, const FlashFigures &f) override
    {
        tell([d, f](FlashListener &l) { l.portBack(d, f); });
    }
    void commandOutput(const QString &line, bool isError) override
    {
        tell([line, isError](FlashListener &l) { l.commandOutput(line, isError); });
    }
    void unitEnded(const FlashOutcome &o) override
    {
        tell([o](FlashListener &l) { l.unitEnded(o); });
    }
    void ended(const FlashOutcome &o) override
    {
        tell([o](FlashListener &l) { l.ended(o); });
    }

private:
    // What was held goes first: every other word comes after the progress before it.
    void flush()
    {
        if (!m_held)
            return;
        m_held = false;
        tell([text = m_heldText, f = m_heldFigures](FlashListener &l) { l.progress(text, f); });
    }
    template <typename Call> void post(Call call)
    {
        flush();
        m_posted.fetch_add(1, std::memory_order_relaxed);
        QMetaObject::invokeMethod(
            &m_station,
            [this, call = std::move(call)] {
                m_posted.fetch_sub(1, std::memory_order_relaxed);
                call(*this);
            },
            Qt::QueuedConnection);
    }
    template <typename Call> void tell(Call call)
    {
        post([call = std::move(call)](Relay &r) {
            if (r.target)
                call(*r.target);
        });
    }

    // Words on their way to the station's thread: past this many (a front end that stalls, on a
    // terminal or a pipe) progress is held as with an interval, so that the queue stays bounded.
    static constexpr int MaxPosted = 256;
    static constexpr std::chrono::milliseconds BehindInterval{50};

    Station &m_station;
    FlashRun &m_run;
    std::atomic<int> m_posted{0};
    bool m_held = false;
    QString m_heldText;
    FlashFigures m_heldFigures;
};

Station::Station(const FlashSettings &common, const QList<StationPort> &ports, QObject *parent)
    : QObject(parent), m_common(common), m_ports(ports)
{
    if (m_common.facts && !m_common.fileGuard)
        m_common.fileGuard = std::make_shared<FileGuard>(*m_common.facts);
    if (!m_common.numbers)
        m_common.numbers = std::make_shared<UnitNumbers>();
    // Every unit asks it first; it stays open unless the line's store holds the station.
    m_gate = std::make_shared<UnitGate>(m_common.ids);
    m_common.ids = m_gate;
    m_fileWatch.setInterval(FileWatchInterval);
    connect(&m_fileWatch, &QTimer::timeout, this, &Station::watchFile);
    const bool threaded = m_ports.size() > 1;
    for (int i = 0; i < m_ports.size(); ++i) {
        FlashSettings s = m_common;
        s.port = m_ports[i].port;
        s.portIsPath = m_ports[i].isPath;
        std::unique_ptr<FlashRun> run;
        if (threaded) {
            Lane lane;
            lane.thread = std::make_unique<QThread>();
            lane.thread->setObjectName(QStringLiteral("port %1").arg(i + 1));
            lane.thread->start();
            // Born in its thread, so that its port, timers and reset command belong to that loop.
            auto *anchor = new QObject;
            anchor->moveToThread(lane.thread.get());
            QMetaObject::invokeMethod(
                anchor, [&run, &s] { run = std::make_unique<FlashRun>(std::move(s)); }, Qt::BlockingQueuedConnection);
            anchor->deleteLater();
            lane.relay = std::make_unique<Relay>(*this, *run);
            run->setListener(lane.relay.get());
            m_lanes.push_back(std::move(lane));
        } else {
            run = std::make_unique<FlashRun>(std::move(s));
        }
        // Direct: the unit is on record before its run awaits the next device.
        connect(
            run.get(), &FlashRun::unitEnded, this, [this, i](const FlashOutcome &o) { record(i, o); },
            Qt::DirectConnection);
        // Queued from a run's own thread: its outcome is kept where it is read.
        connect(run.get(), &FlashRun::finished, this, [this, i](const FlashOutcome &o) { runFinished(i, o); });
        m_runs.push_back(std::move(run));
    }
}

Station::~Station()
{
    // Its thread tells the station nothing more; what waits stays in the queue for the next start.
    m_sink.reset();
    // In two steps, so that no port waits for another's: every run is stopped at once (its reset
    // command killed) and tells nothing more; then each is deleted in its own thread, all at once,
    // and the threads are joined.
    for (std::size_t i = 0; i < m_lanes.size(); ++i) {
        FlashRun *run = m_runs[i].get();
        disconnect(run, nullptr, this, nullptr);
        QMetaObject::invokeMethod(run, [run] {
            run->setListener(nullptr);
            run->interrupt(SIGTERM);
        }, Qt::QueuedConnection);
    }
    for (std::size_t i = 0; i < m_lanes.size(); ++i) {
        // A run goes where it was born; then its loop ends.
        FlashRun *run = m_runs[i].release();
        QMetaObject::invokeMethod(run, [run] {
            delete run;
            QThread::currentThread()->quit();
        }, Qt::QueuedConnection);
    }
    for (Lane &lane : m_lanes)
        lane.thread->wait();
}

template <typename Call> void Station::inRun(int i, Call call)
{
    FlashRun *run = m_runs[std::size_t(i)].get();
    if (QThread::currentThread() == run->thread())
        call(*run);
    else
        QMetaObject::invokeMethod(run, [run, call = std::move(call)] { call(*run); }, Qt::QueuedConnection);
}

QString Station::openReport(const QString &path)
{
    std::lock_guard guard(m_reportLock);
    long last = 0;
    const QString why = m_report.open(path, &last);
    // Runs are made already and share the one sequence: it continues after the report's last.
    if (why.isEmpty())
        m_common.numbers->continueAfter(last);
    return why;
}

QString Station::openStore(const store::StoreTarget &target, const store::RecordSink::Options &options)
{
    std::lock_guard guard(m_reportLock);
    if (!m_report.isOpen())
        return QStringLiteral("the store %1 gets each unit's record after the report has it on the disk: give a report")
            .arg(target.shown());
    auto sink = std::make_unique<store::RecordSink>(target, m_recordContext.station, m_recordContext.program, options);
    sink->setOnChange([this](const store::SinkState &state) {
        QMetaObject::invokeMethod(this, [this, state] { storeChanged(state); }, Qt::QueuedConnection);
    });
    const QString queue = m_report.path() + QStringLiteral(".store-queue");
    if (const QString why = sink->open(queue); !why.isEmpty())
        return QStringLiteral("cannot open the store's queue %1: %2").arg(queue, why);
    m_sink = std::move(sink);
    m_storeQueue = queue;
    // What an earlier run left may fill the queue already.
    const store::SinkState state = m_sink->state();
    if (state.full())
        m_gate->hold(fullQueueText(state));
    return {};
}

QString Station::fullQueueText(const store::SinkState &state) const
{
    // The bound, not the length: a port says its wait once, not at each record that joins it.
    return QStringLiteral("store: queue full (%1 records wait in %2); no unit starts until the store takes them")
        .arg(state.bound)
        .arg(m_storeQueue);
}

store::SinkState Station::storeState() const
{
    return m_sink ? m_sink->state() : store::SinkState{};
}

void Station::storeChanged(const store::SinkState &state)
{
    // The queue's length as of now, not as of the change: a full queue holds the gate until it drains.
    const store::SinkState now = m_sink ? m_sink->state() : state;
    if (now.full())
        m_gate->hold(fullQueueText(now));
    else
        m_gate->open();
    if (m_listener)
        m_listener->storeState(now);
}

void Station::deliver(const store::UnitRecord &record)
{
    if (const QString why = m_sink->deliver(record); !why.isEmpty()) {
        say(Severity::Error,
            QStringLiteral("unit %1 is in the report %2 but not in the store's queue %3: %4; it reaches the store only "
                           "when copied there from the report")
                .arg(record.unit)
                .arg(m_report.path(), m_storeQueue, why));
        return;
    }
    const store::SinkState state = m_sink->state();
    if (state.full() && !m_gate->held())
        m_gate->hold(fullQueueText(state));
    // The new length, for the rows: the sink's thread tells only what it changes itself.
    QMetaObject::invokeMethod(this, [this, state] { storeChanged(state); }, Qt::QueuedConnection);
}

void Station::drainStore()
{
    if (!m_sink)
        return;
    if (m_sink->drain(m_drainLimit))
        return;
    const store::SinkState state = m_sink->state();
    if (state.waiting == 0)
        return;
    say(Severity::Error, QStringLiteral("%1 %2 in %3; they go to the store at the next start with this report")
                               .arg(state.waiting)
                               .arg(state.waiting == 1 ? QStringLiteral("record waits") : QStringLiteral("records wait"),
                                    m_storeQueue));
}

void Station::setProgressInterval(std::chrono::milliseconds interval)
{
    for (Lane &lane : m_lanes)
        lane.relay->interval = interval;
}

void Station::setRunListener(int i, FlashListener *listener)
{
    if (threaded())
        m_lanes[std::size_t(i)].relay->target = listener;
    else
        m_runs[std::size_t(i)]->setListener(listener);
}

void Station::setTrace(Trace *trace)
{
    if (!threaded() && size() == 1)
        m_runs.front()->setTrace(trace);
}

QThread *Station::threadOf(int i) const
{
    return m_runs[std::size_t(i)]->thread();
}

const PortState &Station::stateOf(int i) const
{
    return threaded() ? m_lanes[std::size_t(i)].relay->state : m_runs[std::size_t(i)]->state();
}

void Station::say(Severity severity, const QString &text)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, severity, text] { say(severity, text); }, Qt::QueuedConnection);
        return;
    }
    if (m_listener)
        m_listener->message(severity, text);
}

void Station::start()
{
    if (m_started)
        return;
    m_started = true;
    m_left = size();
    m_outcomes.assign(m_runs.size(), std::nullopt);
    if (m_common.fileGuard)
        m_fileWatch.start();
    for (int i = 0; i < size(); ++i)
        inRun(i, [](FlashRun &run) { run.start(); });
    if (m_left == 0)
        QMetaObject::invokeMethod(this, [this] { Q_EMIT finished(exitCode()); }, Qt::QueuedConnection);
}

void Station::interrupt(int signal)
{
    if (!m_signal)
        m_signal = signal;
    for (int i = 0; i < size(); ++i)
        inRun(i, [signal](FlashRun &run) { run.interrupt(signal); });
}

int Station::exitCode() const
{
    if (m_signal)
        return ExitSignalBase + m_signal;
    for (const auto &outcome : m_outcomes)
        if (outcome && outcome->exitCode != ExitUpdated)
            return outcome->exitCode;
    return m_reportBroken ? ExitUsage : ExitUpdated;
}

void Station::runFinished(int i, const FlashOutcome &outcome)
{
    m_outcomes[std::size_t(i)] = outcome;
    Q_EMIT portFinished(i, outcome);
    if (--m_left == 0) {
        m_fileWatch.stop();
        drainStore();
        if (m_listener && m_sink)
            m_listener->storeState(m_sink->state());
        Q_EMIT finished(exitCode());
    }
}

void Station::watchFile()
{
    const QString why = m_common.fileGuard->changed();
    if (why.isEmpty())
        return;
    m_fileWatch.stop();
    say(Severity::Error, why);
    endBeforeNextUnit(FlashResult::FileError, ExitUsage, why, true);
}

QString UnrecordedText(const UnrecordedUnit &u)
{
    const QString line = QString::fromUtf8(u.line);
    if (!u.broke)
        return QStringLiteral("not recorded in %1: %2").arg(u.report, line);
    return QStringLiteral("cannot write the report %1: %2; the station stops before the next unit. The record that "
                          "was not written:\n%3")
        .arg(u.report, u.why, line);
}

void Station::tellUnrecorded(const UnrecordedUnit &u)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, u] { tellUnrecorded(u); }, Qt::QueuedConnection);
        return;
    }
    if (m_listener)
        m_listener->unrecorded(u);
}

void Station::record(int i, const FlashOutcome &unit)
{
    std::unique_lock guard(m_reportLock);
    if (!m_report.isOpen())
        return;
    UnrecordedUnit u;
    u.port = i;
    u.unit = unit;
    u.report = m_report.path();
    // at(): the list is read from every run's thread, and never changed after the start.
    const store::UnitRecord record = RecordOf(unit, m_ports.at(i).port, m_common.file, m_common.facts, m_recordContext);
    u.line = store::RecordLine(record);
    if (!m_reportBroken) {
        u.why = m_report.append(u.line);
        if (u.why.isEmpty()) {
            // Only once the report has it: the local disk first, the store after.
            if (m_sink)
                deliver(record);
            return;
        }
        m_reportBroken = true;
        u.broke = true;
    }
    guard.unlock();
    u.line = u.line.trimmed();
    tellUnrecorded(u);
    if (!u.broke)
        return;
    // Units under way are finished: stopping them would leave devices partly written. This run is
    // told at once, before it awaits its next device.
    endBeforeNextUnit(FlashResult::FileError, ExitUsage,
                      QStringLiteral("stopped: the report %1 cannot be written").arg(u.report), true);
}

void Station::endBeforeNextUnit(FlashResult result, int exitCode, const QString &why, bool own)
{
    for (int i = 0; i < size(); ++i)
        inRun(i, [result, exitCode, why, own](FlashRun &run) { run.requestEnd(result, exitCode, why, own); });
}

} // namespace flash
