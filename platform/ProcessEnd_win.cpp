/*
 * Ends the process with the given status, after flushing stdout and stderr, whose buffered text
 * TerminateProcess() would drop.
 */
#include "ProcessEnd.h"

#include <cstdio>

#include <windows.h>

namespace ostra {

int EndProcess(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), UINT(status));
    return status;  // not reached
}

} // namespace ostra
