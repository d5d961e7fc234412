#pragma once
// How a unit can end, and everything each ending is called: one table, so that the events of the
// command line, the record of a unit, the station's rows and its totals never disagree on it.

#include "ExitCode.h"
#include "FlashListener.h"

#include <QString>

namespace flash {

// The shape a result is shown with beside its words, never colour alone.
enum class ResultMark { Good, Bad, Late, Stopped };

// Which of a session's counts a unit that ended so goes to.
enum class ResultCount { Updated, Failed, Interrupted };

struct ResultInfo {
    FlashResult result;
    const char *event;   // in the command line's JSON events ("retries", "reset-timeout", ...)
    const char *record;  // in the unit's record ("refused", "timeout", ...)
    const char *words;   // the operator's ("Refused: line too long", "No device in time", ...)
    ResultMark mark;
    ResultCount count;
    int exit;            // the exit class; for an interrupt, the signal's number is added to it
};

const ResultInfo &InfoOf(FlashResult result);

} // namespace flash
