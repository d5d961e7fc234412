#pragma once
// Repacking: the file's data sent in fuller records, so that fewer frames (and turnarounds) carry
// the same image. Contiguous data records of one 64 KiB segment are merged, long ones split; every
// other record keeps its place and value, and every data byte goes to the same address in the
// same order as in the file, so the device builds the file's image whatever the file's order.

#include "HexCheck.h"
#include "HexFeeder.h"

#include <cstdint>

namespace ostra {

// A faulty record met while sending repacked (the file changed after its check).
class EHexRecord : public EHexFile {
public:
    EHexRecord(const QString &path, std::uint64_t line, THexFault fault, const QString &why);
    std::uint64_t Line() const { return m_line; }
    THexFault Fault() const { return m_fault; }

private:
    std::uint64_t m_line;
    THexFault m_fault;
};

// One record to send: a piece of the file's data, or one of its other records as it stands.
struct THexPiece {
    std::uint8_t type = 0;
    std::uint16_t offset = 0;
    const std::uint8_t *data = nullptr;  // valid until the packer is next called
    int count = 0;
    std::uint64_t line = 0;  // file line of the record holding the first byte
};

// The merging and splitting, fed one decoded record at a time; it holds at most one record and
// less than a record's worth of data.
class THexPacker {
public:
    static constexpr int MaxData = 25;  // ":" + 2 * (5 + 25) characters: 61, CR included 62

    explicit THexPacker(int maxData = MaxData);  // 1 to MaxData
    int maxData() const { return m_max; }
    void reset();

    // The next piece ready to send, or false when the packer waits for the next record (or, after
    // flush(), is empty).
    bool next(THexPiece &piece);
    // Only after next() gave false. False when the record cannot be sent in records of maxData()
    // data bytes without moving its data (why says so); the packer is unchanged then.
    bool put(const THexRecord &record, std::uint64_t line, QString &why);
    // No record follows (for now): what is held goes out through next().
    void flush() { m_flush = true; }

    // Frame bytes of a piece: its characters and the CR.
    static int FrameBytes(int count) { return 2 * (5 + count) + 2; }

private:
    static constexpr int RunCapacity = MaxData - 1 + 255;

    int m_max;
    // Data not yet sent, contiguous from m_runOffset (which is never above 0xFFFF).
    std::uint32_t m_runOffset = 0;
    int m_runHead = 0;
    int m_runLen = 0;
    std::uint8_t m_run[RunCapacity];
    std::uint64_t m_runLine[RunCapacity];
    // The record that ended the run; it goes once the run is out.
    THexRecord m_held;
    std::uint64_t m_heldLine = 0;
    bool m_hasHeld = false;
    bool m_flush = false;
};

// Frames of repacked records, read forward from the feeder's open file with its line rules.
class THexRepacker : public IHexFrameSource {
public:
    // The longest record line: 255 data bytes.
    static constexpr int MaxRecordLine = 1 + 2 * (5 + 255);

    explicit THexRepacker(int maxData = THexPacker::MaxData);  // 1 to 25
    int maxData() const { return m_packer.maxData(); }

    void Open(HexLineReader &file) override;
    // Frame, End, or TooLong for a line longer than any record; throws EHexRecord for a faulty
    // record, EHexFile when the file cannot be read.
    TRecordOutcome TakeNextRecord(TLineFrame &frame, std::uint64_t &line) override;
    void Close() override;

    // The frame of one piece.
    static void Encode(const THexPiece &piece, TLineFrame &frame);

private:
    THexPacker m_packer;
    HexLineReader *m_file = nullptr;
    HexLineReader::Line m_line;
    THexRecord m_record;
    bool m_tooLong = false;  // a too-long line waits until what came before it is out
};

} // namespace ostra
