/*
 * Carries the ticket's answer into the port's state and counts the run's ticks between one asking
 * and the next.
 */
#include "IdWait.h"

namespace flash {

UnitTicket::Asked IdWait::ask()
{
    const UnitTicket::Asked asked = m_ticket.ask();
    if (!asked.id.isEmpty()) {
        m_state.unitId = asked.id;
        m_state.waiting.clear();
        m_voice.note(QStringLiteral("unit ID ") + asked.id);
    }
    switch (asked.kind) {
    case store::Reservation::Kind::Given: break;
    case store::Reservation::Kind::Wait:
        // A changed reason may be said again. The state still holds the old one here, so the
        // comparison must come before the assignment below.
        if (m_state.waiting != asked.why)
            m_said = false;
        m_state.waiting = asked.why;
        break;
    case store::Reservation::Kind::Failed:
        m_state.waiting.clear();
        break;
    }
    return asked;
}

void IdWait::rest()
{
    if (!m_said) {
        m_said = true;
        m_voice.sayOwn(Severity::Info, m_state.waiting);
    }
    m_polls = 0;
}

bool IdWait::due()
{
    if (++m_polls < PollTicks)
        return false;
    m_polls = 0;
    return true;
}

} // namespace flash
