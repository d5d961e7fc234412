#pragma once
// Where a run is in its life, what can happen to it there, and where each event leads: one table,
// which the run goes by (FlashRun::on is the only place a phase changes), so that the lifecycle is
// written down once rather than spread over flags. The diagram is in ARCHITECTURE.md.

#include <cstddef>
#include <iterator>

namespace flash {

enum class RunPhase {
    Made,                 // not started
    AwaitingId,           // the unit waits for its ID (a scanner's code, a store that is away)
    Opening,              // the port is being opened for a unit
    AwaitingDevice,       // open; the device is to answer the reset
    PortGone,             // the port's node went (or is being confirmed gone); awaited back
    Transferring,
    Ending,               // the unit has ended; what follows is decided from the event loop
    RunningResetCommand,  // ... once the reset command started for the unit has ended too
    Finished,             // finished() has been emitted
};

enum class RunEvent {
    Start,
    IdGiven,      // the unit has its ID, or needs none
    IdAwaited,    // it has none yet
    Opened,       // the port is open for the unit
    Gone,         // the port is not there (pulled with the last device), or its line failed before the transfer
    Back,         // a port that went is there again
    BootMode,     // the device entered bootloader mode: the transfer began
    UnitEnds,     // the unit has ended, whatever the reason
    CommandRuns,  // ... and its reset command still runs
    NextUnit,     // what follows is another unit
    RunEnds,      // ... or the run's end
};

// What the run does on entering the step's phase.
enum class RunAction {
    None,
    AskForId,     // reserve the unit's ID
    WaitForId,    // the port rests until an ID comes
    Open,         // open the port (or find it open)
    Connect,      // the controller's Connect: the device is awaited
    AwaitBack,    // the port is awaited back
    ConfirmGone,  // whether the port went, or only its line failed, is found out
    TellBack,     // the port is back: said, then opened
    Transfer,
    EndUnit,      // the unit's outcome is made, and what follows it is decided from the event loop
    HoldForCommand,
    NewUnit,      // a fresh unit, whose ID is asked for
    EndRun,
};

struct RunStep {
    RunPhase from;
    RunEvent event;
    RunPhase to;
    RunAction action;
};

inline constexpr RunStep RunSteps[] = {
    {RunPhase::Made, RunEvent::Start, RunPhase::AwaitingId, RunAction::AskForId},
    {RunPhase::AwaitingId, RunEvent::IdGiven, RunPhase::Opening, RunAction::Open},
    {RunPhase::AwaitingId, RunEvent::IdAwaited, RunPhase::AwaitingId, RunAction::WaitForId},
    {RunPhase::Opening, RunEvent::Opened, RunPhase::AwaitingDevice, RunAction::Connect},
    {RunPhase::Opening, RunEvent::Gone, RunPhase::PortGone, RunAction::AwaitBack},
    {RunPhase::AwaitingDevice, RunEvent::Gone, RunPhase::PortGone, RunAction::ConfirmGone},
    {RunPhase::AwaitingDevice, RunEvent::BootMode, RunPhase::Transferring, RunAction::Transfer},
    {RunPhase::PortGone, RunEvent::Back, RunPhase::Opening, RunAction::TellBack},
    {RunPhase::AwaitingId, RunEvent::UnitEnds, RunPhase::Ending, RunAction::EndUnit},
    {RunPhase::Opening, RunEvent::UnitEnds, RunPhase::Ending, RunAction::EndUnit},
    {RunPhase::AwaitingDevice, RunEvent::UnitEnds, RunPhase::Ending, RunAction::EndUnit},
    {RunPhase::PortGone, RunEvent::UnitEnds, RunPhase::Ending, RunAction::EndUnit},
    {RunPhase::Transferring, RunEvent::UnitEnds, RunPhase::Ending, RunAction::EndUnit},
    {RunPhase::Ending, RunEvent::CommandRuns, RunPhase::RunningResetCommand, RunAction::HoldForCommand},
    {RunPhase::Ending, RunEvent::NextUnit, RunPhase::AwaitingId, RunAction::NewUnit},
    {RunPhase::RunningResetCommand, RunEvent::NextUnit, RunPhase::AwaitingId, RunAction::NewUnit},
    {RunPhase::Ending, RunEvent::RunEnds, RunPhase::Finished, RunAction::EndRun},
    {RunPhase::RunningResetCommand, RunEvent::RunEnds, RunPhase::Finished, RunAction::EndRun},
};

// The step for `event` in `from`; null when the table has none: a run never takes it.
constexpr const RunStep *StepFor(RunPhase from, RunEvent event)
{
    for (const RunStep &step : RunSteps)
        if (step.from == from && step.event == event)
            return &step;
    return nullptr;
}

// A unit is under way from its ID's wait to its end.
constexpr bool UnitUnderWay(RunPhase phase)
{
    return phase != RunPhase::Made && phase != RunPhase::Ending && phase != RunPhase::RunningResetCommand
        && phase != RunPhase::Finished;
}

constexpr const char *PhaseName(RunPhase phase)
{
    switch (phase) {
    case RunPhase::Made: return "made";
    case RunPhase::AwaitingId: return "awaiting an ID";
    case RunPhase::Opening: return "opening";
    case RunPhase::AwaitingDevice: return "awaiting the device";
    case RunPhase::PortGone: return "port gone";
    case RunPhase::Transferring: return "transferring";
    case RunPhase::Ending: return "ending";
    case RunPhase::RunningResetCommand: return "running the reset command";
    case RunPhase::Finished: return "finished";
    }
    return "?";
}

constexpr const char *EventName(RunEvent event)
{
    switch (event) {
    case RunEvent::Start: return "start";
    case RunEvent::IdGiven: return "ID given";
    case RunEvent::IdAwaited: return "ID awaited";
    case RunEvent::Opened: return "opened";
    case RunEvent::Gone: return "gone";
    case RunEvent::Back: return "back";
    case RunEvent::BootMode: return "bootloader mode";
    case RunEvent::UnitEnds: return "unit ends";
    case RunEvent::CommandRuns: return "reset command runs";
    case RunEvent::NextUnit: return "next unit";
    case RunEvent::RunEnds: return "run ends";
    }
    return "?";
}

} // namespace flash
