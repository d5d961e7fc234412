#pragma once
// The one way this system writes JSON: the report's lines, the command line's events and the
// simulated device's records. Plain C++ without Qt, so that the simulated device can take it in
// as the engine does, and no room needs a writer of its own.
//
// Strings are escaped as Qt's JSON writer escapes them, which the report has always been written
// with: quote, backslash and \b \f \n \r \t by their short forms, other control characters as
// \u00xx, everything else as UTF-8; a UTF-16 surrogate without its partner as \udxxx.
// Numbers never depend on the locale.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostra {

// `text` as a JSON string, appended to out. UTF-8 in; a byte that is no part of a UTF-8
// sequence becomes U+FFFD, so that the line stays valid JSON.
void AppendJsonString(std::string &out, std::string_view utf8);
// The same for UTF-16 text (a QString's).
void AppendJsonString(std::string &out, std::u16string_view utf16);

// One JSON object, written field by field at the end of a string the caller keeps: a string
// cleared and reused costs no allocation once it has grown. Keys are names that need no escaping.
class JsonWriter {
public:
    explicit JsonWriter(std::string &out) : m_out(out) { m_out += '{'; }

    JsonWriter &text(std::string_view key, std::string_view utf8)
    {
        name(key);
        AppendJsonString(m_out, utf8);
        return *this;
    }
    JsonWriter &text(std::string_view key, std::u16string_view utf16)
    {
        name(key);
        AppendJsonString(m_out, utf16);
        return *this;
    }
    JsonWriter &text(std::string_view key, const char *utf8) { return text(key, std::string_view(utf8)); }
    // Any string that holds UTF-16 (Qt's), without taking in its header.
    template <class S>
        requires requires(const S &s) {
            s.utf16();
            s.size();
        }
    JsonWriter &text(std::string_view key, const S &s)
    {
        return text(key, std::u16string_view(reinterpret_cast<const char16_t *>(s.utf16()), std::size_t(s.size())));
    }
    // The text, or null when it is empty.
    template <class S>
    JsonWriter &textOrNull(std::string_view key, const S &s)
    {
        return s.size() == 0 ? null(key) : text(key, s);
    }
    JsonWriter &null(std::string_view key)
    {
        name(key);
        m_out += "null";
        return *this;
    }
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    JsonWriter &number(std::string_view key, T value)
    {
        name(key);
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, value);
        m_out.append(digits, r.ptr);
        return *this;
    }
    // With this many digits after the point; null for a value that is no number.
    JsonWriter &fixed(std::string_view key, double value, int decimals);
    JsonWriter &boolean(std::string_view key, bool value)
    {
        name(key);
        m_out += value ? "true" : "false";
        return *this;
    }
    // Closes the object; a line ends with a newline.
    void end(bool newline = true)
    {
        m_out += '}';
        if (newline)
            m_out += '\n';
    }

private:
    void name(std::string_view key)
    {
        if (m_fields++)
            m_out += ',';
        m_out += '"';
        m_out += key;
        m_out += "\":";
    }

    std::string &m_out;
    int m_fields = 0;
};

} // namespace ostra
