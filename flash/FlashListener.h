#pragma once
// What a run tells whoever shows it: the terminal of ostra-flash, a station's row, a test. All of it
// is data; the texts are ready to show, and nothing is ever to be parsed back out of them.

#include "ExitCode.h"
#include "RunPhase.h"

#include "UpdateController.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace flash {

enum class Severity {
    Info,    // a status: what is going on
    Notice,  // what the person is to do or to know at once: reset the device, the device is updated
    Error,   // what went wrong
};

// Where a run stands.
struct FlashFigures {
    ostra::TUpdateState state = ostra::TUpdateState::Idle;
    std::int64_t bytes = 0;     // acknowledged frame bytes, as the window counts them
    int percent = 0;            // the window's percentage; repacked, of the frame bytes to send
    std::uint64_t frame = 0;    // frames sent, resends not counted
    std::uint64_t frames = 0;   // frames to send; 0: unknown (the file was not checked)
    std::uint64_t records = 0;  // record lines of the file; 0: unknown
    int repackData = 0;         // repacked into records of at most this many data bytes; 0: not
    std::uint64_t line = 0;     // file line of the last frame sent
    long resends = 0;
    std::int64_t expected = 0;  // frame bytes to send; 0: unknown
    std::int64_t fileSize = 0;  // as the window's percentage has it
    double elapsed = 0;         // seconds since the run started
    double seconds = 0;         // from the first frame out to the last answer
};

enum class FlashResult {
    Updated, TooLong, Refused, FileError, PortError, Timeout, ResetTimeout, Interrupted,
    ResetFailed,         // the reset command was not found, could not run or failed
    ResetCommandTimeout, // the reset command did not end in time and was killed
    NoId,                // the unit's ID source had none to give
};
// The names of the command line's events and of the record (see Results.h for all a result is called):
// "updated", "too-long", "retries", "file-error", "port-error", "timeout", "reset-timeout", "interrupted",
// "reset-failed", "reset-command-timeout", "no-id"
const char *ResultName(FlashResult result);
// The coarser result of a unit's record: "updated", "refused", "file-error", "port-error", "timeout",
// "interrupted", "reset-failed", "no-id".
const char *RecordResultName(FlashResult result);

// How one unit's update ended.
struct FlashOutcome {
    FlashResult result = FlashResult::Updated;
    int exitCode = ExitUpdated;  // the command line's exit status for it
    QString message;             // why, as the person was told
    bool own = false;            // the message is the run's own remark, not the device's or the person's doing
    QString device;              // the port's device path, or the port as given when it never opened
    int errorCode = 0;           // the system's error number behind a port or file error, else 0
    FlashFigures figures;        // frames, bytes, resends, seconds and the rest, at the end
    // The unit's own: its number on this port (from 1; 0 in a run's last word that no unit ended),
    // when it began (the device first answered, else the wait for it began) and ended (UTC), and the
    // USB identity of the port's device where the system knows it.
    long unit = 0;
    QDateTime started;
    QDateTime ended;
    QString usbId;               // "VVVV:PPPP", or empty
    QString serialNumber;
    // Which board got what: the unit's own key (a UUID given when it began), its ID, what was
    // written into its image ("0x1F00=2A000000 ..."), and the SHA-256 of the image it received.
    QString uuid;
    QString unitId;
    QString patch;
    QString imageSha256;
};

// A port's units so far, counted once, by its run.
struct UnitCounts {
    long units = 0;        // ended and recorded
    long updated = 0;
    long failed = 0;       // ended otherwise, but for ...
    long interrupted = 0;  // ... those the person stopped
    std::uint64_t frames = 0;  // sent over all units, resends not counted
    long resends = 0;          // over all units
    long notUpdated() const { return failed + interrupted; }
};

// Where a port stands, as its run knows it: all that a row, a line or an event shows of it.
struct PortState {
    QString port;            // as given
    QString device;          // the device path as last opened (or where it went), else the port as given
    RunPhase phase = RunPhase::Made;
    QString waiting;         // AwaitingId: what the unit waits for, in words
    QString unitId;          // the ID of the unit under way, once it has one
    FlashFigures figures;    // of the unit under way, or of the last one once it ended
    UnitCounts counts;
    std::optional<FlashOutcome> lastUnit;
    std::optional<FlashOutcome> end;  // the run's last word, once it has ended
    // Why the run ended: by itself (its unit, its count), or stopped from outside (a request such as
    // a report that cannot be written or a file changed on the disk, or an interrupt).
    bool stopped = false;
};

class FlashListener {
public:
    virtual ~FlashListener() = default;
    // Where the port stands, after every change but a frame's progress (which progress() tells);
    // before the unitEnded() and ended() it belongs to.
    virtual void portState(const PortState &) {}
    // The controller's state (idle, waiting, transferring, done) changed.
    virtual void stateChanged(const FlashFigures &) {}
    // A text for the person; it may hold several lines. `own`: the run's own remark, which a front
    // end that names itself begins with its name; else the window's words for what the device or
    // the person did.
    virtual void message(Severity, const QString & /*text*/, bool /*own*/) {}
    // After each accepted frame: the status line's progress text and the figures behind it.
    virtual void progress(const QString & /*text*/, const FlashFigures &) {}
    virtual void resent(const FlashFigures &) {}
    // The port vanished while waiting for the reset (the device took it along), and came back.
    virtual void portGone(const QString & /*device*/, const FlashFigures &) {}
    virtual void portBack(const QString & /*device*/, const FlashFigures &) {}
    // A line of the reset command's output (stdout, or stderr with isError); at its end, once, how
    // many more lines it printed than were passed on.
    virtual void commandOutput(const QString & /*line*/, bool /*isError*/) {}
    // Each unit's end, before the next unit is awaited (and before ended() for the last).
    virtual void unitEnded(const FlashOutcome &) {}
    // Last of all; the port is closed by then.
    virtual void ended(const FlashOutcome &) {}
};

} // namespace flash
