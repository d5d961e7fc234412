#pragma once
// Signals as bytes on a pipe (the self-pipe), so that a program's loop sees them as ordinary input:
// poll() on the read end, or a QSocketNotifier. The handler only writes the signal's number; all
// the work happens in the loop. One pipe per process. POSIX only: a program for Windows too
// uses ConsoleSignals.h.

#include <initializer_list>
#include <vector>

namespace ostra {

class SignalPipe {
public:
    // Catches these signals from now on (SA_RESTART). False, with errno set, when the pipe cannot be
    // made; the signals then keep their actions.
    static bool Install(std::initializer_list<int> signals);
    // The end to watch for reading (non-blocking, close-on-exec); -1 before Install.
    static int ReadEnd();
    // The signals caught and not yet taken, oldest first.
    static std::vector<int> Take();
    // Back to the default actions, for example before a program ends by raising the signal again.
    static void Restore(std::initializer_list<int> signals);
};

} // namespace ostra
