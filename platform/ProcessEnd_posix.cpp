/*
 * Hands the status back, so that main() returns it as usual.
 */
#include "ProcessEnd.h"

namespace ostra {

int EndProcess(int status)
{
    return status;
}

} // namespace ostra
