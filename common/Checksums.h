#pragma once
// The checksums firmware images carry, computed as the tools that check them do: CRC-32 as zlib
// (IEEE 802.3: reflected, polynomial 0xEDB88320, initial and final XOR 0xFFFFFFFF), and CRC-16
// CCITT as many bootloaders check their image (polynomial 0x1021, not reflected, initial 0xFFFF,
// no final XOR). Both can be fed piece by piece. Plain C++, for the engine, the simulated device,
// the tests and the benchmarks alike.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostra {

class Crc32 {
public:
    void add(const void *data, std::size_t size);
    void add(std::string_view bytes) { add(bytes.data(), bytes.size()); }
    // Of everything added so far; adding may go on.
    std::uint32_t value() const { return m_state ^ 0xFFFFFFFFu; }
    static std::uint32_t of(const void *data, std::size_t size)
    {
        Crc32 c;
        c.add(data, size);
        return c.value();
    }

private:
    std::uint32_t m_state = 0xFFFFFFFFu;
};

class Crc16Ccitt {
public:
    void add(const void *data, std::size_t size);
    void add(std::string_view bytes) { add(bytes.data(), bytes.size()); }
    std::uint16_t value() const { return m_state; }
    static std::uint16_t of(const void *data, std::size_t size)
    {
        Crc16Ccitt c;
        c.add(data, size);
        return c.value();
    }

private:
    std::uint16_t m_state = 0xFFFF;
};

} // namespace ostra
