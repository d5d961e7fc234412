#pragma once
// A station: one run per port, all from the same file, checked once before any port opens; a record
// of every unit; one exit status for all. Ports are independent: a port that fails ends its own run
// and never disturbs the others. With several ports each run works in a thread of its own, with its
// own event loop: devices switched on together answer together, and one loop serving a burst of
// answers one after another made every port wait for the others' kernel work. What a run tells
// reaches its listener on the station's thread, in the order told.

#include "FlashListener.h"
#include "FlashSettings.h"
#include "UnitReport.h"

#include "RecordSink.h"
#include "StoreUrl.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;

namespace flash {

class FlashRun;
class Trace;

struct StationPort {
    QString port;          // as given
    bool isPath = false;   // a device path, opened as given
};

// A unit the report did not take: the report broke with it (the station stops before the next unit),
// or had broken before.
struct UnrecordedUnit {
    int port = -1;         // its port's place in the order given
    FlashOutcome unit;
    QString report;        // the report's path
    bool broke = false;    // this unit's record is the one that failed
    QString why;           // with `broke`: the system's reason, with its number
    QByteArray line;       // the record that was not written, without its newline
};
// The station's remark on it, record included.
QString UnrecordedText(const UnrecordedUnit &u);

// What concerns the station as a whole, not one port.
class StationListener {
public:
    virtual ~StationListener() = default;
    // The station's own remark (its report), which a front end that names itself begins with its name.
    virtual void message(Severity, const QString & /*text*/) {}
    // A unit not on record, for a front end that shows it as data; told as a message() otherwise.
    virtual void unrecorded(const UnrecordedUnit &u) { message(Severity::Error, UnrecordedText(u)); }
    // The line's store as the station's record sink last found it: reachable or away (why), the
    // records that wait in its queue, the queue full. Each change, in order.
    virtual void storeState(const store::SinkState & /*state*/) {}
};

class UnitGate;

class Station : public QObject {
    Q_OBJECT
public:
    // One run per port, each with `common`'s file, check, facts and limits. Nothing opens before start().
    Station(const FlashSettings &common, const QList<StationPort> &ports, QObject *parent = nullptr);
    ~Station() override;

    // Before start(): the record of every unit, appended to `path`; the units' numbers continue
    // after the last in it. Empty on success, else the system's reason.
    QString openReport(const QString &path);
    // Before start(), after openReport(): each unit's record goes on to the line's store once the
    // report has it on the disk, through a queue beside the report (REPORT.store-queue), which also
    // holds what an earlier run left undelivered. Empty on success, else why (the queue cannot be
    // opened, or there is no report: a record reaches the store only from the local disk).
    QString openStore(const store::StoreTarget &target, const store::RecordSink::Options &options = {});
    bool hasStore() const { return m_sink != nullptr; }
    // The sink's state now; a default one without a store.
    store::SinkState storeState() const;
    QString storeQueuePath() const { return m_storeQueue; }
    // How long the station's end waits for the queue to empty before it says what still waits (5 s).
    void setStoreDrainLimit(std::chrono::milliseconds limit) { m_drainLimit = limit; }
    void setListener(StationListener *listener) { m_listener = listener; }
    // Before start(): who and what records the units (the report's station, operator, program, profile).
    void setRecordContext(const RecordContext &context) { m_recordContext = context; }
    // What port i's run tells, called on the station's thread; nullptr: nothing.
    void setRunListener(int i, FlashListener *listener);
    // Before start(): a run in a thread of its own tells its progress at most once in `interval`,
    // the latest; anything else it tells still comes, after the progress before it. 0 (as made):
    // every progress.
    void setProgressInterval(std::chrono::milliseconds interval);

    // Before start(), for a station of one port (whose run works on the station's thread): that
    // run's log. Not owned.
    void setTrace(Trace *trace);

    int size() const { return int(m_runs.size()); }
    // What every port's run is made with.
    const FlashSettings &common() const { return m_common; }
    const QString &portOf(int i) const { return m_ports[i].port; }
    // The thread port i's run works in.
    QThread *threadOf(int i) const;
    // Where port i stands, as its run last told it (on the station's thread).
    const PortState &stateOf(int i) const;
    // Port i's device path as its run last told it; the port as given before that.
    QString deviceOf(int i) const { return stateOf(i).device; }
    bool threaded() const { return !m_lanes.empty(); }

    void start();
    // Every run is interrupted; the exit status is 128 + signal.
    void interrupt(int signal);
    // Every run ends before its next unit, with this as its last word: at once while it awaits a
    // device, else once the unit under way has ended and been recorded. No unit is cut short.
    // `own`: `why` is the station's own remark, as the outcome's.
    void endBeforeNextUnit(FlashResult result, int exitCode, const QString &why, bool own = false);
    bool isFinished() const { return m_left == 0 && m_started; }
    // 128 + signal when interrupted; else the status of the first port, in the order given, that
    // did not end updated; else 2 when a unit could not be recorded; else 0.
    int exitCode() const;

Q_SIGNALS:
    // Port i's run has ended with `outcome`; on the station's thread.
    void portFinished(int i, const flash::FlashOutcome &outcome);
    // Once every port's run has ended, from the event loop.
    void finished(int exitCode);

private:
    class Relay;
    // A run's own thread, and what carries its words to the station's thread.
    struct Lane {
        std::unique_ptr<QThread> thread;
        std::unique_ptr<Relay> relay;
    };

    // In the run's thread: the report is written before the run goes on to its next unit.
    void record(int i, const FlashOutcome &unit);
    // On the station's thread.
    void runFinished(int i, const FlashOutcome &outcome);
    // Every run stops before its next unit once the file on the disk is not the one checked.
    void watchFile();
    void say(Severity severity, const QString &text);
    void tellUnrecorded(const UnrecordedUnit &u);
    // On the station's thread: the sink's state told, and the gate held while its queue is full.
    void storeChanged(const store::SinkState &state);
    // In the run's thread, with the report's lock: the record, on the report's disk already, into
    // the store's queue.
    void deliver(const store::UnitRecord &record);
    // At the station's end: the queue given a short time to empty, and what still waits said.
    void drainStore();
    // What each port says while the sink's queue is full.
    QString fullQueueText(const store::SinkState &state) const;
    // `call` in run i's thread: at once when that is this thread, else from its event loop.
    template <typename Call> void inRun(int i, Call call);

    FlashSettings m_common;
    QList<StationPort> m_ports;
    std::vector<std::unique_ptr<FlashRun>> m_runs;
    // Each run's last word, kept on the station's thread as it arrives.
    std::vector<std::optional<FlashOutcome>> m_outcomes;
    std::vector<Lane> m_lanes;  // empty: every run works on the station's thread
    StationListener *m_listener = nullptr;
    std::shared_ptr<UnitGate> m_gate;  // before every run's ID source
    std::mutex m_reportLock;
    ReportFile m_report;
    RecordContext m_recordContext = RecordContext::OfThisProcess();
    std::atomic<bool> m_reportBroken{false};
    std::unique_ptr<store::RecordSink> m_sink;  // after m_report: it goes first
    QString m_storeQueue;
    std::chrono::milliseconds m_drainLimit{5000};
    static constexpr std::chrono::milliseconds FileWatchInterval{500};
    QTimer m_fileWatch;
    bool m_started = false;
    int m_left = 0;
    int m_signal = 0;
};

} // namespace flash
