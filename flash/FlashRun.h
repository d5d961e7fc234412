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
// Its lifecycle is the table of RunPhase.h; what the controller tells comes through ControllerReports;
// who a unit is, UnitTicket.h's; its wait for an ID, IdWait's; the watch over it while it runs (a
// limit, a port gone), UnitWatch's; its end and what follows, UnitEnd's.

#include "AfterUnit.h"
#include "ControllerReports.h"
#include "FlashListener.h"
#include "FlashSettings.h"
#include "IdWait.h"
#include "Limits.h"
#include "PortOpener.h"
#include "PortReturn.h"
#include "RunPhase.h"
#include "RunTexts.h"
#include "RunVoice.h"
#include "SentContent.h"
#include "RunUnit.h"
#include "UnitEnd.h"
#include "UnitFigures.h"
#include "UnitReset.h"
#include "UnitTicket.h"
#include "UnitWatch.h"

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

class FlashRun : public QObject, private RunControl {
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
    RunPhase phase() const override { return m_phase; }
    const FlashOutcome &outcome() const { return m_outcome; }
    FlashFigures figures() const override;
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

    // The one place a phase changes: the step the table has for `event` in this phase, then its action.
    void on(RunEvent event) override;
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
    void endUnit(UnitEnding ending);
    // The words for `facts`, `more` after them.
    void endUnit(const StopFacts &facts, bool last = false, const QString &more = {}) override;
    void unitEndsTold(UnitEnding ending) override;
    // From the event loop after a unit's end: the next unit, or the run's end.
    void afterUnit();

    void tick();
    void portWentAway() override;
    void startResetCommand();
    void resetCommandEnded(const ResetCommand::Result &result);
    StopFacts facts(Stop stop) const override;
    void tellState();

    FlashSettings m_s;
    RunVoice m_voice;
    ostra::TComPort m_port;
    PortOpener m_opener{m_port};
    Limits m_limits;
    SentContent m_content;
    PortReturn m_comeback{m_s, m_port, m_opener, m_voice};
    UnitSoFar m_unit;
    // Before the controller, which writes to their surface from the start.
    ControllerReports m_reports{*this, m_s, m_voice, m_unit, m_limits, m_content, m_comeback, m_ctl};
    ostra::TUpdateController m_ctl;
    std::unique_ptr<ostra::THexRepacker> m_repacker;
    QTimer m_tick;
    UnitReset m_reset;
    UnitTicket m_ticket;
    PortState m_state;                // units counted, the last unit, the run's end
    IdWait m_idWait{m_ticket, m_voice, m_state};
    UnitWatch m_watch{*this, m_reports, m_comeback, m_limits, m_unit, m_ctl};
    UnitEnd m_end{m_s, m_ticket, m_voice};

    RunPhase m_phase = RunPhase::Made;
    bool m_everOpened = false;        // the port has been open for a unit: an opening that fails later awaits it
    FlashOutcome m_outcome;           // the run's last word
    Clock::time_point m_start{};

    // What was asked of the run from outside, taken when the unit under way has ended.
    std::optional<EndRequest> m_endRequest;
    int m_signal = 0;
};

} // namespace flash
