#pragma once
// The watch over a unit while it runs, at each of the run's ticks: a limit that ran out while the
// device is awaited or the transfer runs (the reset's, a frame's) ends the unit; a port whose line
// failed is confirmed gone or still there, and a port that went is looked for and opened again until
// it is back or the reset's limit has run out. What it finds moves the run through RunControl.

#include "ControllerReports.h"
#include "Limits.h"
#include "PortReturn.h"
#include "RunControl.h"

#include "UpdateController.h"

namespace flash {

class UnitWatch {
public:
    UnitWatch(RunControl &run, ControllerReports &reports, PortReturn &comeback, const Limits &limits,
              const UnitSoFar &unit, const ostra::TUpdateController &ctl)
        : m_run(run), m_reports(reports), m_comeback(comeback), m_limits(limits), m_unit(unit), m_ctl(ctl)
    {
    }

    // One tick: what has run out, or where a port that went is now.
    void tick();
    // Whether the port went, or is back; or whether it is too late for it to be.
    void pollGonePort();

private:
    using Clock = std::chrono::steady_clock;

    RunControl &m_run;
    ControllerReports &m_reports;
    PortReturn &m_comeback;
    const Limits &m_limits;
    const UnitSoFar &m_unit;
    const ostra::TUpdateController &m_ctl;
};

} // namespace flash
