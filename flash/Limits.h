#pragma once
// The command line's limits on one unit: how long the device may take to answer the reset and each
// frame, and how many refusals of one frame in a row it may give. Time is handed in, so that the
// limits are plain arithmetic.

#include "RunTexts.h"

#include "UpdateController.h"

#include <chrono>
#include <optional>

namespace flash {

class Limits {
public:
    using Clock = std::chrono::steady_clock;

    // 0 for a time: for ever; 0 retries: no limit.
    Limits(std::chrono::milliseconds resetTimeout, std::chrono::milliseconds frameTimeout, int retries)
        : m_resetTimeout(resetTimeout), m_frameTimeout(frameTimeout), m_retries(retries)
    {
    }

    // The wait for a device begins (the port opened, or the next unit is awaited).
    void armed(Clock::time_point now)
    {
        m_armed = now;
        m_refusedInRow = 0;
    }
    // A frame went out; a new one (not a resend) starts a new row of refusals.
    void sent(bool resend, Clock::time_point now)
    {
        m_lastSent = now;
        if (!resend)
            m_refusedInRow = 0;
    }
    // The device refused the frame out: Stop::Refused once it has done so `retries` times in a row.
    std::optional<Stop> refused()
    {
        if (++m_refusedInRow < m_retries || m_retries <= 0)
            return std::nullopt;
        return Stop::Refused;
    }
    int refusedInRow() const { return m_refusedInRow; }

    // What time has run out in `state`; `prompted`: the device has said "?".
    std::optional<Stop> expired(ostra::TUpdateState state, bool prompted, Clock::time_point now) const
    {
        if (state == ostra::TUpdateState::Waiting && resetExpired(now))
            return prompted ? Stop::NoBootMode : Stop::NoAnswer;
        if (state == ostra::TUpdateState::Transferring && m_frameTimeout.count() > 0 && now - m_lastSent >= m_frameTimeout)
            return Stop::FrameTimeout;
        return std::nullopt;
    }
    // The reset's time is up (a port that went away is awaited no longer either).
    bool resetExpired(Clock::time_point now) const
    {
        return m_resetTimeout.count() > 0 && now - m_armed >= m_resetTimeout;
    }
    std::chrono::milliseconds resetTimeout() const { return m_resetTimeout; }
    std::chrono::milliseconds frameTimeout() const { return m_frameTimeout; }

private:
    std::chrono::milliseconds m_resetTimeout;
    std::chrono::milliseconds m_frameTimeout;
    int m_retries;
    Clock::time_point m_armed{};
    Clock::time_point m_lastSent{};
    int m_refusedInRow = 0;
};

} // namespace flash
