#pragma once
// What a run knows of the unit under way, which the run's parts read and add to as it goes, and how
// a unit ends, as data.

#include "ExitCode.h"
#include "FlashListener.h"
#include "UnitFigures.h"

#include "PortError.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace flash {

// How a unit ends: handed to the controller when a wait or transfer is to be stopped, and back from
// it with the stop's outcome.
struct UnitEnding {
    FlashResult result = FlashResult::Updated;
    int exitCode = ExitUpdated;
    QString message;
    bool own = false;   // the message is the run's own remark
    bool last = false;  // the run ends with the unit, whatever the mode
};

// What belongs to one unit, from its ID's wait to its outcome (who it is: its UnitTicket).
struct UnitSoFar {
    bool transferBegan = false;
    bool prompted = false;        // the device has said "?"
    bool openFailed = false;      // the run's first opening failed
    TransferTally sent;
    int errorCode = 0;            // the system's number behind a port or file error
    QDateTime armedAt;            // the wait for this device began
    QDateTime spokeAt;            // the device first answered
    std::optional<ostra::EComPort> openError;   // why the port would not open
    bool began() const { return spokeAt.isValid() || transferBegan; }
};

} // namespace flash
