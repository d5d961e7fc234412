#pragma once
// Where a run is in its life, and the steps it may take from there: one table, so that the run's
// lifecycle is written down rather than spread over flags.
// Made -> Opening -> AwaitingDevice -> Transferring -> Ending; a port that goes is awaited back
// (PortGone -> Opening); every phase but Made and Finished can end the unit (Ending), which leads
// to the next unit (Opening) or to Finished, once a reset command still running has ended. The
// diagram is in ARCHITECTURE.md.

namespace flash {

enum class RunPhase {
    Made,                 // not started
    Opening,              // the port is being opened for a unit
    AwaitingDevice,       // open; the device is to answer the reset
    PortGone,             // the port's node went (or is being confirmed gone); awaited back
    Transferring,
    Ending,               // the unit has ended; what follows is decided from the event loop
    RunningResetCommand,  // ... once the reset command started for the unit has ended too
    Finished,             // finished() has been emitted
};

constexpr const char *PhaseName(RunPhase phase)
{
    switch (phase) {
    case RunPhase::Made: return "made";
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

// Whether a run may go from `from` to `to`.
constexpr bool PhaseStep(RunPhase from, RunPhase to)
{
    using P = RunPhase;
    switch (from) {
    case P::Made: return to == P::Opening;
    case P::Opening: return to == P::AwaitingDevice || to == P::PortGone || to == P::Ending;
    case P::AwaitingDevice: return to == P::Transferring || to == P::PortGone || to == P::Ending;
    case P::PortGone: return to == P::Opening || to == P::Ending;
    case P::Transferring: return to == P::Ending;
    case P::Ending: return to == P::RunningResetCommand || to == P::Opening || to == P::Finished;
    case P::RunningResetCommand: return to == P::Opening || to == P::Finished;
    case P::Finished: return false;
    }
    return false;
}

} // namespace flash
