#pragma once
// ostra-station's command line: what a bench's shortcut fills the setup with, and whether it starts.

#include "Station.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace station {

enum class Mode { Once, Repeat, Count };

struct StationSetup {
    QList<flash::StationPort> ports;  // in the order given
    QString file;
    Mode mode = Mode::Once;
    long count = 0;                   // with Mode::Count
    QString report;                   // empty: none
    QString resetCommand;             // empty: none
    int repackData = 0;               // 0: records as they stand
    bool start = false;
};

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
