/*
 * Turns caught signals into bytes on a pipe: OnSignal writes one byte per signal and Take drains
 * them in arrival order from ordinary code. Both ends sit in one process-wide array that Install
 * fills once, so later calls to it add signals to the same pipe.
 */
#include "SignalPipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ostra {

namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int sig)
{
    // The interrupted code may be about to look at errno, which a failing write would change.
    const int saved = errno;
    const auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

} // namespace

bool SignalPipe::Install(std::initializer_list<int> signals)
{
    if (g_pipe[0] < 0) {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        // Non-blocking at both ends: a full pipe cannot stall the handler, and Take stops once the
        // pipe is empty.
        for (int fd : fds) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        g_pipe[0] = fds[0];
        g_pipe[1] = fds[1];
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : signals)
        ::sigaction(sig, &sa, nullptr);
    return true;
}

int SignalPipe::ReadEnd()
{
    return g_pipe[0];
}

std::vector<int> SignalPipe::Take()
{
    std::vector<int> out;
    if (g_pipe[0] < 0)
        return out;
    unsigned char buf[64];
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

void SignalPipe::Restore(std::initializer_list<int> signals)
{
    for (int sig : signals)
        std::signal(sig, SIG_DFL);
}

} // namespace ostra
