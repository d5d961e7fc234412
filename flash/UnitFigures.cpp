/*
 * Gathers one snapshot of a unit's progress from the controller, the checked content and the run's
 * tally.
 */
#include "UnitFigures.h"

#include <algorithm>

namespace flash {

namespace {

double SecondsBetween(TransferTally::Clock::time_point from, TransferTally::Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

// Zero before the first frame. Until an answer sets `end`, it still holds its default, and the
// difference from `start` can be negative; the floor of 0.0 keeps that out of the figures.
double TransferTally::seconds() const
{
    return frame > 0 ? std::max(0.0, SecondsBetween(start, end)) : 0.0;
}

FlashFigures FiguresOf(const ostra::TUpdateController &ctl, const SentContent &content, const TransferTally &tally,
                       int repackData, TransferTally::Clock::time_point runStart)
{
    FlashFigures f;
    f.state = ctl.State();
    f.bytes = ctl.TotalSent();
    f.percent = content.percentOf(f.bytes, ctl.Percent());
    f.frame = tally.frame;
    f.frames = content.framesToSend();
    f.records = content.records();
    f.repackData = repackData;
    f.line = ctl.Feeder().FrameLine();
    f.resends = tally.resends;
    f.expected = content.bytesToSend();
    f.fileSize = ctl.Feeder().HexFileSize();
    // Counted up to this call, so it grows from one snapshot to the next, while `seconds` stops at
    // the tally's `end`.
    f.elapsed = SecondsBetween(runStart, TransferTally::Clock::now());
    f.seconds = tally.seconds();
    return f;
}

} // namespace flash
