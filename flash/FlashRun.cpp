#include "FlashRun.h"

#include "HexRepacker.h"
#include "PortNames.h"
#include "PortReport.h"
#include "RunTexts.h"
#include "SystemError.h"
#include "Trace.h"
#include "Unit_UART.h"

#include <QFile>

#include <algorithm>
#include <utility>

using namespace ostra;

namespace flash {

namespace {

constexpr auto TickInterval = std::chrono::milliseconds(50);

double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

FlashRun::FlashRun(FlashSettings settings, QObject *parent)
    : QObject(parent), m_s(std::move(settings)), m_ctl(*this, m_port),
      m_limits(m_s.resetTimeout, m_s.frameTimeout, m_s.retries), m_content(m_s.check, m_s.facts, m_s.repackData > 0)
{
    m_portName = m_s.port;
    // A device known by a COM number is named by it, as the window would.
    if (m_s.portIsPath)
        if (const QString n = ComNumberOf(m_s.port); !n.isEmpty())
            m_portName = QLatin1String("COM") + n;
    if (m_s.repackData > 0) {
        m_repacker = std::make_unique<THexRepacker>(m_s.repackData);
        m_ctl.SetFrameSource(m_repacker.get());
    }
    m_tick.setInterval(TickInterval);
    QObject::connect(&m_tick, &QTimer::timeout, this, &FlashRun::tick);
    m_reset.onOutput = [this](const QString &line, bool isError) {
        if (m_trace)
            m_trace->note(QStringLiteral("reset command: ") + line);
        if (m_listener)
            m_listener->commandOutput(line, isError);
    };
    m_reset.onFinished = [this](const ResetCommand::Result &r) { resetCommandEnded(r); };
    const auto openEnded = [this](const std::optional<EComPort> &error) {
        if (OpenDone then = std::exchange(m_whenOpen, nullptr))
            then(error);
    };
    QObject::connect(&m_port, &TComPort::Opened, this, [openEnded] { openEnded(std::nullopt); });
    QObject::connect(&m_port, &TComPort::OpenFailed, this, [openEnded](const EComPort &e) { openEnded(e); });
}

FlashRun::~FlashRun()
{
    m_port.OnRxChar = nullptr;
    m_port.OnTrace = nullptr;
    m_ctl.SetObserver(nullptr);
    m_ctl.SetFrameSource(nullptr);
}

// --- the run -------------------------------------------------------------------------------------

void FlashRun::openPort(OpenDone then)
{
    m_port.Port = m_portName;
    // Opened here first so that a failure keeps its reason; the controller then finds it open.
    std::optional<EComPort> error;
    try {
        if (!m_port.BeginOpen()) {
            m_whenOpen = std::move(then);
            return;
        }
    } catch (const EComPort &e) {
        error = e;
    }
    then(error);
}

bool FlashRun::connectOpened(const std::optional<EComPort> &openError)
{
    std::optional<EComPort> error = openError;
    m_lastStatus.reset();
    if (error) {
        // Told as the controller tells it, without its second attempt: a network port's would wait
        // out the open time-out again.
        NoticeShown(TNoticeKind::OpenFailed, TUART::ErrorNotice(EComPort::ClassName, error->Message()));
        showStatus(TStatusKind::OpenFailed, Texts::FailedAt(m_portName));
    } else {
        m_ctl.Button1Click();
        if (m_ctl.State() == TUpdateState::Waiting) {
            enter(RunPhase::AwaitingDevice);
            m_watch.opened(m_port.DevicePath(), m_port.IsNetworkPort());
            return true;
        }
        error.emplace(QStringLiteral("Unable to open com port"), PortFault::Other, 0, QString(), m_port.DevicePath());
    }
    m_errorCode = error->Code();
    const QString explained = ExplainOpenError(*error, m_s.port);
    m_openError = explained.section(QLatin1Char('\n'), 0, 0);
    sayOwn(Severity::Error, explained);
    return false;
}

void FlashRun::enter(RunPhase phase)
{
    if (!PhaseStep(m_phase, phase))
        qWarning("a run went from %s to %s, which its phases do not allow", PhaseName(m_phase), PhaseName(phase));
    m_phase = phase;
}

bool FlashRun::unitOver() const
{
    return m_phase == RunPhase::Ending || m_phase == RunPhase::RunningResetCommand || m_phase == RunPhase::Finished;
}

void FlashRun::start()
{
    if (m_phase != RunPhase::Made)
        return;
    enter(RunPhase::Opening);
    m_start = Clock::now();
    m_unit = Unit{};
    m_unit.armedAt = QDateTime::currentDateTimeUtc();
    m_content.newUnit();
    m_port.OnRxChar = [this](TComPort *sender, int count) {
        if (!m_runEnds)
            m_ctl.ComPortRxChar(sender, count);
    };
    if (m_trace && m_trace->isOpen())
        m_port.OnTrace = [this](bool sent, const char *data, qint64 count) { m_trace->bytes(sent, data, count); };
    if (m_s.portIsPath)
        m_port.ExplicitDevice = m_s.port;
    m_ctl.SetObserver(this);

    openPort([this](const std::optional<EComPort> &error) {
        if (!connectOpened(error)) {
            m_firstOpenFailed = true;
            endUnit(FlashResult::PortError, ExitPort, m_openError, true);
            return;
        }
        m_limits.armed(Clock::now());
        if (!unitOver())
            m_tick.start();
        startResetCommand();
    });
}

void FlashRun::tick()
{
    if (unitOver())
        return;
    if (m_phase == RunPhase::PortGone) {
        pollGonePort();
        return;
    }
    const auto why = m_limits.expired(m_ctl.State(), m_unit.prompted, Clock::now());
    if (!why)
        return;
    StopFacts f = facts(*why);
    f.limit = *why == Stop::FrameTimeout ? m_limits.frameTimeout() : m_limits.resetTimeout();
    endUnit(f);
}

void FlashRun::pollGonePort()
{
    const auto now = Clock::now();
    if (m_goneOutcome) {
        const PortWatch::Seen seen = m_watch.confirm(now);
        if (seen == PortWatch::Seen::Unsure)
            return;
        const TUpdateOutcome outcome = *std::exchange(m_goneOutcome, std::nullopt);
        if (seen == PortWatch::Seen::StillThere) {
            // Still there: the line itself failed.
            endNotices(outcome);
            linkLost(outcome);
            return;
        }
        if (m_trace)
            for (const QString &text : EndTexts(outcome))
                m_trace->note(text);
        sayOwn(Severity::Info, PortGoneText(m_watch.device(), m_s.resetTimeout));
        if (m_listener)
            m_listener->portGone(m_watch.device(), figures());
    }

    if (m_limits.resetExpired(now)) {
        StopFacts f = facts(Stop::NotBack);
        f.device = m_s.portIsPath ? m_s.port : m_watch.device();
        f.limit = m_s.resetTimeout;
        endUnit(f, false,
                m_watch.reopenError ? QStringLiteral("; the last attempt to open it said:\n")
                        + ExplainOpenError(*m_watch.reopenError, m_s.port)
                                    : QString());
        return;
    }
    if (PortWatch::whereNow(m_s.port, m_s.portIsPath).isEmpty() || m_port.Opening())
        return;
    openPort([this](const std::optional<EComPort> &error) {
        if (error) {
            // Often only for a moment: the system is still setting up the new node's permissions.
            m_watch.reopenError = error;
            return;
        }
        enter(RunPhase::Opening);
        m_watch.reopenError.reset();
        m_errorCode = 0;
        sayOwn(Severity::Info, PortBackText(m_port.DevicePath()));
        if (m_listener)
            m_listener->portBack(m_port.DevicePath(), figures());
        if (!connectOpened(std::nullopt))
            endUnit(FlashResult::PortError, ExitPort, m_openError);
    });
}

void FlashRun::linkLost(const TUpdateOutcome &outcome)
{
    StopFacts f = facts(Stop::LinkLost);
    f.reason = outcome.message;
    if (outcome.code > 0) {
        f.reason = ostra::WithCode({outcome.code, outcome.reason.isEmpty() ? SystemErrorText(outcome.code) : outcome.reason});
    }
    f.device = outcome.device.isEmpty() ? m_s.port : outcome.device;
    f.advice = ExplainLostLink(f.device);
    endUnit(f);
}

// The file the check read is not the file that went out: the device has something else.
bool FlashRun::changedSinceCheck()
{
    return m_content.changed(m_unit.frame, [this] { return m_ctl.Feeder().HexFile().takenDigest(); });
}

void FlashRun::interrupt(int signal)
{
    if (m_phase == RunPhase::Made || m_phase == RunPhase::Finished)
        return;
    m_signal = signal;
    m_reset.kill();
    if (unitOver()) {
        // Between a unit's end and the next: nothing is under way; the unit's end ends the run.
        if (m_phase == RunPhase::RunningResetCommand)
            afterUnit();
        return;
    }
    StopFacts f;
    if (m_phase == RunPhase::PortGone) {
        m_port.Close();
        f = facts(m_s.repeat && !m_unit.began() ? Stop::InterruptedNextDevice : Stop::InterruptedPortGone);
    } else {
        f = facts(m_ctl.State() == TUpdateState::Transferring ? Stop::InterruptedTransfer
                  : m_s.repeat && !m_unit.began()            ? Stop::InterruptedNextDevice
                                                             : Stop::InterruptedBeforeTransfer);
    }
    f.signal = signal;
    endUnit(f, true);
}

void FlashRun::requestEnd(FlashResult result, int exitCode, const QString &why, bool own)
{
    if (m_runEnds || m_phase == RunPhase::Finished || m_endRequest)
        return;
    m_endRequest = EndRequest{result, exitCode, why, own};
    // A unit under way is finished first: stopping it would leave a device partly written.
    if (m_phase == RunPhase::Made || unitOver() || m_unit.began())
        return;
    m_reset.kill();
    endUnit(result, exitCode, why, false, Told::No, own);
}

void FlashRun::endUnit(const StopFacts &facts, bool last, const QString &more)
{
    endUnit(ResultOf(facts), ExitCodeOf(facts), StopText(facts) + more, last, Told::No, OwnRemark(facts.stop));
}

void FlashRun::endUnit(FlashResult result, int exitCode, const QString &message, bool last, Told told, bool own)
{
    if (unitOver())
        return;
    if (told == Told::No) {
        const TUpdateState state = m_ctl.State();
        if (state == TUpdateState::Waiting || state == TUpdateState::Transferring) {
            // Closes port and file, tells the end as the window does, and comes back here through
            // UpdateEnded(Stopped).
            m_stopResult = result;
            m_stopCode = exitCode;
            m_stopLast = last;
            m_stopOwn = own;
            m_ctl.StopUpdate(message);
            if (unitOver())
                return;
        } else {
            say(Severity::Error, message, std::nullopt, own);
        }
    }
    enter(RunPhase::Ending);
    m_tick.stop();
    // An open under way is given up: the unit has ended without it.
    m_whenOpen = nullptr;
    m_port.CancelOpen();
    FlashOutcome &o = m_unitOutcome;
    o = FlashOutcome{};
    o.result = result;
    o.exitCode = exitCode;
    o.message = message;
    o.own = own;
    o.device = deviceShown();
    o.errorCode = result == FlashResult::PortError || result == FlashResult::FileError ? m_errorCode : 0;
    o.figures = figures();
    o.started = m_unit.spokeAt.isValid() ? m_unit.spokeAt : m_unit.armedAt;
    o.ended = QDateTime::currentDateTimeUtc();
    o.usbId = m_watch.usbId();
    o.serialNumber = m_watch.serialNumber();
    // Whatever the mode, these end the run: nothing came of the first opening, the station's own
    // reset does not work, or the person stopped it.
    if (last || !m_s.repeat || result == FlashResult::Interrupted || result == FlashResult::ResetFailed
        || result == FlashResult::ResetCommandTimeout) {
        m_runEnds = true;
        m_outcome = o;
    }
    // Told from the event loop: the controller that reported the end is still on the stack.
    QMetaObject::invokeMethod(this, &FlashRun::afterUnit, Qt::QueuedConnection);
}

void FlashRun::afterUnit()
{
    if (m_phase != RunPhase::Ending && m_phase != RunPhase::RunningResetCommand)
        return;
    if (m_reset.isRunning()) {
        // The unit ended before its reset command: the command's end brings the run on.
        if (m_phase == RunPhase::Ending)
            enter(RunPhase::RunningResetCommand);
        return;
    }
    FlashOutcome unit = m_unitOutcome;
    // In repeat mode a wait that no device answered is no unit, unless a limit ended it.
    const bool waitOnly = !m_unit.began()
        && (unit.result == FlashResult::Interrupted || unit.result == FlashResult::PortError || m_endRequest);
    if (!m_s.repeat || m_firstOpenFailed || !waitOnly) {
        unit.unit = ++m_units;
        ++(unit.result == FlashResult::Updated ? m_updated : m_failed);
        if (m_runEnds)
            m_outcome.unit = unit.unit;
        if (m_listener)
            m_listener->unitEnded(unit);
        Q_EMIT unitEnded(unit);
    }
    if (!m_runEnds) {
        if (m_endRequest) {
            m_outcome = unit;
            m_outcome.result = m_endRequest->result;
            m_outcome.exitCode = m_endRequest->exitCode;
            m_outcome.message = m_endRequest->why;
            m_outcome.own = m_endRequest->own;
            m_runEnds = true;
        } else if (m_signal) {
            m_outcome = unit;
            m_outcome.result = FlashResult::Interrupted;
            m_outcome.exitCode = ExitSignalBase + m_signal;
            m_outcome.message = StopText(facts(Stop::InterruptedNextDevice));
            m_outcome.own = false;
            m_runEnds = true;
        } else if (m_s.count > 0 && m_updated >= m_s.count) {
            m_outcome = unit;
            StopFacts f = facts(Stop::CountReached);
            f.updated = m_updated;
            f.failed = m_failed;
            m_outcome.message = StopText(f);
            m_outcome.own = false;
            m_runEnds = true;
        }
    }
    if (m_runEnds)
        endRun();
    else
        nextUnit();
}

void FlashRun::nextUnit()
{
    enter(RunPhase::Opening);
    m_unit = Unit{};
    m_unit.armedAt = QDateTime::currentDateTimeUtc();
    m_limits.armed(Clock::now());
    m_content.newUnit();
    m_errorCode = 0;
    m_goneOutcome.reset();
    const auto opened = [this](const std::optional<EComPort> &error) {
        // Pulled with the last device, or still setting up: awaited as a port that went away.
        if (error)
            m_watch.reopenError = error;
        if (error || !connectOpened(std::nullopt)) {
            enter(RunPhase::PortGone);
            m_watch.awaitBack(m_port.DevicePath().isEmpty() ? m_s.port : m_port.DevicePath());
            sayOwn(Severity::Info, PortAwaitedText(m_watch.device(), m_s.resetTimeout));
        }
    };
    if (m_port.Connected())
        opened(std::nullopt);
    else
        openPort(opened);
    m_tick.start();
    startResetCommand();
}

void FlashRun::endRun()
{
    m_reset.kill();
    m_tick.stop();
    m_port.Close();
    if (m_listener)
        m_listener->ended(m_outcome);
    enter(RunPhase::Finished);
    Q_EMIT finished(m_outcome);
}

// --- the reset command ----------------------------------------------------------------------------

void FlashRun::startResetCommand()
{
    if (m_s.resetCommand.isEmpty() || m_runEnds || unitOver())
        return;
    if (m_trace)
        m_trace->note(QStringLiteral("reset command started"));
    m_reset.start(m_s.resetCommand, m_s.port, deviceForCommand(), m_s.resetCommandLimit);
}

QString FlashRun::deviceForCommand() const
{
    if (!m_port.DevicePath().isEmpty())
        return m_port.DevicePath();
    if (m_s.portIsPath)
        return m_s.port;
    const auto target = ResolvePortName(m_s.port);
    return target ? target->device : QString();
}

void FlashRun::resetCommandEnded(const ResetCommand::Result &r)
{
    if (r.end == ResetCommand::End::Done) {
        if (m_phase == RunPhase::RunningResetCommand)
            afterUnit();
        return;
    }
    StopFacts f = facts(Stop::ResetCommand);
    f.commandEnd = r.end;
    f.commandCode = r.code;
    f.commandReason = r.reason;
    f.command = m_s.resetCommand;
    f.limit = m_s.resetCommandLimit;
    if (unitOver()) {
        // Its unit has ended already and stays as it ended; no further unit follows on this port.
        const QString text = StopText(f);
        sayOwn(Severity::Error, text);
        if (m_s.repeat && !m_runEnds)
            m_endRequest = EndRequest{ResultOf(f), ExitCodeOf(f), text, true};
        if (m_phase == RunPhase::RunningResetCommand)
            afterUnit();
        return;
    }
    // A device whose reset failed is in no known state: its unit ends here, and the port's run too.
    endUnit(f, m_phase == RunPhase::PortGone);
}

// --- helpers -------------------------------------------------------------------------------------

StopFacts FlashRun::facts(Stop stop) const
{
    StopFacts f;
    f.stop = stop;
    f.place = Place{m_unit.frame, m_content.framesToSend(), m_ctl.Feeder().FrameLine()};
    f.transferBegan = m_unit.transferBegan;
    f.repacked = m_repacker != nullptr;
    return f;
}

QString FlashRun::deviceShown() const
{
    if (!m_port.DevicePath().isEmpty())
        return m_port.DevicePath();
    return m_watch.device().isEmpty() ? m_s.port : m_watch.device();
}

FlashFigures FlashRun::figures() const
{
    FlashFigures f;
    f.state = m_ctl.State();
    f.bytes = m_ctl.TotalSent();
    f.percent = m_content.percentOf(f.bytes, m_ctl.Percent());
    f.frame = m_unit.frame;
    f.frames = m_content.framesToSend();
    f.records = m_content.records();
    f.repackData = m_s.repackData;
    f.line = m_ctl.Feeder().FrameLine();
    f.resends = m_unit.resends;
    f.expected = m_content.bytesToSend();
    f.fileSize = m_ctl.Feeder().HexFileSize();
    f.elapsed = SecondsBetween(m_start, Clock::now());
    // The transfer's own time: none before its first frame went out.
    f.seconds = m_unit.frame > 0 ? std::max(0.0, SecondsBetween(m_unit.transferStart, m_unit.transferEnd)) : 0.0;
    return f;
}

} // namespace flash
