#pragma once
// What ostra-flash does besides an update, and the file check that comes before one.

#include "Options.h"

#include <optional>

namespace flash {

// --list-ports: one line a port on stdout.
int ListPortsCommand(const Options &options);
// --check: every faulty line on stdout, a summary on stderr.
int CheckCommand(const Options &options);
// Before the port opens: the file is read (and, unless --no-check, checked, the check kept in the
// settings) and hashed. Returns the exit status when the update must not begin; its reason has been said.
std::optional<int> CheckBeforeSending(Options &options);

} // namespace flash
