/*
 * Keeps the bytes the device stored in sparse pages keyed by the upper 16 address bits, and turns
 * them into a CRC, a flat byte vector or a file. Storing a byte also sets its presence bit, and
 * those bits give the lowest and highest address. That range bounds the chunk walk behind the CRC,
 * the flat copy and the binary file, while Intel HEX output walks only the runs of present bytes.
 */
#include "Image.h"

#include "Checksums.h"

#include <cerrno>
#include <cstdio>

namespace devsim {

namespace {

// The checksum is the two's complement of the sum of the bytes before it, so a whole record adds
// up to 0 modulo 256. The end record sums to 1 and so closes with FF: ":00000001FF".
std::string hexRecord(std::uint8_t type, std::uint16_t offset, const std::uint8_t *data, std::size_t n)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s = ":";
    std::uint8_t sum = 0;
    auto put = [&](std::uint8_t b) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
        sum = std::uint8_t(sum + b);
    };
    put(std::uint8_t(n));
    put(std::uint8_t(offset >> 8));
    put(std::uint8_t(offset));
    put(type);
    for (std::size_t i = 0; i < n; ++i)
        put(data[i]);
    put(std::uint8_t(-sum));
    s += '\n';
    return s;
}

} // namespace

void Image::clear()
{
    pages_.clear();
    count_ = 0;
}

void Image::put(std::uint32_t addr, std::uint8_t v)
{
    auto &slot = pages_[addr >> kPageBits];
    if (!slot)
        slot = std::make_unique<Page>();
    const std::uint32_t off = addr & (kPageSize - 1);
    // Address 0x12345 is page 1, offset 0x2345 (9029), so its presence bit is bit 5 of word 141.
    std::uint64_t &word = slot->present[off >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (off & 63);
    // A repeated write replaces the data but is not counted again, so count_ stays the number of
    // distinct addresses.
    if (!(word & bit)) {
        word |= bit;
        ++count_;
    }
    slot->data[off] = v;
}

// The map is ordered, so the first page holds the lowest address. An empty image also gives 0, so
// count() must tell it from one that starts at 0.
std::uint32_t Image::lowest() const
{
    if (pages_.empty())
        return 0;
    const auto &[index, page] = *pages_.begin();
    for (std::size_t w = 0; w < page->present.size(); ++w)
        if (page->present[w])
            return (index << kPageBits) + std::uint32_t(w * 64 + std::countr_zero(page->present[w]));
    return index << kPageBits;
}

std::uint32_t Image::highest() const
{
    if (pages_.empty())
        return 0;
    const auto &[index, page] = *pages_.rbegin();
    // With only bits 3 and 10 set in word 2 of page 0, this gives 128 + 63 - 53 = 138.
    for (std::size_t w = page->present.size(); w-- > 0;)
        if (page->present[w])
            return (index << kPageBits) + std::uint32_t(w * 64 + 63 - std::countl_zero(page->present[w]));
    return index << kPageBits;
}

std::uint32_t Image::crc32() const
{
    ostra::Crc32 crc;
    forEachChunk([&](const std::uint8_t *p, std::size_t n) { crc.add(p, n); });
    return crc.value();
}

std::vector<std::uint8_t> Image::bytes() const
{
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(span()));
    forEachChunk([&](const std::uint8_t *p, std::size_t n) { out.insert(out.end(), p, p + n); });
    return out;
}

bool WriteImageFile(const Image &image, const std::string &path, bool hex)
{
    const std::string tmp = path + ".part";
    std::FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    if (hex) {
        // HEX readers start with upper address 0, so data below 64 KiB needs no type 4 record. The
        // first run at 0x12340 is preceded by ":020000040001F9".
        std::uint32_t upper = 0;
        std::string text;
        image.forEachRun([&](std::uint32_t addr, const std::uint8_t *p, std::size_t n) {
            if (addr >> 16 != upper) {
                upper = addr >> 16;
                const std::uint8_t ext[2] = {std::uint8_t(upper >> 8), std::uint8_t(upper)};
                text += hexRecord(4, 0, ext, 2);
            }
            text += hexRecord(0, std::uint16_t(addr), p, n);
            if (text.size() > (1u << 16)) {
                std::fwrite(text.data(), 1, text.size(), f);
                text.clear();
            }
        });
        text += hexRecord(1, 0, nullptr, 0);
        std::fwrite(text.data(), 1, text.size(), f);
    } else {
        image.forEachChunk([&](const std::uint8_t *p, std::size_t n) { std::fwrite(p, 1, n, f); });
    }
    // The error flag stays set after a failed fwrite, so this one check covers the unchecked
    // writes above.
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    const int closed = std::fclose(f);
    if (closed != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // remove() may change errno, which the caller reads for the reason.
        const int e = errno;
        std::remove(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

} // namespace devsim
