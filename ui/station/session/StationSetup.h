#pragma once
// What a station is set up with, as the operator (or the command line) gives it. It grows with the
// station: whatever a run is made from is here, and the session turns it into the engine's settings.

#include "Station.h"

#include <QList>
#include <QString>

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
    bool start = false;               // start once the file is found clean
};

} // namespace station
