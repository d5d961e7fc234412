#include "JsonWriter.h"

#include <cmath>

namespace ostra {

namespace {

constexpr char Hex[] = "0123456789abcdef";

void Escaped(std::string &out, char32_t unit)
{
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += Hex[(unit >> shift) & 0xF];
}

// An ASCII character as JSON writes it; false when it needs no escape.
bool EscapeAscii(std::string &out, unsigned c)
{
    if (c >= 0x20 && c != '"' && c != '\\')
        return false;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: Escaped(out, c); break;
    }
    return true;
}

void PutUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at s (shortest form, no surrogates, at most
// U+10FFFF), or 0.
std::size_t Utf8Length(std::string_view s)
{
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned c = b(0);
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))
            return 0;  // overlong, or a surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))
            return 0;  // overlong, or beyond U+10FFFF
        return 4;
    }
    return 0;
}

} // namespace

void AppendJsonString(std::string &out, std::string_view utf8)
{
    out += '"';
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            if (!EscapeAscii(out, c))
                out += char(c);
            ++i;
            continue;
        }
        const std::size_t n = Utf8Length(utf8.substr(i));
        if (n == 0) {
            PutUtf8(out, 0xFFFD);
            ++i;
            continue;
        }
        out.append(utf8.data() + i, n);
        i += n;
    }
    out += '"';
}

void AppendJsonString(std::string &out, std::u16string_view utf16)
{
    out += '"';
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t u = utf16[i];
        if (u < 0x80) {
            if (!EscapeAscii(out, u))
                out += char(u);
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00
                   && utf16[i + 1] <= 0xDFFF) {
            PutUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            Escaped(out, u);  // half a pair: no character to write in UTF-8
        } else {
            PutUtf8(out, u);
        }
    }
    out += '"';
}

JsonWriter &JsonWriter::fixed(std::string_view key, double value, int decimals)
{
    name(key);
    if (!std::isfinite(value)) {
        m_out += "null";
        return *this;
    }
    char digits[352];
    // A value halfway between two results (1.0625 to three places) goes away from zero, as the
    // report has always had it; to_chars alone would go to the even one. Halfway are exactly the
    // odd multiples of 2^-(decimals + 1), and their one more place is exact.
    const double scaled = std::ldexp(value, decimals + 1);
    const bool halfway = std::floor(scaled) == scaled && std::fmod(scaled, 2.0) != 0;
    auto r = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed,
                           halfway ? decimals + 1 : decimals);
    if (!halfway) {
        m_out.append(digits, r.ptr);
        return *this;
    }
    std::string up(digits, r.ptr - 1);  // the 5 goes
    if (!up.empty() && up.back() == '.')
        up.pop_back();
    std::size_t i = up.size();
    bool carry = true;
    while (carry && i > 0) {
        char &c = up[--i];
        if (c == '.' || c == '-')
            continue;
        carry = c == '9';
        c = carry ? '0' : char(c + 1);
    }
    if (carry)
        up.insert(up[0] == '-' ? 1 : 0, 1, '1');
    m_out += up;
    return *this;
}

} // namespace ostra
