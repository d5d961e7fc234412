#pragma once
// A unit's end, from the moment it ended to what follows it. Its outcome is made when it ends, from
// the ending and what the run knows of the unit then, and kept; what follows is decided later, from
// the event loop (AfterUnit.h's rules): its ID settled by its ticket before its record is written,
// then, when it was a unit, numbered, counted among the port's and told; then the run's last word,
// if the run ends. The run moves its phase on the answer.

#include "AfterUnit.h"
#include "FlashSettings.h"
#include "PortReturn.h"
#include "RunUnit.h"
#include "RunVoice.h"
#include "UnitTicket.h"

#include <functional>
#include <optional>

namespace flash {

class UnitEnd {
public:
    UnitEnd(const FlashSettings &settings, UnitTicket &ticket, RunVoice &voice)
        : m_s(settings), m_ticket(ticket), m_voice(voice)
    {
    }

    // The unit under way ends with `ending`.
    void ended(UnitEnding ending) { m_ending = std::move(ending); }
    // Its outcome, made now from `unit`, the port as it stands and the unit's `figures`, and kept.
    const FlashOutcome &makeOutcome(const UnitSoFar &unit, const PortReturn &port, const FlashFigures &figures);
    void newUnit() { m_ending.reset(); }

    // What follows the unit that ended: the next unit (nothing), or the run's end. `state`: the port's,
    // which counts the unit and keeps it as its last; `tell` is given the unit once it is counted, and
    // may ask for the run's end in `request`, which is read again after it; `signal`: an interrupt's
    // while no unit was under way, else 0.
    std::optional<RunEnd> follow(PortState &state, const UnitSoFar &unit, const std::optional<EndRequest> &request,
                                 int signal, const std::function<void(const FlashOutcome &)> &tell);

private:
    const FlashSettings &m_s;
    UnitTicket &m_ticket;
    RunVoice &m_voice;
    std::optional<UnitEnding> m_ending;  // until what follows is decided
    FlashOutcome m_outcome;              // ... and its outcome
};

} // namespace flash
