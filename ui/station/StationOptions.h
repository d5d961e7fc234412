#pragma once
// ostra-station's command line: what a bench's shortcut fills the setup with, and whether it starts.

#include "StationSetup.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace station {

// What the command line asks for, or why it is wrong: `error` is empty when it is right. `text` is
// the help or version to print when asked for; then nothing else is done.
struct CommandLine {
    StationSetup setup;
    QString error;
    QString text;
};
CommandLine ReadCommandLine(const QStringList &arguments);

// How the command line is written, for the help and for a usage error.
QString Synopsis();

} // namespace station
