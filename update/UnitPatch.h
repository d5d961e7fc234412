#pragma once
// A unit's ID written into the image it is sent, and checksums of that image fixed up after it: the
// rules as an operator gives them (--patch AT,FORMAT and --crc ALG,FROM-TO,AT[,le|be]), whether
// they can be applied together, and the bytes one unit's ID becomes. The bootloader has no command
// to write memory, so these bytes can only travel inside the records (see PatchedImage.h).

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace ostra {

enum class TIdFormat {
    Le16, Le32, Le64, Be16, Be32, Be64,  // a binary integer
    Dec, Hex,                             // N ASCII digits, zero-padded (hex in capitals)
    Text,                                 // the ID's UTF-8 bytes, NUL-padded to N
    Mac,                                  // 6 bytes, big-endian
};

struct TPatchRule {
    std::uint32_t at = 0;
    TIdFormat format = TIdFormat::Le32;
    int size = 4;    // bytes written; N for dec, hex and text
    QString given;   // the option's value as given, for messages
};

enum class TCrcKind {
    Crc32,  // IEEE 802.3, as zlib computes it
    Crc16,  // CCITT, polynomial 0x1021, initial 0xFFFF
};

struct TCrcRule {
    TCrcKind kind = TCrcKind::Crc32;
    std::uint32_t from = 0, to = 0;  // the range checked, both included
    std::uint32_t at = 0;            // where the checksum goes
    bool bigEndian = false;
    QString given;
    int size() const { return kind == TCrcKind::Crc32 ? 4 : 2; }
};

// Several of each may be given. Checksums are computed in the order given, each over the image with
// the IDs and the checksums before it written: a later checksum may cover an earlier one's bytes.
struct TPatchRules {
    QList<TPatchRule> patches;
    QList<TCrcRule> crcs;
    bool isEmpty() const { return patches.isEmpty() && crcs.isEmpty(); }
};

// "0x1F00,le32", "7936,dec:8", "0x100,text:16", "0x200,mac". False with why (naming the value and
// what is wrong) when the value is none; the command line makes that a usage error.
bool ParsePatchRule(const QString &value, TPatchRule &rule, QString &why);
// "crc32,0x0000-0x7FFB,0x7FFC", "crc16,0-0xFF,0x100,be".
bool ParseCrcRule(const QString &value, TCrcRule &rule, QString &why);
// Empty when the rules can be applied together, else why not: two rules writing one byte, a
// checksum inside its own range, or one covering the bytes of a checksum computed after it.
QString CheckPatchRules(const TPatchRules &rules);

// A unit's identity as its source gives it: text (a list's value, a scanned code) or a number (a
// counter, whose text is then its decimal form).
struct TUnitId {
    QString text;
    std::optional<std::uint64_t> number;
};

// The bytes `rule` writes for `id` (rule.size of them), or false with why the ID does not fit.
// A numeric format takes the number, or text that is a decimal number or 0x-hex.
bool EncodeUnitId(const TPatchRule &rule, const TUnitId &id, QByteArray &bytes, QString &why);

// "0x1F00", "0x08001F00": four hex digits in capitals, eight above 0xFFFF; how the patch text and
// messages write an address.
QString AddressText(std::uint64_t address);

} // namespace ostra
