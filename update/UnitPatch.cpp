/*
 * Turns the texts of --patch and --crc into rules, checks the rules against one another and
 * encodes a unit's ID into the bytes a rule writes. Each parser fills a local rule and hands it
 * over once every field has passed, so a refused text leaves the caller's rule alone and puts the
 * reason in why. CheckPatchRules needs the whole set, because it looks for clashes between rules
 * and for checksums given in the wrong order. EncodeUnitId then runs for each rule and unit,
 * relying on the size the parser stored: the byte width of a fixed format, or N.
 */
#include "UnitPatch.h"

#include <QStringList>

#include <algorithm>

namespace ostra {

namespace {

constexpr int MaxWidth = 255;  // digits or bytes of dec:N, hex:N and text:N
// One past the highest address, so it needs 64 bits; a range may end exactly here.
constexpr std::uint64_t AddressEnd = std::uint64_t(1) << 32;
constexpr std::uint64_t MacLimit = std::uint64_t(1) << 48;

const QString FormatList = QStringLiteral("le16, le32, le64, be16, be32, be64, dec:N, hex:N, text:N or mac");

// TooBig is kept apart from NotNumber so that an ID with too many digits gets its own message.
enum class Number { Ok, NotNumber, TooBig };

int DigitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int v = -1;
    if (u >= '0' && u <= '9')
        v = u - '0';
    else if (u >= 'a' && u <= 'f')
        v = u - 'a' + 10;
    else if (u >= 'A' && u <= 'F')
        v = u - 'A' + 10;
    // Also turns down letters in decimal: 'a' gives 10, which is not below base 10, so the result
    // is -1.
    return v < base ? v : -1;
}

// Decimal digits, or 0x and hex digits: nothing else, no sign, no blanks.
Number ParseNumber(QStringView s, std::uint64_t &value)
{
    int base = 10;
    // The size test leaves a bare "0x" to the decimal path, where the x makes it NotNumber.
    if (s.size() > 2 && s[0] == QLatin1Char('0') && (s[1] == QLatin1Char('x') || s[1] == QLatin1Char('X'))) {
        base = 16;
        s = s.mid(2);
    }
    if (s.isEmpty())
        return Number::NotNumber;
    std::uint64_t v = 0;
    bool tooBig = false;
    for (const QChar c : s) {
        const int d = DigitValue(c, base);
        if (d < 0)
            return Number::NotNumber;
        // Tests v * base + d against the limit without overflowing. For 18446744073709551615 the
        // last step compares 1844674407370955161 with itself and passes; a final 6 lowers the
        // bound by one and sets tooBig. The loop still runs on, since a later character that is no
        // digit makes the text NotNumber instead.
        if (v > (UINT64_MAX - std::uint64_t(d)) / std::uint64_t(base))
            tooBig = true;
        v = v * std::uint64_t(base) + std::uint64_t(d);
    }
    if (tooBig)
        return Number::TooBig;
    value = v;
    return Number::Ok;
}

bool ParseAddress(QStringView s, std::uint32_t &address)
{
    std::uint64_t v = 0;
    if (ParseNumber(s, v) != Number::Ok || v >= AddressEnd)
        return false;
    address = std::uint32_t(v);
    return true;
}

QString Range(std::uint64_t lo, std::uint64_t end)
{
    // Turns the exclusive end into the last address included: 0x7FFC to 0x8000 reads
    // 0x7FFC-0x7FFF, and a single byte reads as one address.
    return end - lo == 1 ? AddressText(lo) : AddressText(lo) + QLatin1Char('-') + AddressText(end - 1);
}

QString NotAddress(const QString &option, const QString &value, QStringView field)
{
    return QStringLiteral("%1 %2: \"%3\" is no address; give it in hex (0x1F00) or decimal, at most 0xFFFFFFFF")
        .arg(option, value, field.toString());
}

// The bytes a rule writes, as a range of addresses, and what wrote them.
struct Writer {
    // Half-open and in 64 bits, so a rule that writes the last address still has an end above its
    // start.
    std::uint64_t lo, end;
    QString name;
};

QString IdShown(const TUnitId &id)
{
    // Quotes mark an ID given as text, and text is shown in preference to a number.
    if (!id.text.isEmpty())
        return QLatin1Char('"') + id.text + QLatin1Char('"');
    return id.number ? QString::number(*id.number) : QStringLiteral("\"\"");
}

QString RuleName(const TPatchRule &rule) { return QStringLiteral("--patch ") + rule.given; }

} // namespace

QString AddressText(std::uint64_t address)
{
    // Four digits below 64 KiB, eight above: the two widths addresses are read in.
    return QLatin1String("0x")
        + QString::number(address, 16).toUpper().rightJustified(address > 0xFFFF ? 8 : 4, QLatin1Char('0'));
}

bool ParsePatchRule(const QString &value, TPatchRule &rule, QString &why)
{
    const QString option = QStringLiteral("--patch");
    const QStringList fields = value.split(QLatin1Char(','));
    if (fields.size() != 2) {
        why = QStringLiteral("--patch wants AT,FORMAT (for example 0x1F00,le32), not \"%1\"").arg(value);
        return false;
    }
    TPatchRule r;
    r.given = value;
    const QString at = fields[0].trimmed();
    if (!ParseAddress(at, r.at)) {
        why = NotAddress(option, value, at);
        return false;
    }
    const QString format = fields[1].trimmed().toLower();
    static const struct {
        const char *name;
        TIdFormat format;
        int size;
    } Fixed[] = {{"le16", TIdFormat::Le16, 2}, {"le32", TIdFormat::Le32, 4}, {"le64", TIdFormat::Le64, 8},
                 {"be16", TIdFormat::Be16, 2}, {"be32", TIdFormat::Be32, 4}, {"be64", TIdFormat::Be64, 8},
                 {"mac", TIdFormat::Mac, 6}};
    bool known = false;
    for (const auto &f : Fixed) {
        if (format == QLatin1String(f.name)) {
            r.format = f.format;
            r.size = f.size;
            known = true;
        }
    }
    if (!known) {
        // Reached for the formats with a width. Splitting at the first colon leaves anything after
        // it to the number check, so "dec:8:1" fails there.
        const qsizetype colon = format.indexOf(QLatin1Char(':'));
        const QString name = format.left(colon);
        if (colon < 0 || (name != QLatin1String("dec") && name != QLatin1String("hex") && name != QLatin1String("text"))) {
            why = QStringLiteral("--patch %1: \"%2\" is no format; the formats are %3")
                      .arg(value, fields[1].trimmed(), FormatList);
            return false;
        }
        r.format = name == QLatin1String("dec") ? TIdFormat::Dec
            : name == QLatin1String("hex")      ? TIdFormat::Hex
                                                : TIdFormat::Text;
        const QString n = format.mid(colon + 1);
        std::uint64_t width = 0;
        // ParseNumber would accept hex, but a width must be decimal. One prefix test is enough
        // because format is already in lower case.
        if (n.startsWith(QLatin1String("0x")) || ParseNumber(n, width) != Number::Ok || width < 1 || width > MaxWidth) {
            why = QStringLiteral("--patch %1: %2:N wants N, the %3 to write, from 1 to %4, not \"%5\"")
                      .arg(value, name, r.format == TIdFormat::Text ? QStringLiteral("bytes") : QStringLiteral("digits"))
                      .arg(MaxWidth)
                      .arg(n);
            return false;
        }
        r.size = int(width);
    }
    // An end equal to AddressEnd is allowed: le32 fits at 0xFFFFFFFC, while at 0xFFFFFFFD it would
    // need a byte at 0x100000000.
    if (std::uint64_t(r.at) + std::uint64_t(r.size) > AddressEnd) {
        why = QStringLiteral("--patch %1: its %2 bytes would run past the highest address, 0xFFFFFFFF").arg(value).arg(r.size);
        return false;
    }
    rule = r;
    return true;
}

bool ParseCrcRule(const QString &value, TCrcRule &rule, QString &why)
{
    const QString option = QStringLiteral("--crc");
    const QStringList fields = value.split(QLatin1Char(','));
    if (fields.size() != 3 && fields.size() != 4) {
        why = QStringLiteral("--crc wants ALG,FROM-TO,AT[,le|be] (for example crc32,0x0000-0x7FFB,0x7FFC), not \"%1\"")
                  .arg(value);
        return false;
    }
    TCrcRule r;
    r.given = value;
    const QString alg = fields[0].trimmed().toLower();
    if (alg == QLatin1String("crc32"))
        r.kind = TCrcKind::Crc32;
    else if (alg == QLatin1String("crc16"))
        r.kind = TCrcKind::Crc16;
    else {
        why = QStringLiteral("--crc %1: \"%2\" is no checksum; crc32 or crc16").arg(value, fields[0].trimmed());
        return false;
    }
    // Addresses carry no sign, so a dash can only part the two ends; a negative number yields a
    // third piece and is refused.
    const QStringList range = fields[1].split(QLatin1Char('-'));
    if (range.size() != 2) {
        why = QStringLiteral("--crc %1: \"%2\" is no range; FROM-TO, both included, for example 0x0000-0x7FFB")
                  .arg(value, fields[1].trimmed());
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        const QString field = range[i].trimmed();
        if (!ParseAddress(field, i == 0 ? r.from : r.to)) {
            why = NotAddress(option, value, field);
            return false;
        }
    }
    // Equal ends pass and mean a range of one byte, since TO is included.
    if (r.from > r.to) {
        why = QStringLiteral("--crc %1: the range starts above its end").arg(value);
        return false;
    }
    const QString at = fields[2].trimmed();
    if (!ParseAddress(at, r.at)) {
        why = NotAddress(option, value, at);
        return false;
    }
    if (std::uint64_t(r.at) + std::uint64_t(r.size()) > AddressEnd) {
        why = QStringLiteral("--crc %1: its %2 bytes would run past the highest address, 0xFFFFFFFF").arg(value).arg(r.size());
        return false;
    }
    // The byte order is optional; with three fields the rule keeps the order it was created with.
    if (fields.size() == 4) {
        const QString order = fields[3].trimmed().toLower();
        if (order != QLatin1String("le") && order != QLatin1String("be")) {
            why = QStringLiteral("--crc %1: \"%2\" is no byte order; le (the default) or be").arg(value, fields[3].trimmed());
            return false;
        }
        r.bigEndian = order == QLatin1String("be");
    }
    rule = r;
    return true;
}

QString CheckPatchRules(const TPatchRules &rules)
{
    QList<Writer> writers;
    for (const TPatchRule &p : rules.patches)
        writers.append({p.at, std::uint64_t(p.at) + std::uint64_t(p.size), RuleName(p)});
    for (const TCrcRule &c : rules.crcs)
        writers.append({c.at, std::uint64_t(c.at) + std::uint64_t(c.size()), QStringLiteral("--crc ") + c.given});
    for (qsizetype i = 0; i < writers.size(); ++i) {
        for (qsizetype j = i + 1; j < writers.size(); ++j) {
            // The overlap runs from the higher start to the lower end, and rules that merely touch
            // have none. A le32 at 0x1F00 and a le16 at 0x1F02 give 0x1F02 to 0x1F04, reported as
            // 0x1F02-0x1F03.
            const std::uint64_t lo = std::max(writers[i].lo, writers[j].lo);
            const std::uint64_t end = std::min(writers[i].end, writers[j].end);
            if (lo < end)
                return QStringLiteral("%1 and %2 both write %3; each byte can have one writer only")
                    .arg(writers[i].name, writers[j].name, Range(lo, end));
        }
    }
    for (qsizetype i = 0; i < rules.crcs.size(); ++i) {
        const TCrcRule &c = rules.crcs[i];
        const std::uint64_t end = std::uint64_t(c.at) + std::uint64_t(c.size());
        // A checksum stored in its own range would change the bytes it was computed from. As TO is
        // included, a range up to 0x7FFB allows AT 0x7FFC, but one up to 0x7FFC does not.
        if (c.at <= c.to && end > c.from)
            return QStringLiteral("--crc %1 writes its checksum inside the range it checks; put it outside %2")
                .arg(c.given, Range(c.from, std::uint64_t(c.to) + 1));
        // An earlier checksum is known when a later one is computed, not the other way round.
        for (qsizetype j = i + 1; j < rules.crcs.size(); ++j) {
            const TCrcRule &later = rules.crcs[j];
            // Looks at later rules only; a range holding an earlier checksum is fine, as its bytes
            // are already among the writes by then.
            if (later.at <= c.to && std::uint64_t(later.at) + std::uint64_t(later.size()) > c.from)
                return QStringLiteral("--crc %1 checks the bytes of --crc %2, which is computed after it; give "
                                      "--crc %2 first")
                    .arg(c.given, later.given);
        }
    }
    return {};
}

bool EncodeUnitId(const TPatchRule &rule, const TUnitId &id, QByteArray &bytes, QString &why)
{
    // Tests whether a number is present, not its value, so an ID of 0 counts as an ID.
    if (id.text.isEmpty() && !id.number) {
        why = QStringLiteral("the unit has no ID to write at %1").arg(RuleName(rule));
        return false;
    }
    // Text wins over the number here, for text:N. The numeric formats below do the reverse and use
    // the number whenever there is one.
    const QString text = id.text.isEmpty() ? QString::number(*id.number) : id.text;
    if (rule.format == TIdFormat::Text) {
        const QByteArray utf8 = text.toUtf8();
        // The limit is in UTF-8 bytes, not characters, so an accented letter can take two of them.
        if (utf8.size() > rule.size) {
            why = QStringLiteral("the ID %1 is %2 bytes long; %3 holds %4")
                      .arg(IdShown(id))
                      .arg(utf8.size())
                      .arg(RuleName(rule))
                      .arg(rule.size);
            return false;
        }
        // Shorter IDs are filled up with zero bytes; one that fits exactly has no zero after it.
        bytes = utf8 + QByteArray(rule.size - utf8.size(), '\0');
        return true;
    }

    if (rule.format == TIdFormat::Mac && !id.number) {
        // aa:bb:cc:dd:ee:ff as it is printed on a label.
        const QStringList parts = text.split(QLatin1Char(':'));
        if (parts.size() == 6) {
            QByteArray mac;
            for (const QString &part : parts) {
                // A bad part leaves the loop with fewer than six bytes, so the size test below
                // fails and the text is tried as a plain number, which words the error.
                if (part.size() != 2 || DigitValue(part[0], 16) < 0 || DigitValue(part[1], 16) < 0)
                    break;
                mac.append(char(DigitValue(part[0], 16) << 4 | DigitValue(part[1], 16)));
            }
            if (mac.size() == 6) {
                bytes = mac;
                return true;
            }
        }
    }

    std::uint64_t value = 0;
    if (id.number) {
        value = *id.number;
    } else {
        const Number parsed = ParseNumber(text, value);
        if (parsed == Number::NotNumber) {
            why = QStringLiteral("the ID %1 is no number (decimal or 0x-hex)%2, which %3 wants")
                      .arg(IdShown(id),
                           rule.format == TIdFormat::Mac ? QStringLiteral(" nor aa:bb:cc:dd:ee:ff") : QString(),
                           RuleName(rule));
            return false;
        }
        if (parsed == Number::TooBig) {
            why = QStringLiteral("the ID %1 is larger than 64 bits; %2 cannot hold it").arg(IdShown(id), RuleName(rule));
            return false;
        }
    }

    // Returns false itself, so a case can set the message and leave in one statement.
    const auto tooLarge = [&](const QString &limit) {
        why = QStringLiteral("the ID %1 does not fit %2 (%3)").arg(IdShown(id), RuleName(rule), limit);
        return false;
    };
    switch (rule.format) {
    case TIdFormat::Dec:
    case TIdFormat::Hex: {
        // These are ASCII digits, padded on the left with '0': 42 becomes "00000042" for dec:8 and
        // "002A" for hex:4.
        const QByteArray digits = QByteArray::number(value, rule.format == TIdFormat::Dec ? 10 : 16).toUpper();
        if (digits.size() > rule.size)
            return tooLarge(QStringLiteral("%1 digits, %2 at most").arg(digits.size()).arg(rule.size));
        bytes = QByteArray(rule.size - digits.size(), '0') + digits;
        return true;
    }
    case TIdFormat::Mac:
        if (value >= MacLimit)
            return tooLarge(QStringLiteral("48 bits, at most 0xFFFFFFFFFFFF"));
        break;
    default:
        // The size test must come first, because shifting a 64-bit value by 64 is undefined; eight
        // bytes hold any value anyway. For le16 the largest that passes is 65535.
        if (rule.size < 8 && value >> (8 * rule.size) != 0)
            return tooLarge(QStringLiteral("%1 bits, at most %2")
                                .arg(8 * rule.size)
                                .arg((std::uint64_t(1) << (8 * rule.size)) - 1));
        break;
    }
    // Mac counts as big-endian so that a numeric ID gives the same bytes as its colon form,
    // highest byte first.
    const bool bigEndian = rule.format == TIdFormat::Be16 || rule.format == TIdFormat::Be32
        || rule.format == TIdFormat::Be64 || rule.format == TIdFormat::Mac;
    bytes = QByteArray(rule.size, '\0');
    for (int i = 0; i < rule.size; ++i) {
        const auto b = char((value >> (8 * i)) & 0xFF);
        // i counts from the lowest byte, so big-endian fills from the back: 258 (0x0102) is stored
        // as 02 01 for le16 and 01 02 for be16.
        bytes[bigEndian ? rule.size - 1 - i : i] = b;
    }
    return true;
}

} // namespace ostra
