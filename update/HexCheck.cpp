/*
 * Checks a hex file line by line and gathers faults and totals without sending anything. Both
 * entry points open a reader and hand it to CheckLines, which passes each line to a Checker and
 * calls its finish() after the last one. The Checker sorts out lines that are too long, skipped or
 * after the end, then has DecodeHexRecord judge the rest. When repacking is asked for, decoded
 * records also run through a packer, whose pieces are only counted.
 */
#include "HexCheck.h"

#include "HexFeeder.h"
#include "HexRepacker.h"

#include <cstring>
#include <optional>

namespace ostra {

namespace {

// Gives -1 for a character that is no hex digit; callers must rule that out before shifting the
// value into a byte.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

QString Hex2(unsigned value) { return QStringLiteral("%1").arg(value & 0xFF, 2, 16, QLatin1Char('0')).toUpper(); }

QString Shown(char c)
{
    // A plain char may be signed, so the cast keeps bytes from 0x80 up out of the negative range.
    // Space to "~" are shown quoted, the others by value, such as byte 0x09 for a tab.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F)
        return QStringLiteral("\"%1\"").arg(QLatin1Char(c));
    return QLatin1String("byte 0x") + Hex2(u);
}

const char *TypeName(int type)
{
    switch (type) {
    case 1: return "end-of-file";
    case 2: return "extended segment address";
    case 3: return "start segment address";
    case 4: return "extended linear address";
    case 5: return "start linear address";
    default: return "data";
    }
}

// Data bytes each record type must hold; -1 for any.
constexpr int FixedLength[] = {-1, 0, 2, 4, 2, 4};
// Must stay the last index of FixedLength, since DecodeHexRecord looks up the table only after
// testing the type against this.
constexpr int HighestType = 5;

// Writes into the caller's result through a reference, so that result must outlive it. Lines must
// come in file order, because the end-of-file record changes how those after it are judged.
class Checker {
public:
    Checker(THexCheck &result, std::size_t keep, int repackData) : m_result(result), m_keep(keep)
    {
        if (repackData > 0)
            m_packer.emplace(repackData);
    }

    // Faults past the first `keep` are still counted, so clean() is right even when none are
    // stored.
    void add(std::uint64_t line, THexFault fault, const QString &text)
    {
        ++m_result.faultCount;
        if (std::size_t(m_result.faults.size()) < m_keep)
            m_result.faults.append({line, fault, text});
    }

    void line(const HexLineReader::Line &l)
    {
        const auto length = l.length;
        // Repacked, a record line is split into frames; as it stands, it must fit one.
        const int limit = m_packer ? THexRepacker::MaxRecordLine : THexFeeder::MaxLineLength;
        // Compared in 64 bits, before the length is narrowed to int below. The line's text is not
        // looked at, and the line does not enter the record totals.
        if (length > std::uint64_t(limit)) {
            add(l.number, THexFault::TooLong,
                QStringLiteral("line is %1 characters long; %2 at most %3, so the transfer would stop here")
                    .arg(length)
                    .arg(m_packer ? QLatin1String("a record has") : QLatin1String("a frame holds"))
                    .arg(limit));
            return;
        }
        const int len = int(length);
        if (len == 0)
            return;
        // The feeder passes over lines that do not begin with ":". Only blanks followed by ":" are
        // a fault, as a record would be lost; other text is let through.
        if (l.text[0] != ':') {
            int i = 0;
            while (i < len && (l.text[i] == ' ' || l.text[i] == '\t'))
                ++i;
            if (i < len && l.text[i] == ':')
                add(l.number, THexFault::Indented,
                    QStringLiteral("record does not begin the line; it would be skipped and its data never sent"));
            return;
        }
        ++m_result.records;
        // The extra one is the CR the feeder appends to each frame. Records after the end or with
        // faults count too, since the feeder sends any line that begins with ":" and fits.
        m_result.frameBytes += std::uint64_t(len) + 1;
        if (m_seenEnd) {
            add(l.number, THexFault::AfterEnd,
                QStringLiteral("record after the end-of-file record of line %1").arg(m_endLine));
            return;
        }
        record(l.number, l.text, len);
    }

    // Call once, after the last line. The flush comes before the count so that data the packer
    // still holds is in the repacked totals.
    void finish()
    {
        if (m_packer) {
            m_packer->flush();
            count();
        }
        if (!m_seenEnd)
            add(m_result.lines > 0 ? m_result.lines : 1, THexFault::NoEnd,
                QStringLiteral("the file ends without an end-of-file record (:00000001FF)"));
    }

private:
    void record(std::uint64_t number, const char *text, int len)
    {
        THexFault fault{};
        QString why;
        if (!DecodeHexRecord(text, len, m_record, fault, why)) {
            add(number, fault, why);
            return;
        }
        if (m_record.type == 0)
            m_result.dataBytes += std::uint64_t(m_record.count);
        if (m_record.type == 1) {
            m_seenEnd = true;
            m_endLine = number;
        }
        // Only records that decode and come no later than the end-of-file record reach the packer,
        // so the repacked totals fit the file only when it is clean.
        if (m_packer) {
            if (!m_packer->put(m_record, number, why))
                add(number, THexFault::Crossing, why);
            count();
        }
    }

    // Drains the pieces ready so far; called after each record and again after the flush, so each
    // piece is counted once.
    void count()
    {
        THexPiece piece;
        while (m_packer->next(piece)) {
            ++m_result.repackedFrames;
            m_result.repackedFrameBytes += std::uint64_t(THexPacker::FrameBytes(piece.count));
        }
    }

    THexCheck &m_result;
    std::size_t m_keep;
    std::optional<THexPacker> m_packer;
    THexRecord m_record;
    bool m_seenEnd = false;
    std::uint64_t m_endLine = 0;
};

} // namespace

// The checks run in an order the later ones rely on: digits, length, byte count, checksum, type.
// `record` is written only on success, `fault` and `why` only on refusal.
bool DecodeHexRecord(const char *text, int len, THexRecord &record, THexFault &fault, QString &why)
{
    const auto refuse = [&](THexFault f, const QString &message) {
        fault = f;
        why = message;
        return false;
    };
    const int digits = len - 1;
    for (int i = 1; i < len; ++i)
        if (HexValue(text[i]) < 0)
            return refuse(THexFault::NotHex,
                          QStringLiteral("%1 at column %2 is not a hex digit").arg(Shown(text[i])).arg(i + 1));
    if (digits < 10)
        return refuse(THexFault::ByteCount,
                      QStringLiteral("record too short: %1 hex digits, at least 10 needed").arg(digits));
    if (digits % 2)
        return refuse(THexFault::ByteCount, QStringLiteral("odd number of hex digits (%1)").arg(digits));
    const int n = digits / 2;
    // Five bytes are not data: count, two of offset, type and checksum. ":00000001FF" has 10
    // digits, so n is 5 and data is 0.
    const int data = n - 5;
    // Keeps the loop below inside raw, which has room for 5 + 255 bytes.
    if (data > 255)
        return refuse(THexFault::ByteCount,
                      QStringLiteral("record holds %1 data bytes; a record has at most 255").arg(data));
    unsigned char raw[5 + 255];
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) {
        raw[i] = static_cast<unsigned char>(HexValue(text[1 + 2 * i]) << 4 | HexValue(text[2 + 2 * i]));
        sum += raw[i];
    }
    if (raw[0] != data)
        return refuse(THexFault::ByteCount, QStringLiteral("byte count %1 says %2 data bytes, the record holds %3")
                                                 .arg(Hex2(raw[0]))
                                                 .arg(raw[0])
                                                 .arg(data));
    // All bytes, checksum included, must add up to 0 modulo 256: 01 + FF = 0x100 passes. For
    // ":0000000100" the sum without the checksum is 1, so FF is wanted. The outer mask turns 0x100
    // into 00 when the other bytes already add up to 0.
    if (sum & 0xFF) {
        const unsigned wanted = (0x100 - ((sum - raw[n - 1]) & 0xFF)) & 0xFF;
        return refuse(THexFault::Checksum, QStringLiteral("checksum %1 is wrong, the record's bytes need %2")
                                               .arg(Hex2(raw[n - 1]), Hex2(wanted)));
    }
    const int type = raw[3];
    if (type > HighestType)
        return refuse(THexFault::RecordType, QStringLiteral("unknown record type %1").arg(Hex2(unsigned(type))));
    if (FixedLength[type] >= 0 && data != FixedLength[type])
        return refuse(THexFault::ByteCount, QStringLiteral("an %1 record holds %2 data bytes, this one %3")
                                                .arg(QLatin1String(TypeName(type)))
                                                .arg(FixedLength[type])
                                                .arg(data));
    record.type = std::uint8_t(type);
    // The offset is stored high byte first: 12 34 gives 0x1234.
    record.offset = std::uint16_t(raw[1] << 8 | raw[2]);
    record.count = data;
    // Starts past the four header bytes and leaves the checksum out. Bytes beyond `count` keep
    // what an earlier record left there, so readers must go by `count`.
    std::memcpy(record.data, raw + 4, std::size_t(data));
    return true;
}

const char *FaultName(THexFault fault)
{
    switch (fault) {
    case THexFault::TooLong: return "too-long";
    case THexFault::NotHex: return "not-hex";
    case THexFault::ByteCount: return "byte-count";
    case THexFault::Checksum: return "checksum";
    case THexFault::RecordType: return "record-type";
    case THexFault::Indented: return "indented";
    case THexFault::AfterEnd: return "after-end";
    case THexFault::NoEnd: return "no-end";
    case THexFault::Crossing: return "crossing";
    }
    return "?";
}

namespace {

// Expects a reader already opened. The line number is stored before the line is checked, and
// finish() places a missing end-of-file record at the last one.
THexCheck CheckLines(HexLineReader &reader, std::size_t keepFaults, int repackData)
{
    THexCheck result;
    Checker checker(result, keepFaults, repackData);
    HexLineReader::Line line;
    while (reader.next(line)) {
        result.lines = line.number;
        checker.line(line);
    }
    reader.close();
    checker.finish();
    return result;
}

} // namespace

THexCheck CheckHexFile(const QString &path, std::size_t keepFaults, int repackData)
{
    HexLineReader reader;
    reader.open(path);
    return CheckLines(reader, keepFaults, repackData);
}

THexCheck CheckHexContent(std::shared_ptr<const QByteArray> content, const QString &path, std::size_t keepFaults,
                          int repackData)
{
    HexLineReader reader;
    reader.open(std::move(content), path);
    return CheckLines(reader, keepFaults, repackData);
}

} // namespace ostra
