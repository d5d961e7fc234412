#pragma once
// Standard error as a screen: whether a line can be redrawn in place there, and its size.

namespace ostra {

// A terminal that takes the cursor's sequences (CR, ESC [ K): on POSIX any terminal; on Windows a
// console in which virtual-terminal processing is turned on by this call. False for a file or a
// pipe, and for an older console, where plain lines serve.
bool StderrTakesEscapes();

struct ScreenSize {
    int columns = 0;  // 0: not known
    int lines = 0;
};
ScreenSize StderrScreenSize();

} // namespace ostra
