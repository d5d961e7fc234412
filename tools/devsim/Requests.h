#pragma once
// Requests from other threads to the device's thread (stop, power on, pull the adapter out), and
// the device thread's waits, which a request cuts short. Waits sleep; nothing spins.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace devsim {

using Clock = std::chrono::steady_clock;

class Requests {
public:
    Requests() = default;
    ~Requests() { close(); }
    Requests(const Requests &) = delete;
    Requests &operator=(const Requests &) = delete;

    void open();   // the wake pipe; throws std::system_error
    void close();
    int fd() const { return wake_[0]; }  // readable when a request is made

    void poke();   // wakes the device's thread
    void drain();  // takes the wake bytes
    bool pending() const { return stop || power || unplug; }

    // Sleeps until `t` (or returns at once when it is past); false when a request cuts it short.
    bool sleepUntil(Clock::time_point t);
    // The same for an answer paced like a line: a sleeping thread wakes tens of microseconds late
    // (more on a virtual machine), so the sleep aims early by the least lateness of the last 32
    // sleeps less a margin, at most 50 µs.
    bool sleepUntilPaced(Clock::time_point t);

    // The calling thread's sleeps end when they are due rather than up to 50 µs later, which
    // pacing needs. Linux only; a no-op elsewhere.
    static void preciseTimers();

    std::atomic<bool> stop{false}, power{false}, unplug{false};

private:
    int wake_[2] = {-1, -1};
    std::array<std::int64_t, 32> lateNs_{};  // lateness of the last paced sleeps
    std::size_t lateCount_ = 0;
};

} // namespace devsim
