#pragma once
// The faults of one unit (one power-on): refused frames, stray bytes, split answers, a pulled
// adapter. Fixed by the options, or drawn for each unit from a seed (a soak's random schedule),
// the same for the same seed every time.

#include <cstdint>
#include <string>

namespace devsim {

struct Options;

struct UnitPlan {
    int nakEvery = 0;          // every K-th frame refused; 0 never
    unsigned refuseIn = 0;     // > 0: a frame refused with a chance of 1 in this ...
    int refuseRun = 0;         // ... but never more than this many times in a row
    bool noise = false;        // stray bytes around answers
    bool noiseFf = false;      // ... every burst of them with 0xFF (Telnet's IAC) in it
    int splitMs = -1;          // >= 0: ACK and XON this many ms apart
    long unplugAfter = -1;     // >= 0: the adapter pulled after answering this many frames
    std::string faults;        // what was chosen, for the record: "clean", "refusals+noise", ...
};

// The options' own faults, the same for every unit.
UnitPlan FixedPlan(const Options &options);

class FaultSchedule {
public:
    explicit FaultSchedule(std::uint64_t seed) : seed_(seed) {}
    UnitPlan plan(long cycle) const;
    // Whether the plan refuses the frame-th frame of the unit (counting every attempt from 1),
    // after `run` refusals in a row.
    bool refuses(const UnitPlan &plan, long cycle, long frame, int run) const;
    std::uint64_t noiseSeed(long cycle) const;

private:
    std::uint64_t seed_;
};

// Stray bytes for around an answer: never ACK or XON.
class Noise {
public:
    explicit Noise(std::uint64_t seed = 0x9E3779B9u) { reseed(seed); }
    void reseed(std::uint64_t seed);
    std::string burst(bool withFf);

private:
    std::uint32_t next();
    std::uint32_t state_ = 1;
};

} // namespace devsim
