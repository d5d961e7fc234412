#pragma once
// A unit's figures as they stand: what the controller has sent, against what the check counted, and
// the transfer's own count and time, which the run keeps as frames go out and answers come.

#include "FlashListener.h"
#include "SentContent.h"

#include "UpdateController.h"

#include <chrono>
#include <cstdint>

namespace flash {

struct TransferTally {
    using Clock = std::chrono::steady_clock;

    std::uint64_t frame = 0;   // frames sent, resends not counted
    long resends = 0;
    Clock::time_point start{};  // the first frame went out
    Clock::time_point end{};    // the last answer came, or the unit ended

    void sent(bool resend, Clock::time_point now)
    {
        if (resend)
            ++resends;
        else if (++frame == 1)
            start = now;
    }
    // The transfer's own time: none before its first frame went out.
    double seconds() const;
};

// `runStart`: when the run started, for the time since.
FlashFigures FiguresOf(const ostra::TUpdateController &ctl, const SentContent &content, const TransferTally &tally,
                       int repackData, TransferTally::Clock::time_point runStart);

} // namespace flash
