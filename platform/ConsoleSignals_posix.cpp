/*
 * Turns caught signals into event-loop calls: a socket notifier watches SignalPipe's read end and,
 * once it is readable, takes what was caught and runs the stop callback.
 */
#include "ConsoleSignals.h"

#include "SignalPipe.h"

#include <QSocketNotifier>

#include <csignal>

namespace ostra {

const char *const ConsoleSignals::InterruptedHelp =
    "interrupted by Ctrl-C (128+N for another signal N, such as 143 for SIGTERM)";

namespace {
constexpr auto Handled = {SIGINT, SIGTERM, SIGHUP};
} // namespace

bool ConsoleSignals::Catch(QObject *context, std::function<void(int)> onStop)
{
    if (!SignalPipe::Install(Handled))
        return false;
    // Owned by context, so it goes when context does.
    auto *notifier = new QSocketNotifier(SignalPipe::ReadEnd(), QSocketNotifier::Read, context);
    // Several signals taken at once make one call, with the first: SIGINT then SIGTERM gives
    // onStop(SIGINT).
    QObject::connect(notifier, &QSocketNotifier::activated, context, [onStop = std::move(onStop)] {
        if (const std::vector<int> caught = SignalPipe::Take(); !caught.empty())
            onStop(caught.front());
    });
    return true;
}

void ConsoleSignals::Release()
{
    SignalPipe::Restore(Handled);
}

void ConsoleSignals::IgnoreWriteSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace ostra
