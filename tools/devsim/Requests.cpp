#include "Requests.h"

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

void Requests::preciseTimers()
{
#if defined(__linux__)
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

} // namespace devsim
