/*
 * Adds a finished unit to the port's totals and composes the outcome a run ends with. LastWord
 * takes a step already decided by WhatFollows and fills in the words and codes for it. CountUnit
 * has to come first, since the count-reached message reads totals that include this unit.
 */
#include "AfterUnit.h"

#include "Results.h"
#include "RunTexts.h"

namespace flash {

void CountUnit(UnitCounts &c, const FlashOutcome &unit)
{
    ++c.units;
    c.frames += unit.figures.frame;
    c.resends += unit.figures.resends;
    switch (InfoOf(unit.result).count) {
    case ResultCount::Updated: ++c.updated; break;
    case ResultCount::Failed: ++c.failed; break;
    case ResultCount::Interrupted: ++c.interrupted; break;
    }
}

RunEnd LastWord(const AfterUnitStep &step, const FlashOutcome &unit, const std::optional<EndRequest> &request,
                int signal, const UnitCounts &counts)
{
    // Starts as a copy, so what a case leaves alone stays the unit's: CountReached changes the
    // message but keeps the result and exit code.
    RunEnd end{unit};
    FlashOutcome &o = end.outcome;
    switch (step.last) {
    case RunLastWord::None:
    case RunLastWord::ThisUnit:
        break;
    case RunLastWord::Requested:
        if (request) {
            o.result = request->result;
            o.exitCode = request->exitCode;
            o.message = request->why;
            o.own = request->own;
        }
        break;
    case RunLastWord::Interrupted: {
        StopFacts f;
        f.stop = Stop::InterruptedNextDevice;
        o.result = FlashResult::Interrupted;
        o.exitCode = ExitSignalBase + signal;
        o.message = StopText(f);
        o.own = false;
        break;
    }
    case RunLastWord::CountReached: {
        StopFacts f;
        f.stop = Stop::CountReached;
        f.updated = counts.updated;
        f.failed = counts.notUpdated();
        o.message = StopText(f);
        o.own = false;
        break;
    }
    }
    // No unit ended with this word: a wait no device answered.
    if (!step.isUnit)
        o.unit = 0;
    // A unit that was itself interrupted ends the run with ThisUnit, so the result is tested as
    // well.
    end.stopped = step.last == RunLastWord::Requested || step.last == RunLastWord::Interrupted
        || o.result == FlashResult::Interrupted;
    return end;
}

} // namespace flash
