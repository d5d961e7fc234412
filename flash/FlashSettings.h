#pragma once
// What a run is made with: the file and its check, the port, the limits, the repeat mode and its
// reset command, and what the runs of one station share (the file's guard, the ID source, the unit
// numbers, the image plan). Front ends fill it from their options; a station hands each port a copy.

#include "FileFacts.h"
#include "FileGuard.h"

#include "HexCheck.h"
#include "IdSource.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace ostra {
class TPatchPlan;
}

namespace flash {

// The numbers of a report's units: one sequence for every port, continued from the report's last, so
// that no number is given twice in one report.
class UnitNumbers {
public:
    explicit UnitNumbers(long last = 0) : m_last(last) {}
    long next() { return ++m_last; }
    // Numbers up to `last` are taken (by a report's earlier units).
    void continueAfter(long last)
    {
        long now = m_last.load();
        while (now < last && !m_last.compare_exchange_weak(now, last)) {
        }
    }

private:
    std::atomic<long> m_last;
};

struct FlashSettings {
    QString file;
    QString port;                     // as given: "COM7", a device path, or a network port's URL
    bool portIsPath = false;          // named outright (a path or a URL), opened as it stands
    std::chrono::milliseconds resetTimeout{120000};  // 0: for ever
    std::chrono::milliseconds frameTimeout{10000};   // 0: for ever
    int retries = 10;                                // 0: no limit
    std::optional<ostra::THexCheck> check;           // absent when the file was not checked
    // 1 to 25: data records go repacked into records of at most that many data bytes (the check, if
    // any, made with the same size); 0: every record line as it stands.
    int repackData = 0;
    // The file as read before any port opened: a unit gets this content (or, for a file too big to
    // keep, what was checked and nothing else).
    std::optional<FileFacts> facts;
    bool repeat = false;              // after each unit, await the next device on the open port
    long count = 0;                   // with repeat: end after this many updated units; 0: no end
    QString resetCommand;             // through /bin/sh -c after the port opens, with repeat after each unit
    std::chrono::milliseconds resetCommandLimit{30000};
    // Whether the file on the disk is still the one checked: no unit begins once it is not. Absent:
    // not watched.
    std::shared_ptr<FileGuard> fileGuard;
    // Where each unit's ID comes from; absent: units have none.
    std::shared_ptr<store::IdSource> ids;
    // The units' numbers; absent: the run numbers its own from 1.
    std::shared_ptr<UnitNumbers> numbers;
    // What is written into each unit's image (its ID, checksums); absent: the file's image as it is.
    std::shared_ptr<const ostra::TPatchPlan> plan;
    // Without a plan: the SHA-256 (hex) of the image every unit receives; empty when not known.
    QByteArray imageSha256;

    // Repeat mode awaits the next device for as long as it takes: a station waits for its operator.
    void setRepeat(bool on, long units = 0)
    {
        repeat = on;
        count = units;
        if (on)
            resetTimeout = std::chrono::milliseconds(0);
    }
};

} // namespace flash
