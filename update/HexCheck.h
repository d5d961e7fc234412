#pragma once
// Reads a whole firmware file the way the feeder would and finds every line that the device
// would refuse or that would stop the transfer, before anything goes on the wire.

#include "HexLineReader.h"

#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace ostra {

enum class THexFault {
    TooLong,     // more characters than a frame holds: the transfer would stop here
    NotHex,      // a character after ":" that is no hex digit
    ByteCount,   // too short, odd digits, or a count that does not match the data
    Checksum,
    RecordType,  // not 00..05
    Indented,    // a record behind blanks: skipped, its data never sent
    AfterEnd,    // a record after the end-of-file record
    NoEnd,       // the file has no end-of-file record
    Crossing,    // repacking: a record across a 64 KiB boundary that smaller records cannot carry
};

const char *FaultName(THexFault fault);

struct THexFaultAt {
    std::uint64_t line = 0;  // 1-based
    THexFault fault = THexFault::NoEnd;
    QString text;
};

// One record line, decoded.
struct THexRecord {
    std::uint8_t type = 0;
    std::uint16_t offset = 0;
    int count = 0;  // data bytes
    std::uint8_t data[255] = {};
};

// Decodes a record line (text[0] is ":"): true with the record, or false with the fault and the
// check's text for it.
bool DecodeHexRecord(const char *text, int length, THexRecord &record, THexFault &fault, QString &why);

struct THexCheck {
    QList<THexFaultAt> faults;       // in line order, at most the number asked for
    std::uint64_t faultCount = 0;    // all of them
    std::uint64_t lines = 0;
    std::uint64_t records = 0;       // record lines, that is frames the transfer sends
    std::uint64_t frameBytes = 0;    // bytes of those frames, CR included
    std::uint64_t dataBytes = 0;     // data bytes in data records
    // When checked for repacking: the frames the repacker makes of a clean file, and their bytes.
    std::uint64_t repackedFrames = 0;
    std::uint64_t repackedFrameBytes = 0;
    bool clean() const { return faultCount == 0; }
};

// Throws EHexFile when the file cannot be read. With repackData (1 to 25) the file is judged as the
// repacker sends it, records of that many data bytes at most: a record line may be as long as a
// record can be, and the repacked totals are counted.
THexCheck CheckHexFile(const QString &path, std::size_t keepFaults = std::numeric_limits<std::size_t>::max(),
                       int repackData = 0);
// The same of a file's content read already; `path` names it.
THexCheck CheckHexContent(std::shared_ptr<const QByteArray> content, const QString &path,
                          std::size_t keepFaults = std::numeric_limits<std::size_t>::max(), int repackData = 0);

} // namespace ostra
