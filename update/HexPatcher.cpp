/*
 * Puts one unit's bytes into a transfer's hex records as they are read from the file. Open takes
 * the records to add from the plan and clears all progress; each TakeNextRecord then gives one
 * outcome through takePlain or takeRepacked. Both read forward once, follow address records in
 * m_state to know where data lands, and slip the added records in before the first end record, or
 * after the last line if there is none. Where the plan has rules, setUnit must come before each
 * Open, because Close drops the unit.
 */
#include "HexPatcher.h"

#include <cstring>
#include <stdexcept>

namespace ostra {

namespace {

inline int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Gives -1 when either character is no hex digit: HexDigit's -1 is negative and the OR keeps its
// sign bit. "3A" gives 3 << 4 | 10 = 58.
inline int HexByte(const char *p)
{
    const int high = HexDigit(p[0]), low = HexDigit(p[1]);
    return (high | low) < 0 ? -1 : high << 4 | low;
}

// The piece only points at the record's data; the frame is filled before this returns, so the
// pointer is not kept.
void Encode(const THexRecord &record, std::uint64_t line, TLineFrame &frame)
{
    THexPiece piece;
    piece.type = record.type;
    piece.offset = record.offset;
    piece.data = record.data;
    piece.count = record.count;
    piece.line = line;
    THexRepacker::Encode(piece, frame);
}

} // namespace

// A repackData() of 0 means plain frames, but THexPacker's constructor throws on 0, so the packer
// gets MaxData and takePlain leaves it alone.
THexPatcher::THexPatcher(const TPatchPlan &plan)
    : m_plan(plan), m_packer(plan.repackData() > 0 ? plan.repackData() : THexPacker::MaxData)
{
}

void THexPatcher::setUnit(const TUnitPatch &unit)
{
    m_unit = unit;
    m_hasUnit = true;
}

void THexPatcher::Open(HexLineReader &file)
{
    if (!m_hasUnit && !m_plan.rules().isEmpty())
        throw std::logic_error("no unit given for this transfer: its bytes are unknown");
    m_file = &file;
    m_added = m_plan.addedRecords(m_unit);
    m_state = {};
    // With m_addedEnd at 0 the added records stay back, although m_added is already filled;
    // holdEnd releases them.
    m_addedNext = m_addedEnd = 0;
    m_addedDue = m_endHeld = m_fileEnded = false;
    m_endLine = 0;
    m_packer.reset();
    m_tooLong = m_flushed = false;
}

void THexPatcher::Close()
{
    m_file = nullptr;
    // The next unit's transfer must not carry this one's bytes.
    m_hasUnit = false;
    m_unit = {};
}

// Callers test m_addedDue first, so only the first end record, or the file's end without one, sets
// the line that names the added records.
void THexPatcher::holdEnd(std::uint64_t line)
{
    m_addedDue = true;
    m_addedEnd = m_added.size();
    m_endLine = line;
}

// A record's bytes may fall into two separate address spans. `skip` is where the current span
// begins in record.data: for spans of 8 and 8 bytes, the second is patched from record.data + 8.
// Returns whether any span met the unit's bytes.
bool THexPatcher::patchRecord(THexRecord &record) const
{
    std::uint64_t lo[2], end[2];
    const int n = m_state.spans(record.offset, record.count, lo, end);
    bool touched = false;
    std::uint64_t skip = 0;
    for (int i = 0; i < n; ++i) {
        if (m_unit.touches(lo[i], end[i])) {
            m_unit.apply(lo[i], record.data + skip, end[i] - lo[i]);
            touched = true;
        }
        skip += end[i] - lo[i];
    }
    return touched;
}

TRecordOutcome THexPatcher::TakeNextRecord(TLineFrame &frame, std::uint64_t &line)
{
    if (!m_file)
        return TRecordOutcome::End;
    return m_plan.repackData() > 0 ? takeRepacked(frame, line) : takePlain(frame, line);
}

TRecordOutcome THexPatcher::takePlain(TLineFrame &frame, std::uint64_t &line)
{
    for (;;) {
        if (m_addedNext < m_addedEnd) {
            Encode(m_added[m_addedNext++], m_endLine, frame);
            line = m_endLine;
            return TRecordOutcome::Frame;
        }
        if (m_endHeld) {
            m_endHeld = false;
            break;  // the end record, still in m_line
        }
        if (m_fileEnded)
            return TRecordOutcome::End;
        // The feeder's line rules and limits, exactly.
        if (!m_file->next(m_line, THexFeeder::MaxLineLength)) {
            m_fileEnded = true;
            if (!m_addedDue)
                holdEnd(m_file->lineNumber());
            // Round again rather than End: holdEnd may just have released records that must go out
            // first.
            continue;
        }
        if (!m_line.complete || m_line.length > std::uint64_t(THexFeeder::MaxLineLength))
            return TRecordOutcome::TooLong;
        if (m_line.length == 0 || m_line.text[0] != ':')
            continue;
        const char *text = m_line.text;
        // The shortest record has 11 characters: the colon, then count, offset (two bytes), type
        // and checksum at two digits each. The type is therefore at text + 7; anything shorter
        // gets -1 and is copied unchanged.
        const int len = int(m_line.length);
        // What the device does with the record, read from its first characters: a data record's
        // place is tested against the unit's bytes; an address record moves the place.
        const int type = len >= 11 ? HexByte(text + 7) : -1;
        if (type == 0) {
            const int count = HexByte(text + 1), high = HexByte(text + 3), low = HexByte(text + 5);
            if (count > 0 && high >= 0 && low >= 0) {
                std::uint64_t lo[2], end[2];
                const int n = m_state.spans(std::uint16_t(high << 8 | low), count, lo, end);
                // lo[1] and end[1] are looked at only when n is 2. This test comes before
                // decoding, so a record away from the unit's bytes is never encoded again and
                // keeps its spelling.
                if (m_unit.touches(lo[0], end[0]) || (n == 2 && m_unit.touches(lo[1], end[1]))) {
                    THexFault fault{};
                    QString why;
                    // A record the device would refuse anyway goes as it stands.
                    if (DecodeHexRecord(text, len, m_record, fault, why) && patchRecord(m_record)) {
                        Encode(m_record, m_line.number, frame);
                        line = m_line.number;
                        return TRecordOutcome::Frame;
                    }
                }
            }
        } else if (type == 2 || type == 4) {
            // 15 characters are the 11 of an empty record plus two data bytes, which carry the new
            // address base. A shorter one leaves m_state where it was.
            const int high = len >= 15 ? HexByte(text + 9) : -1, low = len >= 15 ? HexByte(text + 11) : -1;
            if (high >= 0 && low >= 0)
                m_state.follow(std::uint8_t(type), std::uint8_t(high), std::uint8_t(low));
        } else if (type == 1 && !m_addedDue) {
            holdEnd(m_line.number);
            // Without added records the end record needs no holding and goes out in this same
            // call.
            if (m_addedEnd > 0) {
                m_endHeld = true;
                continue;
            }
        }
        break;
    }
    // At most 62 characters get here, so with the CR the frame is 63 bytes and fits both Data and
    // Len.
    const auto len = std::size_t(m_line.length);
    std::memcpy(frame.Data, m_line.text, len);
    frame.Data[len] = THexFeeder::Cr;
    frame.Len = std::uint8_t(len + 1);
    line = m_line.number;
    return TRecordOutcome::Frame;
}

// Feeds the packer until it yields a piece. The packer is asked first on every round because it
// can hold back only one record: put may be called only after next has returned false.
TRecordOutcome THexPatcher::takeRepacked(TLineFrame &frame, std::uint64_t &line)
{
    THexPiece piece;
    QString why;
    for (;;) {
        if (m_packer.next(piece))
            break;
        if (m_tooLong) {
            m_tooLong = false;
            return TRecordOutcome::TooLong;
        }
        if (m_addedNext < m_addedEnd) {
            m_packer.put(m_added[m_addedNext++], m_endLine, why);  // within 64 KiB, 16 bytes: never refused
            continue;
        }
        if (m_endHeld) {
            m_endHeld = false;
            m_packer.put(m_endRecord, m_endLine, why);
            continue;
        }
        if (m_fileEnded) {
            // The first pass at the end flushes the run still waiting for a continuation;
            // m_flushed lets the pass after it report End instead of flushing forever.
            if (m_flushed)
                return TRecordOutcome::End;
            m_packer.flush();
            m_flushed = true;
            continue;
        }
        // The repacker's line rules, with room for a whole record.
        if (!m_file->next(m_line, THexRepacker::MaxRecordLine)) {
            m_fileEnded = true;
            if (!m_addedDue)
                holdEnd(m_file->lineNumber());
            continue;
        }
        if (!m_line.complete || m_line.length > std::uint64_t(THexRepacker::MaxRecordLine)) {
            // What came before the line goes first, as the feeder would have sent it.
            m_packer.flush();
            m_tooLong = true;
            continue;
        }
        if (m_line.length == 0 || m_line.text[0] != ':')
            continue;
        THexFault fault{};
        // Bytes must be decoded to be packed, so a faulty record stops the transfer here, where
        // takePlain would pass it on as it stands.
        if (!DecodeHexRecord(m_line.text, int(m_line.length), m_record, fault, why))
            throw EHexRecord(m_file->path(), m_line.number, fault, why);
        if (m_record.type == 0) {
            // Patched before put, which copies the bytes. The result does not matter, as every
            // record is encoded afresh when repacking.
            patchRecord(m_record);
        } else if (m_record.type == 1 && !m_addedDue) {
            holdEnd(m_line.number);
            if (m_addedEnd > 0) {
                m_endRecord = m_record;
                m_endHeld = true;
                continue;
            }
        } else {
            m_state.follow(m_record.type, m_record.data[0], m_record.data[1]);
        }
        if (!m_packer.put(m_record, m_line.number, why))
            throw EHexRecord(m_file->path(), m_line.number, THexFault::Crossing, why);
    }
    THexRepacker::Encode(piece, frame);
    line = piece.line;
    return TRecordOutcome::Frame;
}

} // namespace ostra
