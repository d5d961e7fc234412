/*
 * Carries a Unix signal into the Qt event loop. The handler only writes the signal's number as one
 * byte to a pipe, and a notifier on the read end turns it into raised(). The pipe belongs to the
 * process: the first object makes it and later ones reuse it.
 */
#include "SignalPipe.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace flash {

namespace {
#ifdef Q_OS_UNIX
int g_signalPipe[2] = {-1, -1};
constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void OnSignal(int sig)
{
    // write() can change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &b, 1);
    errno = saved;
}
#endif
} // namespace

SignalPipe::SignalPipe()
{
#ifdef Q_OS_UNIX
    if (g_signalPipe[0] < 0) {
        if (::pipe(g_signalPipe) != 0)
            return;
        // Non-blocking, so a full pipe makes the handler's write fail instead of hanging the
        // program inside a signal.
        for (int fd : g_signalPipe) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char sigs[16];
        const ssize_t n = ::read(g_signalPipe[0], sigs, sizeof sigs);
        if (n > 0)
            Q_EMIT raised(sigs[0]);
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : HandledSignals)
        ::sigaction(sig, &sa, nullptr);
#endif
}

SignalPipe::~SignalPipe() { RestoreDefaults(); }

void SignalPipe::RestoreDefaults()
{
#ifdef Q_OS_UNIX
    for (int sig : HandledSignals)
        std::signal(sig, SIG_DFL);
#endif
}

} // namespace flash
