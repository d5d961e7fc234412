#pragma once
// What ostra-station does before its window shows: the command line read (its help, version or
// usage error told, with no window system needed for any of them), the application's name and
// icon, no shared settings.

#include "StationOptions.h"

#include <QStringList>

#include <optional>

namespace station {

// The arguments without the toolkit's own (-platform, -style, -reverse ...), which the application
// object takes when it is made: the command line is read before it exists.
QStringList WithoutToolkitOptions(const QStringList &arguments);

void InitApplication();

// The help or the version, when the command line asks for one: printed on stdout. Needs no
// application.
bool PrintHelpOrVersion(const CommandLine &line);

// A usage error: on stderr, and in a message box when an application object exists.
void TellUsageError(const QString &error);

// The exit status when the program is to end here: 0 after the help or version (on stdout), 2 after
// a usage error (TellUsageError).
std::optional<int> ReadArguments(const QStringList &arguments, StationSetup &setup);

} // namespace station
