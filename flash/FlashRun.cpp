#include "FlashRun.h"

#include "HexRepacker.h"
#include "PatchedImage.h"
#include "PortReport.h"
#include "Results.h"
#include "Trace.h"

#include <utility>

using namespace ostra;

namespace flash {

namespace {

constexpr auto TickInterval = std::chrono::milliseconds(50);

} // namespace

FlashRun::FlashRun(FlashSettings settings, QObject *parent)
    : QObject(parent), m_s(std::move(settings)), m_limits(m_s.resetTimeout, m_s.frameTimeout, m_s.retries),
      m_content(m_s.check, m_s.facts, m_s.repackData > 0), m_ctl(m_reports, m_port), m_reset(m_s, m_voice),
      m_ticket(m_s)
{
    if (IHexFrameSource *patched = m_ticket.frameSource()) {
        m_ctl.SetFrameSource(patched);
        m_content.setCounts(m_s.plan->framesToSend(), std::int64_t(m_s.plan->frameBytesToSend()));
    } else if (m_s.repackData > 0) {
        m_repacker = std::make_unique<THexRepacker>(m_s.repackData);
        m_ctl.SetFrameSource(m_repacker.get());
    }
    if (m_s.facts)
        m_ctl.SetContent(m_s.facts->content);
    m_state.port = m_s.port;
    m_state.device = m_s.port;
    m_tick.setInterval(TickInterval);
    QObject::connect(&m_tick, &QTimer::timeout, this, &FlashRun::tick);
    m_reset.onFinished([this](const ResetCommand::Result &r) { resetCommandEnded(r); });
}

FlashRun::~FlashRun()
{
    m_port.OnRxChar = nullptr;
    m_port.OnTrace = nullptr;
    m_ctl.SetObserver(nullptr);
    m_ctl.SetFrameSource(nullptr);
    // A unit cut off by its run's end gives its ID back.
    if (UnitUnderWay(m_phase))
        m_ticket.giveBack();
}

// --- the lifecycle --------------------------------------------------------------------------------

void FlashRun::on(RunEvent event)
{
    const RunStep *step = StepFor(m_phase, event);
    if (!step) {
        // The tests fail on this warning: every step a run takes is in the table.
        qWarning("a run in phase \"%s\" met \"%s\", which its phases do not allow", PhaseName(m_phase),
                 EventName(event));
        return;
    }
    m_phase = step->to;
    m_state.phase = m_phase;
    perform(step->action);
}

void FlashRun::perform(RunAction action)
{
    switch (action) {
    case RunAction::None: break;
    case RunAction::AskForId: askForId(); break;
    case RunAction::WaitForId: waitForId(); break;
    case RunAction::Open: open(); break;
    case RunAction::Connect: connect(); break;
    case RunAction::AwaitBack: awaitBack(); break;
    case RunAction::ConfirmGone: confirmGone(); break;
    case RunAction::TellBack: tellBack(); break;
    case RunAction::Transfer:
        m_unit.transferBegan = true;
        tellState();
        break;
    case RunAction::EndUnit: endUnitNow(); break;
    case RunAction::HoldForCommand: tellState(); break;
    case RunAction::NewUnit: newUnit(); break;
    case RunAction::EndRun: endRun(); break;
    }
}

void FlashRun::start()
{
    if (m_phase != RunPhase::Made)
        return;
    m_start = Clock::now();
    m_port.OnRxChar = [this](TComPort *sender, int count) {
        if (m_phase == RunPhase::AwaitingDevice || m_phase == RunPhase::Transferring)
            m_ctl.ComPortRxChar(sender, count);
    };
    if (m_voice.trace && m_voice.trace->isOpen())
        m_port.OnTrace = [this](bool sent, const char *data, qint64 count) { m_voice.trace->bytes(sent, data, count); };
    if (m_s.portIsPath)
        m_port.ExplicitDevice = m_s.port;
    m_ctl.SetObserver(&m_reports);
    freshUnit();
    m_tick.start();
    on(RunEvent::Start);
}

void FlashRun::askForId()
{
    const UnitTicket::Asked asked = m_idWait.ask();
    switch (asked.kind) {
    case store::Reservation::Kind::Given:
        on(RunEvent::IdGiven);
        return;
    case store::Reservation::Kind::Wait:
        on(RunEvent::IdAwaited);
        return;
    case store::Reservation::Kind::Failed:
        // None to give, or none that fits the image: the port stops, an ID given goes back unused.
        endUnit(UnitEnding{FlashResult::NoId, ExitUsage, asked.why, true, true});
        return;
    }
}

void FlashRun::waitForId()
{
    // The port rests while no unit can begin: a device that answered now would get nothing.
    if (m_port.Connected() && m_ctl.State() != TUpdateState::Transferring)
        m_ctl.CloseLink();
    m_idWait.rest();
    tellState();
}

void FlashRun::open()
{
    // The next device's wait begins; the first's once its port is open.
    if (m_everOpened)
        m_limits.armed(Clock::now());
    if (m_port.Connected()) {
        on(RunEvent::Opened);
        return;
    }
    const bool first = !m_everOpened;
    m_opener.open(m_reports.portName(), [this, first](const std::optional<EComPort> &error) {
        if (!error) {
            on(RunEvent::Opened);
            return;
        }
        if (first) {
            // Nothing came of the first opening: the run ends, told as the window tells it.
            m_voice.statusAnew();
            m_ctl.ConnectFailed(*error);
            openFailed(*error, true);
            return;
        }
        // Pulled with the last device, or still setting up: awaited as a port that went away.
        m_comeback.couldNotOpen(*error);
        on(RunEvent::Gone);
    });
    // The next device's reset may be what brings its port back.
    if (!first)
        startResetCommand();
}

void FlashRun::connect()
{
    m_voice.statusAnew();
    m_ctl.Button1Click();
    if (m_ctl.State() == TUpdateState::Waiting) {
        if (!m_everOpened)
            m_limits.armed(Clock::now());
        m_everOpened = true;
        m_comeback.opened();
        tellState();
        startResetCommand();
        return;
    }
    // The controller could not open it after all, and said so.
    openFailed(m_unit.openError.value_or(EComPort(PortStep::Open, PortFault::Other, 0,
                                                  QString(), m_port.DevicePath())),
               false);
}

void FlashRun::openFailed(const EComPort &error, bool first)
{
    m_unit.openFailed = first;
    m_unit.errorCode = error.Code();
    const QString explained = ExplainOpenError(error, m_s.port);
    m_voice.sayOwn(Severity::Error, explained);
    unitEndsTold(UnitEnding{FlashResult::PortError, ExitPort, explained.section(QLatin1Char('\n'), 0, 0), false, first});
}

void FlashRun::awaitBack()
{
    m_comeback.awaitBack();
    tellState();
}

void FlashRun::confirmGone()
{
    m_comeback.lineFailed(Clock::now());
    m_watch.pollGonePort();
}

void FlashRun::tellBack()
{
    m_comeback.back();
    m_unit.errorCode = 0;
    if (m_voice.listener)
        m_voice.listener->portBack(m_port.DevicePath(), figures());
    on(RunEvent::Opened);
}

void FlashRun::tick()
{
    if (m_phase != RunPhase::AwaitingId) {
        m_watch.tick();
        return;
    }
    if (m_idWait.due())
        askForId();
}

void FlashRun::portWentAway()
{
    if (m_voice.listener)
        m_voice.listener->portGone(m_comeback.watch().device(), figures());
    tellState();
}

void FlashRun::interrupt(int signal)
{
    if (m_phase == RunPhase::Made || m_phase == RunPhase::Finished)
        return;
    m_signal = signal;
    m_reset.kill();
    if (!UnitUnderWay(m_phase)) {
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
    if (m_phase == RunPhase::Finished || m_endRequest)
        return;
    m_endRequest = EndRequest{result, exitCode, why, own};
    // A unit under way is finished first: stopping it would leave a device partly written.
    if (!UnitUnderWay(m_phase) || m_unit.began())
        return;
    m_reset.kill();
    endUnit(UnitEnding{result, exitCode, why, own, false});
}

// --- a unit's end ----------------------------------------------------------------------------------

void FlashRun::endUnit(const StopFacts &facts, bool last, const QString &more)
{
    endUnit(UnitEnding{ResultOf(facts), ExitCodeOf(facts), StopText(facts) + more, OwnRemark(facts.stop), last});
}

void FlashRun::endUnit(UnitEnding ending)
{
    if (!UnitUnderWay(m_phase))
        return;
    const TUpdateState state = m_ctl.State();
    if (state == TUpdateState::Waiting || state == TUpdateState::Transferring) {
        // Closes port and file, tells the end as the window does, and comes back through
        // UpdateEnded(Stopped) with the ending given here.
        m_ctl.StopUpdate(ending.message, ending);
        if (!UnitUnderWay(m_phase))
            return;
    }
    m_voice.say(Severity::Error, ending.message, std::nullopt, ending.own);
    unitEndsTold(std::move(ending));
}

void FlashRun::unitEndsTold(UnitEnding ending)
{
    if (!UnitUnderWay(m_phase))
        return;
    m_end.ended(std::move(ending));
    on(RunEvent::UnitEnds);
}

void FlashRun::endUnitNow()
{
    // An open under way is given up: the unit has ended without it.
    m_opener.cancel();
    m_state.figures = m_end.makeOutcome(m_unit, m_comeback, figures()).figures;
    tellState();
    // Told from the event loop: the controller that reported the end may still be on the stack.
    QMetaObject::invokeMethod(this, &FlashRun::afterUnit, Qt::QueuedConnection);
}

void FlashRun::afterUnit()
{
    if (m_phase != RunPhase::Ending && m_phase != RunPhase::RunningResetCommand)
        return;
    if (m_reset.isRunning()) {
        // The unit ended before its reset command: the command's end brings the run on.
        if (m_phase == RunPhase::Ending)
            on(RunEvent::CommandRuns);
        return;
    }
    // A file changed on the disk ends the run before another unit is taken.
    if (!m_endRequest && m_s.fileGuard)
        if (const QString why = m_s.fileGuard->changed(); !why.isEmpty())
            m_endRequest = EndRequest{FlashResult::FileError, ExitUsage, why, true};

    const auto end = m_end.follow(m_state, m_unit, m_endRequest, m_signal, [this](const FlashOutcome &unit) {
        tellState();
        if (m_voice.listener)
            m_voice.listener->unitEnded(unit);
        Q_EMIT unitEnded(unit);
    });
    if (!end) {
        on(RunEvent::NextUnit);
        return;
    }
    m_outcome = end->outcome;
    m_state.stopped = end->stopped;
    on(RunEvent::RunEnds);
}

void FlashRun::newUnit()
{
    freshUnit();
    askForId();
}

void FlashRun::freshUnit()
{
    m_unit = UnitSoFar{};
    m_ticket.newUnit();
    m_idWait.newUnit();
    m_unit.armedAt = QDateTime::currentDateTimeUtc();
    m_end.newUnit();
    m_content.newUnit();
    m_reset.newUnit();
    m_comeback.newUnit();
    m_state.unitId.clear();
    m_state.figures = FlashFigures{};
}

void FlashRun::endRun()
{
    m_reset.kill();
    m_tick.stop();
    m_port.Close();
    m_state.end = m_outcome;
    tellState();
    if (m_voice.listener)
        m_voice.listener->ended(m_outcome);
    Q_EMIT finished(m_outcome);
}

// --- the reset command ----------------------------------------------------------------------------

void FlashRun::startResetCommand()
{
    if (UnitUnderWay(m_phase) && m_reset.due())
        m_reset.start(m_port.DevicePath());
}

void FlashRun::resetCommandEnded(const ResetCommand::Result &r)
{
    if (r.end == ResetCommand::End::Done) {
        if (m_phase == RunPhase::RunningResetCommand)
            afterUnit();
        return;
    }
    const StopFacts f = m_reset.failed(r, facts(Stop::ResetCommand));
    if (!UnitUnderWay(m_phase)) {
        // Its unit has ended already and stays as it ended; no further unit follows on this port.
        const QString text = StopText(f);
        m_voice.sayOwn(Severity::Error, text);
        if (m_s.repeat && !m_endRequest && m_phase != RunPhase::Finished)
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
    f.place = Place{m_unit.sent.frame, m_content.framesToSend(), m_ctl.Feeder().FrameLine()};
    f.transferBegan = m_unit.transferBegan;
    f.repacked = m_repacker != nullptr;
    return f;
}

void FlashRun::tellState()
{
    if (!m_voice.listener)
        return;
    m_state.phase = m_phase;
    m_state.device = m_comeback.device();
    if (UnitUnderWay(m_phase))
        m_state.figures = figures();
    m_voice.listener->portState(m_state);
}

FlashFigures FlashRun::figures() const
{
    return FiguresOf(m_ctl, m_content, m_unit.sent, m_s.repackData, m_start);
}

} // namespace flash
