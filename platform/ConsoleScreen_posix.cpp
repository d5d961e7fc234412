/*
 * Asks the system about the terminal on standard error; a failed size query gives zeros, meaning
 * not known.
 */
#include "ConsoleScreen.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace ostra {

bool StderrTakesEscapes()
{
    return ::isatty(STDERR_FILENO) == 1;
}

ScreenSize StderrScreenSize()
{
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0)
        return {};
    return {ws.ws_col, ws.ws_row};
}

} // namespace ostra
