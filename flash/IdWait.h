#pragma once
// A unit's wait for its ID: the source asked through the unit's ticket, and asked again every few of
// the run's ticks while it has none to give; the ID noted once given, and why the port rests said
// once for each reason (a source that keeps saying the same is not repeated every poll). The run
// moves its phase on the answer and tells its listener where the port stands.

#include "FlashListener.h"
#include "RunVoice.h"
#include "UnitTicket.h"

namespace flash {

class IdWait {
public:
    // The run's ticks a unit without its ID lets pass before its source is asked again.
    static constexpr int PollTicks = 5;

    // `state`: the port's, whose unit ID and reason to wait are kept up to date.
    IdWait(UnitTicket &ticket, RunVoice &voice, PortState &state) : m_ticket(ticket), m_voice(voice), m_state(state) {}

    // The unit's ID asked for: Given, Wait (why: the state's `waiting`) or Failed (why: the answer's).
    UnitTicket::Asked ask();
    // The port rests until the ID comes: why is said, unless it was for this reason already.
    void rest();
    // One of the run's ticks while the unit waits: whether its source is to be asked again.
    bool due();
    // A fresh unit: its reason to wait not said yet.
    void newUnit() { m_said = false; m_polls = 0; }

private:
    UnitTicket &m_ticket;
    RunVoice &m_voice;
    PortState &m_state;
    bool m_said = false;  // why the unit waits has been said
    int m_polls = 0;
};

} // namespace flash
