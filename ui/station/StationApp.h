#pragma once
// What ostra-station does before its window shows: the application's name and icon, no shared
// settings, and the command line read (its help, version or usage error told).

#include "StationOptions.h"

#include <QStringList>

#include <optional>

namespace station {

void InitApplication();

// The help or the version, when the command line asks for one: printed on stdout. Needs no
// application.
bool PrintHelpOrVersion(const CommandLine &line);

// The exit status when the program is to end here: 0 after the help or version (on stdout), 2 after
// a usage error, said on stderr and in a message box.
std::optional<int> ReadArguments(const QStringList &arguments, StationSetup &setup);

} // namespace station
