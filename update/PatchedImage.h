#pragma once
// The file's image, decoded once a run from the file's content as the device builds it, and what the
// rules (UnitPatch.h) make of it for each unit: the bytes written (the IDs, then the checksums over
// the image with the IDs in it), the unit record's `patch` text and the SHA-256 of the image the
// device ends with. The bytes travel in the records that cover them; bytes no record covers go in
// records of their own before the end record, which the plan lays out once for every unit.

#include "HexCheck.h"
#include "UnitPatch.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostra {

// Where the device puts a data record's bytes, as the extended address records before it say:
// segmented (02), an offset wraps within its 64 KiB; linear (04, or none), it runs on, modulo 4 GiB.
struct TAddressState {
    std::uint32_t base = 0;
    bool segmented = false;

    // A record of type 02 or 04 (with its two data bytes) moves the base; others leave it.
    void follow(std::uint8_t type, std::uint8_t high, std::uint8_t low)
    {
        if (type == 2 || type == 4) {
            segmented = type == 2;
            base = std::uint32_t(high << 8 | low) << (type == 2 ? 4 : 16);
        }
    }
    // The addresses of `count` bytes at `offset`: one span, or two where they wrap. Returns how many.
    int spans(std::uint16_t offset, int count, std::uint64_t lo[2], std::uint64_t end[2]) const
    {
        constexpr std::uint64_t Top = std::uint64_t(1) << 32;
        const std::uint64_t first = segmented ? std::min<std::uint64_t>(std::uint64_t(count), 0x10000u - offset)
                                              : std::min<std::uint64_t>(std::uint64_t(count), Top - base - offset);
        lo[0] = std::uint64_t(base) + offset;
        end[0] = lo[0] + first;
        if (first == std::uint64_t(count))
            return 1;
        lo[1] = segmented ? base : 0;
        end[1] = lo[1] + (std::uint64_t(count) - first);
        return 2;
    }
};

struct TImageWrite {
    std::uint32_t at = 0;
    QByteArray bytes;
};

// What one unit gets.
class TUnitPatch {
public:
    // Every byte written, by address, none overlapping: the IDs and the checksums.
    const QList<TImageWrite> &writes() const { return m_writes; }
    bool isEmpty() const { return m_writes.isEmpty(); }
    // For the unit's record: "0x1F00=2A000000 0x7FFC=9A3B01C2", by address; empty without rules.
    QString patchText() const;
    // Lower-case hex SHA-256 of the image the device ends with: flat from its lowest to its highest
    // address, gaps 0xFF. The same whether the records are repacked or not.
    const QByteArray &imageSha256() const { return m_imageSha256; }

    // Whether a byte written lies in [lo, end): the one test every frame pays.
    bool touches(std::uint64_t lo, std::uint64_t end) const { return lo < m_end && end > m_lo && touchesAny(lo, end); }
    // Puts the bytes written within [at, at + count) over `data`, which holds those addresses.
    void apply(std::uint64_t at, std::uint8_t *data, std::uint64_t count) const;

private:
    friend class TPatchPlan;
    bool touchesAny(std::uint64_t lo, std::uint64_t end) const;
    void add(std::uint32_t at, const QByteArray &bytes);

    QList<TImageWrite> m_writes;
    std::uint64_t m_lo = 0, m_end = 0;  // all writes lie within
    QByteArray m_imageSha256;
};

class TPatchPlan {
public:
    // `content` is the firmware file's bytes, as checked; its records are read with the feeder's line
    // rules. `repackData`: 0 when the file's records go as they stand, else the data bytes a repacked
    // record holds at most (1 to 25). Throws std::invalid_argument for rules CheckPatchRules refuses
    // or a size out of range.
    TPatchPlan(const QByteArray &content, TPatchRules rules, int repackData = 0);
    ~TPatchPlan();
    TPatchPlan(TPatchPlan &&) noexcept;
    TPatchPlan &operator=(TPatchPlan &&) noexcept;

    const TPatchRules &rules() const { return m_rules; }
    int repackData() const { return m_repackData; }

    // What a unit's transfer sends, for its progress: frames and frame bytes (CR included), the
    // records added for bytes no record covers among them. The same for every unit.
    std::uint64_t framesToSend() const { return m_frames; }
    std::uint64_t frameBytesToSend() const { return m_frameBytes; }
    // Bytes written that no record of the file covers, and the records added to carry them (their
    // extended linear address records included).
    std::uint64_t uncoveredBytes() const { return m_uncovered; }
    std::uint64_t addedRecords() const { return std::uint64_t(m_extras.size()); }

    // A unit's bytes, or false with why its ID cannot be written (the unit is not to be sent). May be
    // called from several threads at once.
    bool prepareUnit(const TUnitId &id, TUnitPatch &unit, QString &why) const;

    // The added records for `unit`, in the order they go, before the end record.
    std::vector<THexRecord> addedRecords(const TUnitPatch &unit) const;

private:
    struct Image;
    struct Extra {
        std::uint8_t type;    // 0 or 4
        std::uint32_t at;     // data: its first address; 04: the upper 16 bits it sets
        int count;
    };
    void layOutExtras(const TAddressState &atEnd);
    void count(const QByteArray &content);
    // The flat image over [from, end) with `writes` over it, in blocks: f(data, length).
    template <class F>
    void forEachBlock(std::uint64_t from, std::uint64_t end, const QList<TImageWrite> &writes, F &&f) const;

    TPatchRules m_rules;
    int m_repackData = 0;
    std::unique_ptr<Image> m_image;
    std::vector<Extra> m_extras;
    std::uint64_t m_uncovered = 0;
    std::uint64_t m_frames = 0;
    std::uint64_t m_frameBytes = 0;
};

} // namespace ostra
