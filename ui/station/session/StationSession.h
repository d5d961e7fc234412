#pragma once
// A station as its window runs it, without the window: the setup and its file's admission, whether
// Start can be pressed and why not, the station made from the setup with its start, stops and
// close, where each port stands, the session's totals, the status line and the log's lines. The
// window shows this and hands it the operator's actions; what it shows is what the engine told.

#include "FileChecker.h"
#include "LineReader.h"
#include "StationSetup.h"

#include "UnitIdentity.h"

#include "FlashListener.h"
#include "Station.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace station {

// Why Start cannot be pressed; Ready when it can.
enum class Readiness { Ready, Running, NoPort, NoFile, Checking, Unreadable, Faulty, Unsettled, FileChanged, ProfileDigest,
                       BadIds, BadStore };
// What to do about it, after "To start, " ("add a port."); empty for Ready.
QString ReadinessWords(Readiness readiness);

enum class RunState {
    Idle,               // no station runs: the setup is the operator's
    Running,
    StoppingAfterUnit,  // every port ends once its unit under way is recorded
    StoppingNow,        // every port was interrupted
    Closing,            // ... for the window to close once every port has stopped
};

// How the last station ended, as the operator is to know it.
enum class StationEnd {
    None,              // none ended since the setup last changed
    Ended,             // every port finished what it was to do
    StoppedAfterUnit,
    StoppedNow,
    ReportUnwritable,  // a unit's record could not be written: the station stopped before the next unit
    FileChanged,       // the firmware file on the disk is not the one checked: no unit was begun after that
};

// Where a port stands, in the operator's words ("Awaiting device", "Port gone, awaited", ...).
QString PhaseWords(const flash::PortState &state);
// A unit's result in the operator's words ("Updated", "Port error", ...).
QString ResultWords(flash::FlashResult result);

// A port as the window shows it.
struct SessionPort {
    flash::StationPort port;
    QString deviceBefore;          // what the name opens, before any run told it
    flash::PortState state;        // as its run last told it
    flash::FlashFigures figures;   // of the unit under way as its last progress had them; else the last unit's
    QElapsedTimer unitClock;       // since the unit under way's transfer began
    flash::UnitCounts counts;      // the session's: every station's since the totals were reset
    QList<long> unrecorded;        // the last station's units the report did not take
    // What became of the last code scanned into the row (taken, kept for the next unit, or refused
    // and why), until the port's next unit begins.
    QString scanNote;
    bool scanRefused = false;

    bool progressed() const { return figures.frame > 0; }
    // The last unit ended, and is not on record.
    bool lastUnrecorded() const { return state.lastUnit && unrecorded.contains(state.lastUnit->unit); }
};

// The report that broke under the last station.
struct ReportFault {
    QString path;
    QString why;  // the system's reason, with its number
};

struct Status {
    QString text;
    flash::Severity severity = flash::Severity::Info;
};

// The file's verdict as shown beside it: its facts and the check's words, and the result whose mark
// goes with them (none while nothing is known).
struct Verdict {
    QString text;
    std::optional<flash::FlashResult> mark;
};

// It is the listener of the station it runs.
class StationSession : public QObject, public flash::StationListener {
    Q_OBJECT
public:
    // A port's progress comes at most this often, the latest: a view redrawn as often costs the
    // ports nothing more.
    static constexpr std::chrono::milliseconds ProgressInterval{50};

    // What changed of a port: all of it, its transfer's figures, or the time of its unit.
    enum class Change { Row, Figures, Clock };
    // A port added (at `row`, the last), removed or moved before the start; told before and after,
    // so that a model over the ports can bracket the change.
    struct PortsChange {
        enum Kind { Add, Remove, Move } kind;
        int row;
        int to = -1;  // Move: where it goes, counted as after the move
    };

    explicit StationSession(QObject *parent = nullptr);
    ~StationSession() override;

    // --- the setup: the operator's while no station runs ---
    const StationSetup &setup() const { return m_setup; }
    // All of it at once; the file is checked at once, and with `start` the station starts once clean.
    void preload(const StationSetup &setup);
    // The file named is checked after a pause in typing; checkFile() checks it now.
    void setFile(const QString &path);
    void checkFile();
    void setMode(Mode mode, long count = 0);
    void setReport(const QString &path);
    void setResetCommand(const QString &command);
    // 0: records as they stand. The file is checked again, after a pause unless `now`.
    void setRepackData(int dataBytes, bool now);
    // A port typed or picked ("COM5", a device path, a URL): false when refused, the status says why.
    bool addPort(const QString &typed);
    void removePort(int row);
    void movePort(int from, int to);
    // Where the units' IDs come from and what is written into their images; checked as set.
    // `fieldProblem`: what the fields say that the setup cannot hold (a start that is no number, no
    // file named), in a usage error's words; it comes first.
    void setIdentity(const flash::IdentitySetup &identity, const QString &fieldProblem = {});
    // What is wrong with the ID setup, in a usage error's words; empty when nothing is.
    QString identityProblem() const;
    void setOperatorName(const QString &name);
    // The line's store as typed ("sqlite:PATH", "postgresql://USER@HOST/DB"); empty: none.
    void setStore(const QString &typed);
    // What is wrong with the store as set up, in a usage error's words; empty when nothing is.
    QString storeProblem() const { return StoreProblem(m_setup, nullptr); }
    // The store of the setup, when it has a right one.
    std::optional<store::StoreTarget> storeTarget() const;

    // --- the profile ---
    // The profile the setup runs (absent when none, or once the setup differs from it).
    const std::optional<flash::Profile> &profile() const { return m_setup.profile; }
    // Its lock holds: the setup is not the operator's, only the ports, scans, Start and the stops.
    bool locked() const { return m_setup.profile && m_setup.profile->lock && !m_unlocked; }
    // The lock opened by its password: false when it is not the password.
    bool unlock(const QString &password);
    // The lock closed again (while the setup is still the profile's).
    void lock();
    // The setup written as the profile `name` to `path`, locked with `password` when one is given;
    // it is the profile in use from then on. Empty when written, else why not.
    QString saveProfile(const QString &path, const QString &name, const QString &password);
    // The firmware file checked against the profile's SHA-256: empty when they agree, else both named.
    QString digestProblem() const;

    // --- unit IDs from a scanner ---
    // A code read for the port at `row` (a scanner's keys and Enter): taken for its next unit, or
    // refused in words (said in the row too).
    QString offerId(int row, const QString &code);
    // The code waiting for the port's next unit given up.
    void withdrawId(int row);
    // The code the port's next unit will take; empty when none.
    QString waitingId(int row) const;
    bool scansIds() const { return m_setup.identity.from == flash::IdFrom::Scanner; }

    // --- the file ---
    bool checking() const { return m_checker.busy(); }
    // The verdict on the file as last checked; absent before any.
    const std::optional<flash::FileAdmission> &admission() const { return m_admission; }
    Verdict verdict() const;

    Readiness readiness() const;
    // The setup and the file's admission as the engine takes them; defaults (such as what repeating
    // means for the reset's time-out) are the engine's own.
    flash::FlashSettings settings() const;

    // --- the station ---
    RunState state() const { return m_state; }
    bool running() const { return m_state != RunState::Idle; }
    // Made from the setup and started, when ready; else nothing, or the status says why not.
    void start();
    // Every port ends before its next unit; a unit under way is finished and recorded.
    void stopAfterUnit();
    // Every port stops at once; a unit under way is recorded as interrupted.
    void stopNow();
    // True when nothing runs: close at once. Else every port is stopped now, and closeNow() says
    // when they all have.
    bool closeWhenStopped();
    // The last station found its file changed on the disk: checking the new one and starting again
    // is offered.
    bool offersRestart() const { return m_fileChanged && !running(); }
    void checkNewFileAndStart();
    // A station made elsewhere over the ports, in their order, shown as start() shows its own; not
    // started here. The session owns it from now on.
    void watch(std::unique_ptr<flash::Station> station);
    flash::Station *station() const { return m_station.get(); }
    // What the run of a row tells, while a station is watched.
    flash::FlashListener &listenerOf(int row) const;
    StationEnd lastEnd() const { return m_end; }
    const std::optional<ReportFault> &reportFault() const { return m_reportFault; }

    // --- what is shown ---
    int portCount() const { return int(m_ports.size()); }
    const SessionPort &port(int row) const { return m_ports[std::size_t(row)]; }
    // The session's units, over every station since the totals were reset (a port removed meanwhile
    // included).
    const flash::UnitCounts &totals() const { return m_totals; }
    QString totalsText() const;
    void resetTotals();
    // The present, in words.
    Status status() const;
    // The line's store as the station's record sink last found it; nullopt while no station with a
    // store ran since the setup's store changed.
    const std::optional<store::SinkState> &storeState() const { return m_storeState; }
    // For the status line: "Store sqlite:/x: up" and the like; empty without a store's state.
    QString storeText() const;
    // What the window reads from the store: the line's totals today, a unit's history.
    LineReader &line() const { return *m_line; }
    bool storeAway() const { return m_storeState && m_storeState->tried && !m_storeState->reachable; }

Q_SIGNALS:
    void portsAboutToChange(const station::StationSession::PortsChange &change);
    void portsChanged(const station::StationSession::PortsChange &change);
    void portChanged(int row, station::StationSession::Change change);
    // A line for the log: a port's (its name), or the station's own (port empty).
    void logged(const QString &port, flash::Severity severity, const QString &text);
    // The readiness, the state, the status or the verdict may have changed.
    void changed();
    void totalsChanged();
    // A verdict on the file is there.
    void fileChecked();
    // The station has ended (every port's run), after the rows and the log have it.
    void ended(int exitCode);
    // closeWhenStopped()'s station has stopped.
    void closeNow();
    // A unit ended at `row` (after its row has it).
    void unitFinished(int row, flash::FlashResult result);
    // The store's state changed (reachable, away, its queue).
    void storeChanged();

public:
    // flash::StationListener: the station's own words.
    void message(flash::Severity severity, const QString &text) override;
    void unrecorded(const flash::UnrecordedUnit &u) override;
    void storeState(const store::SinkState &state) override;

private:
    class RunListener;

    void portState(int row, const flash::PortState &s);
    void figures(int row, const flash::FlashFigures &f);
    void unitEnded(int row, const flash::FlashOutcome &o);
    void portEnded(int row, const flash::FlashOutcome &o);
    void stationFinished(int exitCode);
    void admitted(const flash::FileAdmission &admission);
    // The setup changed: what was said of the last station and of the last action is past.
    void setupChanged();
    void log(int row, flash::Severity severity, const QString &text);
    void recheckIdentity();
    void detach();
    // The ports still at work.
    int portsAtWork() const;
    // The units of the station watched last.
    flash::UnitCounts stationCounts() const;
    qint64 runMs() const;

    StationSetup m_setup;
    std::vector<SessionPort> m_ports;
    FileChecker m_checker;
    std::optional<flash::FileAdmission> m_admission;
    bool m_startWhenChecked = false;
    bool m_fileChanged = false;  // since the admission, the file changed on the disk under a station

    std::unique_ptr<flash::Station> m_station;
    std::vector<std::unique_ptr<RunListener>> m_listeners;
    RunState m_state = RunState::Idle;
    StationEnd m_end = StationEnd::None;
    std::optional<ReportFault> m_reportFault;
    QString m_notice;  // what the last action of the operator's came to, until anything changes
    QString m_lost;    // the IDs the ID source found lost at the last start, in the status line's words
    bool m_unlocked = false;
    QString m_idFieldProblem;
    QString m_idProblem;  // what is wrong with the ID setup, as last checked
    flash::Identity m_identity;  // of the station started last
    // Unit numbers of stations without a report; a report's continue from its last.
    std::shared_ptr<flash::UnitNumbers> m_numbers;
    flash::UnitCounts m_totals;
    std::optional<store::SinkState> m_storeState;
    LineReader *m_line = nullptr;
    QElapsedTimer m_clock;  // of the station running
    qint64 m_ranMs = 0;     // of the session's stations before it
};

} // namespace station
