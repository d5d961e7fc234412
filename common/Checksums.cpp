#include "Checksums.h"

#include <array>

namespace ostra {

namespace {

// A table a byte: an image of megabytes is checked once a unit, and bit by bit it cost a
// noticeable part of a fast unit.
constexpr std::array<std::uint32_t, 256> Crc32Table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

constexpr std::array<std::uint16_t, 256> Crc16Table = [] {
    std::array<std::uint16_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint16_t c = std::uint16_t(i << 8);
        for (int k = 0; k < 8; ++k)
            c = (c & 0x8000) ? std::uint16_t((c << 1) ^ 0x1021) : std::uint16_t(c << 1);
        t[i] = c;
    }
    return t;
}();

} // namespace

void Crc32::add(const void *data, std::size_t size)
{
    const auto *p = static_cast<const unsigned char *>(data);
    std::uint32_t c = m_state;
    for (std::size_t i = 0; i < size; ++i)
        c = Crc32Table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    m_state = c;
}

void Crc16Ccitt::add(const void *data, std::size_t size)
{
    const auto *p = static_cast<const unsigned char *>(data);
    std::uint16_t c = m_state;
    for (std::size_t i = 0; i < size; ++i)
        c = std::uint16_t((c << 8) ^ Crc16Table[((c >> 8) ^ p[i]) & 0xFF]);
    m_state = c;
}

} // namespace ostra
