/*
 * Turns a unit's ending into an outcome, then into the next step of the run. makeOutcome() keeps
 * its result in m_outcome and follow() works on a copy of it, so ended() and then makeOutcome()
 * have to come first. The ticket takes part twice: it fills the outcome, and it settles once the
 * rules have said whether the unit counts as updated.
 */
#include "UnitEnd.h"

namespace flash {

const FlashOutcome &UnitEnd::makeOutcome(const UnitSoFar &unit, const PortReturn &port, const FlashFigures &figures)
{
    const UnitEnding &e = *m_ending;
    FlashOutcome &o = m_outcome;
    // Starts from blank, so that nothing of the previous unit's outcome carries over.
    o = FlashOutcome{};
    o.result = e.result;
    o.exitCode = e.exitCode;
    o.message = e.message;
    o.own = e.own;
    o.device = port.device();
    o.errorCode = e.result == FlashResult::PortError || e.result == FlashResult::FileError ? unit.errorCode : 0;
    o.figures = figures;
    o.started = unit.spokeAt.isValid() ? unit.spokeAt : unit.armedAt;
    o.ended = QDateTime::currentDateTimeUtc();
    o.usbId = port.watch().usbId();
    o.serialNumber = port.watch().serialNumber();
    m_ticket.fill(o, unit.sent.frame);
    return o;
}

std::optional<RunEnd> UnitEnd::follow(PortState &state, const UnitSoFar &unit,
                                      const std::optional<EndRequest> &request, int signal,
                                      const std::function<void(const FlashOutcome &)> &tell)
{
    FlashOutcome told = m_outcome;
    UnitEndFacts f;
    f.repeat = m_s.repeat;
    f.count = m_s.count;
    // Read before CountUnit() below, so both calls of WhatFollows() see the count without this
    // unit.
    f.updatedBefore = state.counts.updated;
    f.result = told.result;
    f.began = unit.began();
    f.firstOpenFailed = unit.openFailed;
    f.last = m_ending->last;
    f.endRequested = request.has_value();
    f.signalled = signal != 0;
    AfterUnitStep step = WhatFollows(f);

    // Settled before the unit's record is written.
    if (const QString idNote = m_ticket.settle(step.updated); !idNote.isEmpty()) {
        told.message += idNote;
        m_voice.sayOwn(Severity::Error, idNote.trimmed());
    }
    if (step.isUnit) {
        // Without shared numbers the unit is numbered from this port's own count: 4 units so far
        // gives 5.
        told.unit = m_s.numbers ? m_s.numbers->next() : state.counts.units + 1;
        CountUnit(state.counts, told);
        state.lastUnit = told;
        state.figures = told.figures;
        tell(told);
        // Recording it may have asked for the end (a report that cannot be written).
        f.endRequested = request.has_value();
        // Just the last word is taken anew: the unit is already counted and told.
        step.last = WhatFollows(f).last;
    }
    if (step.last == RunLastWord::None)
        return std::nullopt;
    return LastWord(step, told, request, signal, state.counts);
}

} // namespace flash
