#include "Requests.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace devsim {

void Requests::open()
{
    if (wake_[0] >= 0)
        return;
    if (::pipe(wake_) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    for (int fd : wake_) {
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

void Requests::close()
{
    for (int &fd : wake_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void Requests::poke()
{
    if (wake_[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
}

void Requests::drain()
{
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
}

bool Requests::sleepUntil(Clock::time_point t)
{
    for (;;) {
        if (pending())
            return false;
        const auto left = t - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        pollfd p{wake_[0], POLLIN, 0};
        if (::ppoll(&p, 1, &ts, nullptr) > 0)
            drain();
    }
}

bool Requests::sleepUntilPaced(Clock::time_point t)
{
    using namespace std::chrono_literals;
    // Only from a full window: one sleep made late by a busy machine says nothing. Capped, so that
    // a machine that was busy for the whole window and is idle now cannot make an answer early by
    // more than the least lateness a wake-up has here.
    constexpr std::chrono::nanoseconds Margin = 10us, MostEarly = 50us;
    std::chrono::nanoseconds early{0};
    if (lateCount_ >= lateNs_.size())
        early = std::clamp(std::chrono::nanoseconds(*std::min_element(lateNs_.begin(), lateNs_.end())) - Margin,
                           std::chrono::nanoseconds{0}, MostEarly);
    const auto aim = t - early;
    if (aim <= Clock::now())
        return !pending();
    if (!sleepUntil(aim))
        return false;
    lateNs_[lateCount_++ % lateNs_.size()] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - aim).count();
    return true;
}

void Requests::preciseTimers()
{
#if defined(__linux__)
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

} // namespace devsim
