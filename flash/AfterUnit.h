#pragma once
// What follows a unit's end: whether it was a unit at all (told, counted and recorded), and
// whether another unit follows or the run ends, with which last word; then that last word itself.
// Pure functions of the facts, so that a table can hold every case.

#include "FlashListener.h"

#include <QString>

#include <optional>

namespace flash {

struct UnitEndFacts {
    bool repeat = false;
    long count = 0;              // with repeat: end after this many updated units; 0: no end
    long updatedBefore = 0;      // units of the run that ended updated before this one
    FlashResult result = FlashResult::Updated;
    bool began = false;          // the device answered, or the transfer began
    bool firstOpenFailed = false;
    bool last = false;           // whoever ended the unit ends the run with it
    bool endRequested = false;   // the run is to end before its next unit (requestEnd)
    bool signalled = false;      // interrupted by a signal while no unit was under way
};

enum class RunLastWord {
    None,          // the run goes on
    ThisUnit,      // the unit's own outcome is the run's
    Requested,     // what requestEnd() gave
    Interrupted,   // the signal, while the next device was awaited
    CountReached,
};

struct AfterUnitStep {
    bool isUnit = true;
    bool updated = false;        // counts as updated
    RunLastWord last = RunLastWord::None;  // None: the next unit follows
};

constexpr AfterUnitStep WhatFollows(const UnitEndFacts &f)
{
    AfterUnitStep step;
    // In repeat mode a wait that no device answered is no unit, unless a limit ended it.
    const bool waitOnly = !f.began
        && (f.result == FlashResult::Interrupted || f.result == FlashResult::PortError || f.endRequested);
    step.isUnit = !f.repeat || f.firstOpenFailed || !waitOnly;
    step.updated = step.isUnit && f.result == FlashResult::Updated;
    // Whatever the mode, these end the run: nothing came of the first opening, the station's own
    // reset does not work, or the person stopped it.
    if (f.last || !f.repeat || f.result == FlashResult::Interrupted || f.result == FlashResult::ResetFailed
        || f.result == FlashResult::ResetCommandTimeout)
        step.last = RunLastWord::ThisUnit;
    else if (f.endRequested)
        step.last = RunLastWord::Requested;
    else if (f.signalled)
        step.last = RunLastWord::Interrupted;
    else if (f.count > 0 && f.updatedBefore + (step.updated ? 1 : 0) >= f.count)
        step.last = RunLastWord::CountReached;
    return step;
}

// What was asked of the run from outside (requestEnd), taken when the unit under way has ended.
struct EndRequest {
    FlashResult result;
    int exitCode;
    QString why;
    bool own;
};

// A unit told, among the port's units.
void CountUnit(UnitCounts &counts, const FlashOutcome &unit);

struct RunEnd {
    FlashOutcome outcome;   // the run's last word
    bool stopped = false;   // stopped from outside (a request or an interrupt), not by itself
};

// The run's last word when `step` ends it after `unit` (its outcome as told, numbered when it was a
// unit). `request`: what was asked from outside, if anything; `signal`: an interrupt's, else 0;
// `counts`: the port's units, this one among them.
RunEnd LastWord(const AfterUnitStep &step, const FlashOutcome &unit, const std::optional<EndRequest> &request,
                int signal, const UnitCounts &counts);

} // namespace flash
