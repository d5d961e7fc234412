#pragma once
// The bootloader's side of the wire protocol for one unit at a time: prompts until the host
// answers "1", then one frame a time taken, checked, paced and answered (ACK XON, or XON alone to
// refuse it), with the unit's faults on top; the image built from the records.

#include "Faults.h"
#include "Requests.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace devsim {

struct Options;
struct Shown;
struct Summary;
class PtyEndpoint;

// What the protocol needs from the device around it.
class UnitEvents {
public:
    virtual ~UnitEvents() = default;
    virtual void updateDone() = 0;  // the end-of-file record answered and the image written
    virtual void pullOut() = 0;     // the plan pulls the adapter out now
    virtual void leave() = 0;       // the port goes as soon as the host has read what was sent
};

class Protocol {
public:
    Protocol(const Options &options, PtyEndpoint &port, Requests &requests, Shown &shown, UnitEvents &events);
    ~Protocol();
    Protocol(const Protocol &) = delete;
    Protocol &operator=(const Protocol &) = delete;

    // Power-on: a new unit with these faults, every count and the image cleared.
    void reset(long cycle, UnitPlan plan, const FaultSchedule *schedule);
    void beginPrompting();
    void switchOff();  // no power: bytes from the host are not seen

    // "?" at the prompt period until the host answers.
    std::optional<Clock::time_point> nextPrompt() const;
    void prompt(Clock::time_point now);
    // A flood of "?" after the host's "1", written as the line takes it, never blocking.
    bool flooding() const;
    void pumpFlood();

    void readHost();  // the port is readable

    const UnitPlan &plan() const { return plan_; }
    bool done() const;
    Summary counts() const;  // the unit's counts so far, on the device's thread

    // For any thread: the counts as last published, with the turnaround percentiles.
    static Summary Published(const Shown &shown);

private:
    struct State;
    void promptAnswered();
    void onByte(std::uint8_t b, Clock::time_point t);
    void beginFrame(Clock::time_point t);
    void endFrame();
    bool answer(bool ack);
    void finish();
    void publish();

    const Options &opt_;
    PtyEndpoint &port_;
    Requests &requests_;
    Shown &shown_;
    UnitEvents &events_;
    UnitPlan plan_;
    const FaultSchedule *schedule_ = nullptr;
    Noise noise_;
    std::unique_ptr<State> s_;
};

} // namespace devsim
