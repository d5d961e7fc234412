#pragma once
// The command line's exit statuses, which a run's outcome carries; documented in ostra-flash's --help
// and README.

namespace flash {

enum ExitCode : int {
    ExitUpdated = 0,
    ExitRefused = 1,     // the device did not take the file, or the check found faults
    ExitUsage = 2,       // usage, or the file cannot be read
    ExitPort = 3,        // cannot open the port, or the link was lost
    ExitTimeout = 4,
    ExitSignalBase = 128 // + the signal's number: 130 for Ctrl-C
};

} // namespace flash
