#pragma once
// One port's update as the command line runs it: the window's controller and link, with the limits
// that a person at the window does not need (reset time-out, frame time-out, retries), an interrupt,
// and a port that goes with the device's power and comes back. A run lives in the event loop of
// the thread it was made in and is touched only from there: start() it, and it ends with
// finished() and its outcome. It prints nothing; what happens reaches its listener, and where the
// port stands is its PortState, told with every change. Runs share nothing but what their settings
// hand them (the file's guard, the ID source, the unit numbers), so several can work side by side.
// In repeat mode a run flashes one device after another on its port: each unit ends with
// unitEnded(), and the run awaits the next device until its count is reached or it is interrupted.
// Its lifecycle is the table of RunPhase.h; what follows a unit is AfterUnit.h's; who a unit is,
// UnitTicket.h's.

#include "AfterUnit.h"
#include "FlashListener.h"
#include "FlashSettings.h"
#include "Limits.h"
#include "PortOpener.h"
#include "PortReturn.h"
#include "RunPhase.h"
#include "RunTexts.h"
#include "RunVoice.h"
#include "SentContent.h"
#include "UnitFigures.h"
#include "UnitReset.h"
#include "UnitTicket.h"

#include "TComPort.h"
#include "UpdateController.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

namespace ostra {
class THexRepacker;
}

namespace flash {

class Trace;

class FlashRun : public QObject, private ostra::IOperatorSurface, private ostra::IUpdateObserver {
    Q_OBJECT
public:
    explicit FlashRun(FlashSettings settings, QObject *parent = nullptr);
    ~FlashRun() override;

    // Neither is owned; both may be left unset.
    void setListener(FlashListener *listener) { m_voice.listener = listener; }
    void setTrace(Trace *trace) { m_voice.trace = trace; }

    // Opens the port and asks for the reset. The end always comes later, from the event loop.
    void start();
    // A signal (SIGINT, SIGTERM ...) asks the run to stop at once; the exit status is 128 + signal.
    // A unit under way is ended as interrupted; in repeat mode the run ends with it.
    void interrupt(int signal);
    // Ends the run before its next unit, with this as its last word (`own`: as the outcome's): at once
    // while it waits for a device, else at the end of the unit under way.
    void requestEnd(FlashResult result, int exitCode, const QString &why, bool own = false);

    // From the moment finished() is emitted.
    bool isFinished() const { return m_phase == RunPhase::Finished; }
    RunPhase phase() const { return m_phase; }
    const FlashOutcome &outcome() const { return m_outcome; }
    FlashFigures figures() const;
    const FlashSettings &settings() const { return m_s; }
    const PortState &state() const { return m_state; }
    // The port's device path as last opened, or the port as given.
    QString device() const { return m_comeback.device(); }

Q_SIGNALS:
    // After the listener's unitEnded(), from the event loop; the next unit is awaited only after it.
    void unitEnded(const flash::FlashOutcome &outcome);
    // After the listener's ended(); the run may be deleted from here on (deleteLater).
    void finished(const flash::FlashOutcome &outcome);

private:
    using Clock = std::chrono::steady_clock;

    // The operator surface: the texts come to the observer below with their meaning.
    QString PortNumberText() override;
    QString PortName() override { return m_portName; }
    QString FilePath() override { return m_s.file; }
    void SetStatus(const QString &) override {}
    void ShowNotice(const QString &) override {}
    void SetConnectEnabled(bool) override {}
    void SetBrowseEnabled(bool) override {}

    // What the controller reports.
    void StateChanged(ostra::TUpdateState state) override;
    void StatusSet(ostra::TStatusKind kind, const QString &text, const ostra::TUpdateOutcome *end) override;
    void NoticeShown(ostra::TNoticeKind kind, const QString &text, const ostra::TUpdateOutcome *end) override;
    void LinkOpenFailed(const ostra::EComPort &error) override { m_unit.openError = error; }
    void FrameSent(const ostra::TLineFrame &frame, std::uint64_t line, bool resend) override;
    void FrameAccepted(const ostra::TProgress &progress) override;
    void FrameRefused(const ostra::TLineFrame &frame, std::uint64_t line) override;
    void UpdateEnded(const ostra::TUpdateOutcome &outcome) override;

    // How a unit ends, as data: handed to the controller when a wait or transfer is to be stopped,
    // and back from it with the stop's outcome.
    struct Ending {
        FlashResult result = FlashResult::Updated;
        int exitCode = ExitUpdated;
        QString message;
        bool own = false;   // the message is the run's own remark
        bool last = false;  // the run ends with the unit, whatever the mode
    };

    // What belongs to one unit, from its ID's wait to its outcome (who it is: m_ticket).
    struct Unit {
        bool idSaid = false;          // why it waits for one has been said
        int idPolls = 0;
        bool transferBegan = false;
        bool prompted = false;        // the device has said "?"
        bool openFailed = false;      // the run's first opening failed
        TransferTally sent;
        int errorCode = 0;            // the system's number behind a port or file error
        QDateTime armedAt;            // the wait for this device began
        QDateTime spokeAt;            // the device first answered
        std::optional<ostra::EComPort> openError;   // why the port would not open
        bool began() const { return spokeAt.isValid() || transferBegan; }
    };

    // The one place a phase changes: the step the table has for `event` in this phase, then its action.
    void on(RunEvent event);
    void perform(RunAction action);

    // The actions.
    void askForId();
    void waitForId();
    void open();
    void connect();
    // Why the port would not open, explained as the run's own; the unit ends (and with it the run,
    // when it was its `first` opening).
    void openFailed(const ostra::EComPort &error, bool first);
    void awaitBack();
    void confirmGone();
    void tellBack();
    void endUnitNow();
    void newUnit();
    void endRun();
    // The unit under way is a new one: nothing of the last is left.
    void freshUnit();

    // The one verb for ending a unit: a wait or transfer under way is stopped through the controller,
    // which tells the stop as the window does, and the unit ends when it reports the stop; else the
    // message is said and the unit ends at once.
    void endUnit(Ending ending);
    // The words for `facts`, `more` after them.
    void endUnit(const StopFacts &facts, bool last = false, const QString &more = {});
    // The unit's end as the controller told it (already said).
    void unitEndsTold(Ending ending);
    // From the event loop after a unit's end: the next unit, or the run's end.
    void afterUnit();

    // A text the controller told at `end`: said, or held while the port's going is confirmed.
    void endText(const QString &text, std::optional<ostra::TStatusKind> status, const ostra::TUpdateOutcome &end);
    void tick();
    void pollGonePort();
    void deviceSpoke();
    void startResetCommand();
    void resetCommandEnded(const ResetCommand::Result &result);
    void linkLost(const ostra::TUpdateOutcome &outcome);
    bool changedSinceCheck();
    // The facts every stop's words may need, as the unit stands now.
    StopFacts facts(Stop stop) const;
    // The unit's outcome as it stands, for `ending`.
    FlashOutcome outcomeOf(const Ending &ending) const;
    void tellState();

    FlashSettings m_s;
    RunVoice m_voice;
    // What the controller opens and names: "COMn", or a path (or URL) that has no COM number as it stands.
    QString m_portName;
    ostra::TComPort m_port;
    PortOpener m_opener{m_port};
    ostra::TUpdateController m_ctl;
    std::unique_ptr<ostra::THexRepacker> m_repacker;
    QTimer m_tick;
    Limits m_limits;
    SentContent m_content;
    PortReturn m_comeback{m_s, m_port, m_opener, m_voice};
    UnitReset m_reset;
    UnitTicket m_ticket;

    RunPhase m_phase = RunPhase::Made;
    bool m_everOpened = false;        // the port has been open for a unit: an opening that fails later awaits it
    Unit m_unit;
    std::optional<Ending> m_ending;   // of the unit that ended, until what follows is decided
    FlashOutcome m_unitOutcome;       // ... and its outcome
    PortState m_state;                // units counted, the last unit, the run's end
    FlashOutcome m_outcome;           // the run's last word
    Clock::time_point m_start{};

    // What was asked of the run from outside, taken when the unit under way has ended.
    std::optional<EndRequest> m_endRequest;
    int m_signal = 0;
};

} // namespace flash
