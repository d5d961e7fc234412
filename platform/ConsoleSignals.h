#pragma once
// The console's requests that this program stop, delivered in its event loop: SIGINT, SIGTERM and
// SIGHUP on POSIX; Ctrl-C, Ctrl-Break and closing the console window on Windows, each told as
// SIGINT (so that the exit status is 130 there too).

#include <QObject>

#include <functional>

namespace ostra {

class ConsoleSignals {
public:
    // What exit status 130 and its kin mean here, for the help: "interrupted by Ctrl-C (128+N for
    // another signal N, such as 143 for SIGTERM)".
    static const char *const InterruptedHelp;

    // From now on onStop(signal) runs in context's thread, through its event loop.
    // False when they cannot be caught; they then keep their default action (the program ends).
    static bool Catch(QObject *context, std::function<void(int signal)> onStop);
    // The default again: the next request ends the program at once.
    static void Release();
    // A write to a reader gone or past a size limit fails with an error instead of ending the
    // program (SIGPIPE, SIGXFSZ on POSIX; Windows has no such signals).
    static void IgnoreWriteSignals();
};

} // namespace ostra
