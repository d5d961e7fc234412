#pragma once
// One port's update as the command line runs it: the window's controller and link, with the limits
// that a person at the window does not need (reset time-out, frame time-out, retries), an interrupt,
// and a port that goes with the device's power and comes back. A run lives in the event loop of
// the thread it was made in and is touched only from there: start() it, and it ends with
// finished() and its outcome. It prints nothing; what happens reaches its listener. Runs share
// nothing, so several can work side by side.
// In repeat mode a run flashes one device after another on its port: each unit ends with
// unitEnded(), and the run awaits the next device until its count is reached or it is interrupted.

#include "FileFacts.h"
#include "FlashListener.h"
#include "Limits.h"
#include "PortWatch.h"
#include "ResetCommand.h"
#include "RunPhase.h"
#include "RunTexts.h"
#include "SentContent.h"

#include "HexCheck.h"
#include "PortPresence.h"
#include "TComPort.h"
#include "UpdateController.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostra {
class THexRepacker;
}

namespace flash {

class Trace;

struct FlashSettings {
    QString file;
    QString port;                     // as given: "COM7", a device path, or a network port's URL
    bool portIsPath = false;          // named outright (a path or a URL), opened as it stands
    std::chrono::milliseconds resetTimeout{120000};  // 0: for ever
    std::chrono::milliseconds frameTimeout{10000};   // 0: for ever
    int retries = 10;                                // 0: no limit
    std::optional<ostra::THexCheck> check;           // absent when the file was not checked
    // 1 to 25: data records go repacked into records of at most that many data bytes (the check, if
    // any, made with the same size); 0: every record line as it stands.
    int repackData = 0;
    std::optional<FileFacts> facts;   // the file as checked: a unit that got other content is no update
    bool repeat = false;              // after each unit, await the next device on the open port
    long count = 0;                   // with repeat: end after this many updated units; 0: no end
    QString resetCommand;             // through /bin/sh -c after the port opens, with repeat after each unit
    std::chrono::milliseconds resetCommandLimit{30000};
};

class FlashRun : public QObject, private ostra::IOperatorSurface, private ostra::IUpdateObserver {
    Q_OBJECT
public:
    explicit FlashRun(FlashSettings settings, QObject *parent = nullptr);
    ~FlashRun() override;

    // Neither is owned; both may be left unset.
    void setListener(FlashListener *listener) { m_listener = listener; }
    void setTrace(Trace *trace) { m_trace = trace; }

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
    // The port's device path as last opened, or the port as given.
    QString device() const { return deviceShown(); }
    long unitsUpdated() const { return m_updated; }
    long unitsFailed() const { return m_failed; }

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
    QString FilePath() override;
    void SetStatus(const QString &) override {}
    void ShowNotice(const QString &) override {}
    void SetConnectEnabled(bool) override {}
    void SetBrowseEnabled(bool) override {}

    // What the controller reports.
    void StateChanged(ostra::TUpdateState state) override;
    void StatusSet(ostra::TStatusKind kind, const QString &text) override;
    void NoticeShown(ostra::TNoticeKind kind, const QString &text) override;
    void FrameSent(const ostra::TLineFrame &frame, std::uint64_t line, bool resend) override;
    void FrameAccepted(const ostra::TProgress &progress) override;
    void FrameRefused(const ostra::TLineFrame &frame, std::uint64_t line) override;
    void UpdateEnded(const ostra::TUpdateOutcome &outcome) override;

    // What belongs to one unit, from the port's opening to its outcome.
    struct Unit {
        bool transferBegan = false;
        bool prompted = false;        // the device has said "?"
        Clock::time_point transferStart{};
        Clock::time_point transferEnd{};
        std::uint64_t frame = 0;
        long resends = 0;
        QDateTime armedAt;            // the wait for this device began
        QDateTime spokeAt;            // the device first answered
        bool began() const { return spokeAt.isValid() || transferBegan; }
    };

    struct EndRequest {
        FlashResult result;
        int exitCode;
        QString why;
        bool own;
    };

    void showStatus(ostra::TStatusKind kind, const QString &text);
    // `status`: the text is that status line's. `own`: the run's own remark.
    void say(Severity severity, const QString &text, std::optional<ostra::TStatusKind> status = {}, bool own = false);
    void sayOwn(Severity severity, const QString &text) { say(severity, text, std::nullopt, true); }
    // Opens the port, then `then` with why it failed, or nothing: at once for a local port, from the
    // event loop for a network port, whose open goes on there (an interrupt gives it up).
    using OpenDone = std::function<void(const std::optional<ostra::EComPort> &error)>;
    void openPort(OpenDone then);
    // After the port's opening: the controller's Connect; false, said, when the port is not open.
    bool connectOpened(const std::optional<ostra::EComPort> &error);
    void tick();
    void pollGonePort();
    // The notice and the status by which the window tells an end other than success.
    static QStringList EndTexts(const ostra::TUpdateOutcome &outcome);
    void endNotices(const ostra::TUpdateOutcome &outcome);
    // The one step from phase to phase.
    void enter(RunPhase phase);
    // The unit under way has ended (or the run has).
    bool unitOver() const;

    // The one verb for ending a unit. `last`: the run ends with it whatever the mode. `told`: the
    // person has been told already; else a transfer or wait under way is stopped (the stop is told
    // as the window tells it) or the message is said. `own`: the message is the run's own remark.
    enum class Told { No, Yes };
    void endUnit(FlashResult result, int exitCode, const QString &message, bool last = false, Told told = Told::Yes,
                 bool own = false);
    // The words for `facts`, `more` after them.
    void endUnit(const StopFacts &facts, bool last = false, const QString &more = {});
    // From the event loop after a unit's end: the next unit, or the run's end.
    void afterUnit();
    void nextUnit();
    // The one verb for ending the run.
    void endRun();
    void deviceSpoke();
    void startResetCommand();
    void resetCommandEnded(const ResetCommand::Result &result);
    QString deviceForCommand() const;
    void linkLost(const ostra::TUpdateOutcome &outcome);
    bool changedSinceCheck();
    // The facts every stop's words may need, as the unit stands now.
    StopFacts facts(Stop stop) const;
    QString deviceShown() const;

    FlashSettings m_s;
    FlashListener *m_listener = nullptr;
    Trace *m_trace = nullptr;
    // What the controller opens and names: "COMn", or a path (or URL) that has no COM number as it stands.
    QString m_portName;
    ostra::TComPort m_port;
    OpenDone m_whenOpen;              // an open under way goes on with this
    ostra::TUpdateController m_ctl;
    std::unique_ptr<ostra::THexRepacker> m_repacker;
    QTimer m_tick;
    Limits m_limits;
    SentContent m_content;
    PortWatch m_watch;

    Unit m_unit;
    Clock::time_point m_start{};
    // A status kind stands for one text in a run: the same kind again changes nothing for the
    // person watching, and the notice "Device updated" repeats the status just said.
    std::optional<ostra::TStatusKind> m_lastStatus;      // the status line as last shown
    std::optional<ostra::TStatusKind> m_statusJustSaid;  // that status, while nothing else has been said since
    QString m_progressText;

    RunPhase m_phase = RunPhase::Made;
    // While the port's going is being confirmed: the controller's end, told if it was a live fault.
    std::optional<ostra::TUpdateOutcome> m_goneOutcome;

    FlashResult m_stopResult = FlashResult::Interrupted;
    int m_stopCode = 0;
    bool m_stopLast = false;
    bool m_stopOwn = false;
    int m_errorCode = 0;
    bool m_runEnds = false;           // the unit ending now, or ended, is the run's last
    FlashOutcome m_outcome;

    // Units, one after another.
    ResetCommand m_reset;
    bool m_firstOpenFailed = false;
    QString m_openError;              // the first line of why the port would not open
    FlashOutcome m_unitOutcome;
    long m_units = 0, m_updated = 0, m_failed = 0;
    int m_signal = 0;
    std::optional<EndRequest> m_endRequest;
};

} // namespace flash
