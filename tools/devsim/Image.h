#pragma once
// The device's memory as the records wrote it, and the image files made from it.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

// Sparse memory: 64 KiB pages with a presence bitmap, so 16 MiB costs 256 pages, not 16M nodes.
class Image {
public:
    static constexpr unsigned kPageBits = 16;
    static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;

    void clear();
    void put(std::uint32_t addr, std::uint8_t v);
    std::uint64_t count() const { return count_; }
    std::uint32_t lowest() const;
    std::uint32_t highest() const;
    std::uint64_t span() const { return count_ ? std::uint64_t(highest()) - lowest() + 1 : 0; }
    // CRC-32 of the bytes from the lowest to the highest address, gaps 0xFF.
    std::uint32_t crc32() const;
    std::vector<std::uint8_t> bytes() const;

    // The bytes from the lowest to the highest address, gaps as 0xFF, in chunks: f(data, length).
    template <class F>
    void forEachChunk(F &&f) const
    {
        if (!count_)
            return;
        static const std::vector<std::uint8_t> blank(kPageSize, 0xFF);
        const std::uint64_t hi = highest();
        std::uint64_t at = lowest();
        for (const auto &[index, page] : pages_) {
            const std::uint64_t pageBase = std::uint64_t(index) << kPageBits;
            for (; at < pageBase; at += std::min<std::uint64_t>(pageBase - at, kPageSize))
                f(blank.data(), std::size_t(std::min<std::uint64_t>(pageBase - at, kPageSize)));
            const std::uint64_t end = std::min<std::uint64_t>(hi + 1, pageBase + kPageSize);
            f(page->data.data() + (at - pageBase), std::size_t(end - at));
            at = end;
        }
    }

    // Runs of present bytes, none crossing a 16-byte line: f(address, data, length).
    template <class F>
    void forEachRun(F &&f) const
    {
        for (const auto &[index, page] : pages_) {
            for (std::size_t w = 0; w < page->present.size(); ++w) {
                for (unsigned line = 0; line < 4; ++line) {
                    const unsigned bits = unsigned(page->present[w] >> (line * 16)) & 0xFFFF;
                    if (!bits)
                        continue;
                    const std::size_t first = w * 64 + line * 16;
                    for (unsigned i = 0; i < 16;) {
                        if (!(bits >> i & 1)) {
                            ++i;
                            continue;
                        }
                        unsigned j = i;
                        while (j < 16 && (bits >> j & 1))
                            ++j;
                        f((index << kPageBits) + std::uint32_t(first + i), page->data.data() + first + i,
                          std::size_t(j - i));
                        i = j;
                    }
                }
            }
        }
    }

private:
    struct Page {
        Page() { data.fill(0xFF); }
        std::array<std::uint8_t, kPageSize> data;
        std::array<std::uint64_t, kPageSize / 64> present{};
    };
    std::map<std::uint32_t, std::unique_ptr<Page>> pages_;
    std::uint64_t count_ = 0;
};

// Writes the image to `path` through a temporary name, so a watcher never reads half a file: as
// binary from the lowest address, or as Intel HEX. False (errno set) when it cannot.
bool WriteImageFile(const Image &image, const std::string &path, bool hex);

} // namespace devsim
