// Any bytes as a firmware file: the feeder's frames must equal those of a plain reference
// splitter, never exceed 63 bytes, and nothing may crash.

#include "HexFeeder.h"
#include "ReferenceLines.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

QString FixturePath()
{
    // The process id keeps fuzzers running side by side off each other's file; within one process
    // each input reuses the same path.
    static const QString path = QDir::tempPath() + QStringLiteral("/ostra-fuzz-feeder-%1.hex").arg(::getpid());
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Without the abort on a failed write, the feeder could be compared against an earlier input's
    // bytes.
    if (!WriteFile(FixturePath(), QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size))))
        std::abort();
    const ReferenceFrames expected = SplitReference(data, size);
    ostra::THexFeeder feeder;
    feeder.OpenHexFile(FixturePath());
    std::size_t frames = 0;
    for (;;) {
        const ostra::TRecordOutcome outcome = feeder.TakeNextRecord();
        if (outcome == ostra::TRecordOutcome::End) {
            if (expected.tooLong || frames != expected.frames.size())
                std::abort();
            break;
        }
        if (outcome == ostra::TRecordOutcome::TooLong) {
            // Frames ahead of the over-long line still count: two records, then a line of 63
            // characters, must give two frames and then TooLong.
            if (!expected.tooLong || frames != expected.frames.size())
                std::abort();
            break;
        }
        const ostra::TLineFrame &f = feeder.LineFrame();
        // The shortest frame is ":" and CR, the longest 62 characters and CR. The count is tested
        // before expected.frames is indexed, so a surplus frame aborts instead of reading past the
        // end.
        if (f.Len < 2 || f.Len > 63 || frames >= expected.frames.size()
            || std::string(reinterpret_cast<const char *>(f.Data), f.Len) != expected.frames[frames])
            std::abort();
        ++frames;
    }
    feeder.CloseHexFile();
    return 0;
}
