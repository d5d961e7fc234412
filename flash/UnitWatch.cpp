/*
 * On each tick, ends a unit whose time has run out, or follows a port whose link failed until it
 * is back or given up on. tick() picks the branch by the run's phase and does nothing in the other
 * phases.
 */
#include "UnitWatch.h"

namespace flash {

void UnitWatch::tick()
{
    switch (m_run.phase()) {
    case RunPhase::PortGone:
        pollGonePort();
        return;
    case RunPhase::AwaitingDevice:
    case RunPhase::Transferring:
        break;
    default:
        return;
    }
    const auto why = m_limits.expired(m_ctl.State(), m_unit.prompted, Clock::now());
    if (!why)
        return;
    StopFacts f = m_run.facts(*why);
    f.limit = *why == Stop::FrameTimeout ? m_limits.frameTimeout() : m_limits.resetTimeout();
    m_run.endUnit(f, false, {});
}

void UnitWatch::pollGonePort()
{
    const auto now = Clock::now();
    if (const auto found = m_comeback.confirm(now)) {
        // Not decided yet: the limit below is not looked at on this tick, and the next one asks
        // again.
        if (found->seen == PortWatch::Seen::Unsure)
            return;
        if (found->seen == PortWatch::Seen::StillThere) {
            m_reports.linkLost(found->end);
            return;
        }
        m_run.portWentAway();
    }
    if (m_limits.resetExpired(now)) {
        m_run.endUnit(m_comeback.notBack(m_run.facts(Stop::NotBack)), false, m_comeback.lastAttempt());
        return;
    }
    m_comeback.reopen(m_reports.portName(), [this] { m_run.on(RunEvent::Back); });
}

} // namespace flash
