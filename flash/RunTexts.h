#pragma once
// Why a unit stops, with the facts its words need, and those words: pure functions, so that every
// ending reads the same wherever it is decided and a table can hold them all.

#include "ExitCode.h"
#include "FlashListener.h"
#include "ResetCommand.h"

#include <QString>

#include <chrono>
#include <cstdint>

namespace flash {

enum class Stop {
    Refused,                    // the device refused a frame `count` times in a row
    NoAnswer,                   // no "?" within `limit` of the port opening
    NoBootMode,                 // a "?" but no "!" within `limit`
    FrameTimeout,               // no answer to a frame for `limit`
    InterruptedTransfer,
    InterruptedBeforeTransfer,
    InterruptedNextDevice,      // in repeat mode, while no device had answered yet
    InterruptedPortGone,
    TooLong,                    // `line` is longer than a frame (or a repacked record) holds
    FileChanged,                // what went out is not what was checked
    FileError,                  // `what`: the file's fault as the controller tells it
    LinkLost,                   // `device`: `reason`
    NotBack,                    // `device` did not come back within `limit`
    CountReached,               // repeat mode: `updated` units reached the count
    ResetCommand,               // the reset command's `commandEnd`
};

// Where a transfer stands, as its texts name it.
struct Place {
    std::uint64_t frame = 0;   // frames sent
    std::uint64_t frames = 0;  // frames to send; 0: unknown
    std::uint64_t line = 0;    // file line of the last frame
};

struct StopFacts {
    Stop stop = Stop::Refused;
    Place place;
    bool transferBegan = false;
    std::chrono::milliseconds limit{0};
    int count = 0;
    int signal = 0;              // the interrupting signal
    bool repacked = false;
    std::uint64_t line = 0;      // TooLong: the line; 0: unknown
    int maxLine = 0;             // TooLong: characters a frame (or a repacked record) holds
    QString file;
    QString sha256;              // FileChanged: of what the check read, hex
    QString what;                // FileError
    QString device;
    QString reason;              // LinkLost: the system's reason, already with its number
    QString advice;              // LinkLost: a further line, or empty
    long updated = 0, failed = 0;
    ResetCommand::End commandEnd = ResetCommand::End::Done;
    int commandCode = 0;
    QString commandReason;
    QString command;
};

// The operator's words for it.
QString StopText(const StopFacts &facts);
// Whether those are the run's own remark, which a front end begins with its name, rather than the
// device's or the person's doing.
bool OwnRemark(Stop stop);
FlashResult ResultOf(const StopFacts &facts);
int ExitCodeOf(const StopFacts &facts);

// Remarks that end nothing.
QString PortGoneText(const QString &device, std::chrono::milliseconds limit);   // own
QString PortBackText(const QString &device);                                   // own
QString PortAwaitedText(const QString &device, std::chrono::milliseconds limit);  // own

// "frame 3 of 40 (line 4)"
QString FrameText(const Place &place);
// "1.5 s"
QString SecondsText(std::chrono::milliseconds ms);

} // namespace flash
