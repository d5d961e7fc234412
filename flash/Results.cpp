/*
 * Keeps one row of names, mark, count and exit class per FlashResult. InfoOf() uses the result's
 * value as the index of its row, and the two name functions read one column of that row, so the
 * rows must stand in the enum's order.
 */
#include "Results.h"

#include <iterator>

namespace flash {

namespace {

using R = FlashResult;
using M = ResultMark;
using C = ResultCount;

// In the order of FlashResult.
constexpr ResultInfo Table[] = {
    {R::Updated, "updated", "updated", "Updated", M::Good, C::Updated, ExitUpdated},
    {R::TooLong, "too-long", "refused", "Refused: line too long", M::Bad, C::Failed, ExitRefused},
    {R::Refused, "retries", "refused", "Refused", M::Bad, C::Failed, ExitRefused},
    {R::FileError, "file-error", "file-error", "File error", M::Bad, C::Failed, ExitUsage},
    {R::PortError, "port-error", "port-error", "Port error", M::Bad, C::Failed, ExitPort},
    {R::Timeout, "timeout", "timeout", "Timed out", M::Late, C::Failed, ExitTimeout},
    {R::ResetTimeout, "reset-timeout", "timeout", "No device in time", M::Late, C::Failed, ExitTimeout},
    {R::Interrupted, "interrupted", "interrupted", "Interrupted", M::Stopped, C::Interrupted, ExitSignalBase},
    {R::ResetFailed, "reset-failed", "reset-failed", "Reset failed", M::Bad, C::Failed, ExitUsage},
    {R::ResetCommandTimeout, "reset-command-timeout", "timeout", "Reset command too slow", M::Late, C::Failed, ExitTimeout},
    {R::NoId, "no-id", "no-id", "No ID", M::Bad, C::Failed, ExitUsage},
};

// Run by the compiler, so a row out of place stops the build: Timeout, for one, is in row 5 and
// must have the value 5.
constexpr bool InOrder()
{
    for (std::size_t i = 0; i < std::size(Table); ++i)
        if (std::size_t(Table[i].result) != i)
            return false;
    return true;
}
static_assert(InOrder(), "the table is looked up by the result's value");

} // namespace

const ResultInfo &InfoOf(FlashResult result)
{
    return Table[std::size_t(result)];
}

const char *ResultName(FlashResult result)
{
    return InfoOf(result).event;
}

// Coarser than the event's name: Refused is "retries" there but "refused" here, the same as
// TooLong.
const char *RecordResultName(FlashResult result)
{
    return InfoOf(result).record;
}

} // namespace flash
