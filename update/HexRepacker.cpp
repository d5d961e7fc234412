/*
 * Joins data records with consecutive offsets and cuts them again into records of at most a set
 * number of data bytes, written as hex frames. THexPacker does the joining: put takes a decoded
 * record, next hands out finished pieces, and flush releases a short remainder that would
 * otherwise wait for more data. Callers drain next until it returns false before each put.
 * THexRepacker drives this from the file's lines, and its static Encode turns a piece into a
 * frame.
 */
#include "HexRepacker.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ostra {

namespace {
constexpr std::uint32_t SegmentSize = 0x10000;
} // namespace

EHexRecord::EHexRecord(const QString &path, std::uint64_t line, THexFault fault, const QString &why)
    : EHexFile(QStringLiteral("Cannot send"), path, 0, QStringLiteral("line %1: %2").arg(line).arg(why)),
      m_line(line), m_fault(fault)
{
}

// A frame takes 12 + 2n bytes for n data bytes, CR included: 62 for 25. With 26 the line would
// have 63 characters, over the feeder's limit of 62.
THexPacker::THexPacker(int maxData) : m_max(maxData)
{
    if (maxData < 1 || maxData > MaxData)
        throw std::invalid_argument("records of 1 to 25 data bytes");
}

void THexPacker::reset()
{
    m_runOffset = 0;
    m_runHead = m_runLen = 0;
    m_hasHeld = false;
    m_flush = false;
}

// Pieces point into m_run or m_held, so a piece must be used before the next put, which may move
// or overwrite those bytes.
bool THexPacker::next(THexPiece &piece)
{
    for (;;) {
        if (m_runLen > 0) {
            // Only a record that crosses the boundary by itself reaches past it; nothing is merged
            // with it, so it can go at once. Its last piece takes the bytes past the boundary, so
            // that every piece starts at an offset the 16-bit field can hold.
            const bool crossing = m_runOffset + std::uint32_t(m_runLen) > SegmentSize;
            // With a limit of 16, 20 bytes at offset FFF0 end 4 past the boundary. The first piece
            // takes min(16, 20 - 16) = 4 bytes, and the last takes 16 from FFF4. Cutting 16 first
            // would leave a piece starting at 10000, which the offset field cannot hold.
            int n = 0;
            if (crossing && m_runLen > m_max)
                n = std::min(m_max, m_runLen - m_max);
            else if (m_runLen >= m_max)
                n = m_max;
            else if (crossing || m_hasHeld || m_flush)
                n = m_runLen;
            else
                return false;  // the next record may continue the run
            piece.type = 0;
            piece.offset = std::uint16_t(m_runOffset);
            piece.data = m_run + m_runHead;
            piece.count = n;
            // Lines are kept per byte, so a piece made from several records is named by the line
            // of its first byte.
            piece.line = m_runLine[m_runHead];
            m_runOffset += std::uint32_t(n);
            m_runHead += n;
            m_runLen -= n;
            return true;
        }
        if (m_hasHeld) {
            m_hasHeld = false;
            // The old run is empty by now, so held data starts a new one and is cut by the same
            // rules; a short rest then waits for its continuation.
            if (m_held.type == 0 && m_held.count > 0) {
                m_runHead = 0;
                m_runOffset = m_held.offset;
                m_runLen = m_held.count;
                std::memcpy(m_run, m_held.data, std::size_t(m_held.count));
                std::fill(m_runLine, m_runLine + m_held.count, m_heldLine);
                continue;
            }
            piece.type = m_held.type;
            piece.offset = m_held.offset;
            piece.data = m_held.data;
            piece.count = m_held.count;
            piece.line = m_heldLine;
            return true;
        }
        // Everything is out, so the flush is over; left set, it would send later short runs before
        // they could be joined.
        m_flush = false;
        return false;
    }
}

bool THexPacker::put(const THexRecord &record, std::uint64_t line, QString &why)
{
    // An empty data record loads nothing but is sent as it stands: some loaders read meaning into it.
    const bool data = record.type == 0 && record.count > 0;
    if (data) {
        const std::uint32_t end = std::uint32_t(record.offset) + std::uint32_t(record.count);
        const bool crossing = end > SegmentSize;
        // Refused when even a last piece of full size would start at or past the boundary. With a
        // limit of 16, 32 bytes at FFF0 end at 10010, and 10010 - 10 = 10000 in hex is too far; 31
        // bytes would still pass. A record within the limit is never split, so it needs no test.
        if (crossing && record.count > m_max && end - std::uint32_t(m_max) >= SegmentSize) {
            why = QStringLiteral("data record at offset %1 runs %2 bytes past the 64 KiB boundary; records of at most "
                                 "%3 data bytes cannot carry them to the same addresses")
                      .arg(QStringLiteral("%1").arg(record.offset, 4, 16, QLatin1Char('0')).toUpper())
                      .arg(end - SegmentSize)
                      .arg(m_max);
            return false;
        }
        // Merged only where the next byte's offset follows on within the segment.
        const bool follows = m_runLen > 0 && !crossing && record.offset == m_runOffset + std::uint32_t(m_runLen);
        if (follows || m_runLen == 0) {
            if (m_runLen == 0)
                m_runOffset = record.offset;
            // Moves the unsent rest to the front, bytes and line numbers alike, so that sent
            // pieces do not use up the buffer.
            if (m_runHead > 0) {
                std::memmove(m_run, m_run + m_runHead, std::size_t(m_runLen));
                std::memmove(m_runLine, m_runLine + m_runHead, std::size_t(m_runLen) * sizeof m_runLine[0]);
                m_runHead = 0;
            }
            std::memcpy(m_run + m_runLen, record.data, std::size_t(record.count));
            std::fill(m_runLine + m_runLen, m_runLine + m_runLen + record.count, line);
            m_runLen += record.count;
            return true;
        }
    }
    // There is one slot, and a second put before next has emptied it would lose this record. Being
    // held also makes next send the run's short rest first, which keeps data ahead of an address
    // record that follows it.
    m_held = record;
    m_heldLine = line;
    m_hasHeld = true;
    return true;
}

THexRepacker::THexRepacker(int maxData) : m_packer(maxData) {}

void THexRepacker::Open(HexLineReader &file)
{
    m_file = &file;
    m_packer.reset();
    m_tooLong = false;
}

void THexRepacker::Close()
{
    m_file = nullptr;
}

TRecordOutcome THexRepacker::TakeNextRecord(TLineFrame &frame, std::uint64_t &line)
{
    if (!m_file)
        return TRecordOutcome::End;
    THexPiece piece;
    for (;;) {
        if (m_packer.next(piece))
            break;
        if (m_tooLong) {
            m_tooLong = false;
            return TRecordOutcome::TooLong;
        }
        // The feeder's line rules, with room for a whole record.
        if (!m_file->next(m_line, MaxRecordLine)) {
            // Later calls drain what the flush released, then ask the file again; it reports its
            // end again, and End follows once the packer is empty.
            m_packer.flush();
            if (m_packer.next(piece))
                break;
            return TRecordOutcome::End;
        }
        if (!m_line.complete || m_line.length > std::uint64_t(MaxRecordLine)) {
            // What came before the line goes first, as the feeder would have sent it.
            m_packer.flush();
            m_tooLong = true;
            continue;
        }
        if (m_line.length == 0 || m_line.text[0] != ':')
            continue;
        THexFault fault{};
        QString why;
        if (!DecodeHexRecord(m_line.text, int(m_line.length), m_record, fault, why))
            throw EHexRecord(m_file->path(), m_line.number, fault, why);
        if (!m_packer.put(m_record, m_line.number, why))
            throw EHexRecord(m_file->path(), m_line.number, THexFault::Crossing, why);
    }
    Encode(piece, frame);
    line = piece.line;
    return TRecordOutcome::Frame;
}

// The count must be small enough for frame.Data, as nothing is checked here.
void THexRepacker::Encode(const THexPiece &piece, TLineFrame &frame)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::uint8_t *out = frame.Data;
    std::uint8_t sum = 0;
    const auto put = [&](std::uint8_t b) {
        sum = std::uint8_t(sum + b);
        *out++ = std::uint8_t(Digits[b >> 4]);
        *out++ = std::uint8_t(Digits[b & 0x0F]);
    };
    *out++ = ':';
    put(std::uint8_t(piece.count));
    put(std::uint8_t(piece.offset >> 8));
    put(std::uint8_t(piece.offset));
    put(piece.type);
    for (int i = 0; i < piece.count; ++i)
        put(piece.data[i]);
    // The checksum makes all bytes add up to 0 modulo 256. For data 01 02 at offset 0100 the sum
    // is 02 + 01 + 00 + 00 + 01 + 02 = 06, so FA is written and the frame is ":020100000102FA"
    // plus CR.
    put(std::uint8_t(-sum));
    *out++ = THexFeeder::Cr;
    frame.Len = std::uint8_t(out - frame.Data);
}

} // namespace ostra
