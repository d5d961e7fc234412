/*
 * Walks the bytes once and escapes quotes, backslashes and control characters.
 */
#include "JsonText.h"

#include <cstdio>

namespace ostra {

std::string JsonQuoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        // If char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

} // namespace ostra
