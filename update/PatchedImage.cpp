/*
 * Decodes the firmware records once into a sparse memory image, then works out for each unit the
 * bytes to lay over it. The constructor's order matters: the image must be complete before
 * layOutExtras can look for written bytes it lacks, and count needs the records laid out there.
 * prepareUnit leaves that shared image unchanged: it gathers writes in the unit's own patch and
 * reads the image through forEachBlock, which overlays them on a scratch copy. IDs go in first,
 * then checksums, then the hash, so each step sees the bytes written before it.
 */
#include "PatchedImage.h"

#include "Checksums.h"
#include "HexFeeder.h"
#include "HexLineReader.h"
#include "HexRepacker.h"

#include <QCryptographicHash>

#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

namespace ostra {

namespace {

constexpr unsigned PageBits = 16;
// Equal to the reach of one extended linear address, so the same mask finds a page's end and the
// point where a new type 04 record is due.
constexpr std::uint64_t PageSize = std::uint64_t(1) << PageBits;
// Data bytes of an added record: a frame of the file's own kind, well inside what a frame holds.
constexpr int AddedData = 16;

const std::uint8_t *Blank()
{
    // Initialised once even when several threads arrive together; it stands in for every page
    // without a record, so gaps cost no memory of their own.
    static const std::array<std::uint8_t, PageSize> blank = [] {
        std::array<std::uint8_t, PageSize> b;
        b.fill(0xFF);
        return b;
    }();
    return blank.data();
}

// The lines of a file's content with HexLineReader's rules: a line ends at LF, every CR is dropped,
// a Ctrl-Z where a line would begin ends the file. f(text, kept, length): the first `kept`
// characters (at most HexLineReader::Keep) of a line of `length`.
template <class F>
void ForEachLine(const QByteArray &content, F &&f)
{
    char text[HexLineReader::Keep];
    const char *p = content.constData();
    const char *const e = p + content.size();
    while (p < e && *p != '\x1a') {
        std::uint64_t length = 0;
        int kept = 0;
        for (; p < e && *p != '\n'; ++p) {
            if (*p == '\r')
                continue;
            // The length goes on counting after the buffer is full, so a caller can tell a cut
            // line by length differing from kept.
            if (kept < HexLineReader::Keep)
                text[kept++] = *p;
            ++length;
        }
        if (p < e)
            ++p;
        f(static_cast<const char *>(text), kept, length);
    }
}

// Clips each write to the window, in 64 bits so that an end of 0x100000000 does not wrap. With at
// 0x1F00 and count 16, a 4-byte write at 0x1F0E gives lo 0x1F0E and hi 0x1F10: two bytes go to
// data + 14.
void ApplyWrites(const QList<TImageWrite> &writes, std::uint64_t at, std::uint8_t *data, std::uint64_t count)
{
    const std::uint64_t end = at + count;
    for (const TImageWrite &w : writes) {
        const std::uint64_t lo = std::max<std::uint64_t>(at, w.at);
        const std::uint64_t hi = std::min<std::uint64_t>(end, std::uint64_t(w.at) + std::uint64_t(w.bytes.size()));
        if (lo < hi)
            std::memcpy(data + (lo - at), w.bytes.constData() + (lo - w.at), std::size_t(hi - lo));
    }
}

bool Decodes(const char *text, int kept, std::uint64_t length, THexRecord &record)
{
    if (kept == 0 || text[0] != ':' || length != std::uint64_t(kept))
        return false;
    THexFault fault{};
    QString why;
    return DecodeHexRecord(text, kept, record, fault, why);
}

} // namespace

// Sparse: 64 KiB pages that start as 0xFF, each with a bit a byte that a record wrote.
struct TPatchPlan::Image {
    struct Page {
        Page() { data.fill(0xFF); }
        std::array<std::uint8_t, PageSize> data;
        // One bit a byte is needed because a record may itself write 0xFF, which the data alone
        // cannot tell from a gap.
        std::array<std::uint64_t, PageSize / 64> present{};
    };
    std::map<std::uint32_t, std::unique_ptr<Page>> pages;
    std::uint64_t lo = 0, end = 0;  // of the bytes written; empty when equal

    void put(std::uint64_t at, const std::uint8_t *data, std::uint64_t count)
    {
        if (count == 0)
            return;
        // The first write sets lo outright; a plain minimum with the initial 0 would stretch every
        // image down to address 0.
        lo = lo == end ? at : std::min(lo, at);
        end = std::max(end, at + count);
        while (count > 0) {
            const auto index = std::uint32_t(at >> PageBits);
            auto &page = pages[index];
            if (!page)
                page = std::make_unique<Page>();
            // Splits at page ends: 16 bytes at 0x1FFF8 put 8 at offset 0xFFF8 of page 1, then 8 at
            // offset 0 of page 2.
            const std::uint64_t offset = at & (PageSize - 1);
            const std::uint64_t n = std::min(count, PageSize - offset);
            std::memcpy(page->data.data() + offset, data, std::size_t(n));
            for (std::uint64_t i = offset; i < offset + n; ++i)
                page->present[i / 64] |= std::uint64_t(1) << (i % 64);
            at += n;
            data += n;
            count -= n;
        }
    }
    bool has(std::uint64_t at) const
    {
        const auto it = pages.find(std::uint32_t(at >> PageBits));
        const std::uint64_t offset = at & (PageSize - 1);
        return it != pages.end() && (it->second->present[offset / 64] >> (offset % 64) & 1);
    }
    const std::uint8_t *page(std::uint32_t index) const
    {
        const auto it = pages.find(index);
        return it == pages.end() ? nullptr : it->second->data.data();
    }
};

QString TUnitPatch::patchText() const
{
    QStringList parts;
    for (const TImageWrite &w : m_writes)
        parts << AddressText(w.at) + QLatin1Char('=') + QString::fromLatin1(w.bytes.toHex().toUpper());
    return parts.join(QLatin1Char(' '));
}

bool TUnitPatch::touchesAny(std::uint64_t lo, std::uint64_t end) const
{
    // touches() has compared only the outer bounds; this decides for the gaps between writes. With
    // writes at 0x1F00 and 0x7FFC, a frame at 0x3000 passes the bounds and is turned down here.
    for (const TImageWrite &w : m_writes)
        if (lo < std::uint64_t(w.at) + std::uint64_t(w.bytes.size()) && end > w.at)
            return true;
    return false;
}

void TUnitPatch::apply(std::uint64_t at, std::uint8_t *data, std::uint64_t count) const
{
    ApplyWrites(m_writes, at, data, count);
}

void TUnitPatch::add(std::uint32_t at, const QByteArray &bytes)
{
    const std::uint64_t end = std::uint64_t(at) + std::uint64_t(bytes.size());
    // Both bounds must be set before the append, while isEmpty() still marks the first write.
    m_lo = m_writes.isEmpty() ? at : std::min<std::uint64_t>(m_lo, at);
    m_end = m_writes.isEmpty() ? end : std::max(m_end, end);
    m_writes.append({at, bytes});
}

TPatchPlan::TPatchPlan(const QByteArray &content, TPatchRules rules, int repackData)
    : m_rules(std::move(rules)), m_repackData(repackData), m_image(std::make_unique<Image>())
{
    if (repackData < 0 || repackData > THexPacker::MaxData)
        throw std::invalid_argument("records of 1 to 25 data bytes, or 0 for the file's records");
    // Checked before anything is laid out: two rules writing the same missing byte would list its
    // address twice in layOutExtras and break up the runs there.
    if (const QString why = CheckPatchRules(m_rules); !why.isEmpty())
        throw std::invalid_argument(why.toStdString());

    // The image as the device builds it: every data record up to the first end record, a later
    // byte over an earlier one at the same address.
    TAddressState state;
    bool ended = false;
    THexRecord record;
    ForEachLine(content, [&](const char *text, int kept, std::uint64_t length) {
        // The callback cannot stop ForEachLine, so this flag skips whatever follows the end
        // record.
        if (ended || !Decodes(text, kept, length, record))
            return;
        if (record.type == 0) {
            // A wrapped record lands in two places: at segmented base 0x10000, 16 bytes at offset
            // 0xFFF8 fill 0x1FFF8-0x1FFFF, then 0x10000-0x10007.
            std::uint64_t lo[2], end[2];
            const int n = state.spans(record.offset, record.count, lo, end);
            m_image->put(lo[0], record.data, end[0] - lo[0]);
            if (n == 2)
                m_image->put(lo[1], record.data + (end[0] - lo[0]), end[1] - lo[1]);
        } else if (record.type == 1) {
            ended = true;
        } else {
            state.follow(record.type, record.data[0], record.data[1]);
        }
    });
    layOutExtras(state);
    count(content);
}

// Defaulted here because unique_ptr needs the complete Image type to delete it.
TPatchPlan::~TPatchPlan() = default;
TPatchPlan::TPatchPlan(TPatchPlan &&) noexcept = default;
TPatchPlan &TPatchPlan::operator=(TPatchPlan &&) noexcept = default;

void TPatchPlan::layOutExtras(const TAddressState &atEnd)
{
    std::vector<std::uint32_t> missing;
    const auto consider = [&](std::uint32_t at, int size) {
        for (int i = 0; i < size; ++i)
            if (!m_image->has(std::uint64_t(at) + std::uint64_t(i)))
                missing.push_back(at + std::uint32_t(i));
    };
    for (const TPatchRule &p : m_rules.patches)
        consider(p.at, p.size);
    for (const TCrcRule &c : m_rules.crcs)
        consider(c.at, c.size());
    // Sorting lets bytes of neighbouring rules share a record. No address occurs twice, since the
    // rules may not overlap.
    std::sort(missing.begin(), missing.end());
    m_uncovered = missing.size();

    // Records of consecutive bytes within one 64 KiB, each segment's with its extended linear
    // address record, unless the device is already there when the file's end record comes.
    TAddressState state = atEnd;
    for (std::size_t i = 0; i < missing.size();) {
        const std::uint32_t at = missing[i];
        std::size_t n = 1;
        // A run ends at 16 bytes, at a gap or at a 64 KiB boundary. Missing bytes 0xFFFC-0x10003
        // become two runs of four, and from base 0 the second gets a type 04 record with upper 1
        // before it.
        while (i + n < missing.size() && n < std::size_t(AddedData) && missing[i + n] == at + n
               && ((at + n) & (PageSize - 1)) != 0)
            ++n;
        const std::uint32_t upper = at >> 16;
        // A segmented state calls for a type 04 record even if its base matches. After follow(),
        // further runs in the same 64 KiB need none.
        if (state.segmented || state.base != upper << 16) {
            m_extras.push_back({4, upper, 2});
            state.follow(4, std::uint8_t(upper >> 8), std::uint8_t(upper));
        }
        m_extras.push_back({0, at, int(n)});
        i += n;
    }
}

std::vector<THexRecord> TPatchPlan::addedRecords(const TUnitPatch &unit) const
{
    std::vector<THexRecord> out(m_extras.size());
    for (std::size_t i = 0; i < m_extras.size(); ++i) {
        const Extra &x = m_extras[i];
        THexRecord &r = out[i];
        r.type = x.type;
        r.count = x.count;
        if (x.type == 4) {
            r.offset = 0;
            r.data[0] = std::uint8_t(x.at >> 8);
            r.data[1] = std::uint8_t(x.at);
        } else {
            r.offset = std::uint16_t(x.at);
            // With an empty patch the bytes stay 0xFF, which is enough for count(): it needs the
            // sizes of these records, not their values.
            std::memset(r.data, 0xFF, std::size_t(x.count));
            unit.apply(x.at, r.data, std::uint64_t(x.count));
        }
    }
    return out;
}

void TPatchPlan::count(const QByteArray &content)
{
    if (m_repackData == 0) {
        // Every record line is a frame as it stands, its CR included.
        ForEachLine(content, [&](const char *text, int kept, std::uint64_t length) {
            if (kept > 0 && text[0] == ':') {
                ++m_frames;
                // The length has no CR in it, hence the 1. It is the full length, even where the
                // kept text was cut.
                m_frameBytes += length + 1;
            }
        });
        for (const Extra &x : m_extras) {
            ++m_frames;
            m_frameBytes += std::uint64_t(THexPacker::FrameBytes(x.count));
        }
        return;
    }
    // As the packer makes them of the file's records with the added ones before the end record.
    THexPacker packer(m_repackData);
    // The packer takes a record only once next() has given false, so this must drain it after
    // every put().
    const auto take = [&] {
        THexPiece piece;
        while (packer.next(piece)) {
            ++m_frames;
            m_frameBytes += std::uint64_t(THexPacker::FrameBytes(piece.count));
        }
    };
    QString why;
    const std::vector<THexRecord> added = addedRecords(TUnitPatch());
    bool addedIn = false;
    const auto putAdded = [&] {
        addedIn = true;
        for (const THexRecord &r : added) {
            packer.put(r, 0, why);
            take();
        }
    };
    THexRecord record;
    ForEachLine(content, [&](const char *text, int kept, std::uint64_t length) {
        if (length > std::uint64_t(THexRepacker::MaxRecordLine)) {
            // A line too long for any record parts the data around it: what is held goes out
            // first, so nothing merges across the line.
            packer.flush();
            take();
            return;
        }
        if (!Decodes(text, kept, length, record))
            return;
        // The added records go before the first end record only, so that the device still receives
        // them; a file without one gets them last.
        if (record.type == 1 && !addedIn)
            putAdded();
        packer.put(record, 0, why);
        take();
    });
    if (!addedIn)
        putAdded();
    packer.flush();
    take();
}

template <class F>
void TPatchPlan::forEachBlock(std::uint64_t from, std::uint64_t end, const QList<TImageWrite> &writes, F &&f) const
{
    std::vector<std::uint8_t> scratch;
    while (from < end) {
        const std::uint64_t pageBase = from & ~(PageSize - 1);
        const std::uint64_t blockEnd = std::min(end, pageBase + PageSize);
        const std::uint8_t *page = m_image->page(std::uint32_t(from >> PageBits));
        const std::uint8_t *data = (page ? page : Blank()) + (from - pageBase);
        const std::size_t n = std::size_t(blockEnd - from);
        bool written = false;
        for (const TImageWrite &w : writes)
            written = written || (from < std::uint64_t(w.at) + std::uint64_t(w.bytes.size()) && blockEnd > w.at);
        // The scratch copy is made only for a block some write touches; other blocks are passed
        // straight from the page. Either way f must use the data before it returns, as scratch is
        // reused.
        if (written) {
            scratch.assign(data, data + n);
            ApplyWrites(writes, from, scratch.data(), n);
            data = scratch.data();
        }
        f(data, n);
        from = blockEnd;
    }
}

bool TPatchPlan::prepareUnit(const TUnitId &id, TUnitPatch &unit, QString &why) const
{
    // Built aside and moved out at the end, so a failed ID leaves the caller's unit as it was.
    TUnitPatch u;
    for (const TPatchRule &p : m_rules.patches) {
        QByteArray bytes;
        if (!EncodeUnitId(p, id, bytes, why))
            return false;
        u.add(p.at, bytes);
    }
    // Runs in the given order, each checksum reading the IDs and the checksums before it through
    // u.m_writes. CheckPatchRules has refused orders in which a range holds a later one.
    for (const TCrcRule &c : m_rules.crcs) {
        std::uint32_t value = 0;
        const std::uint64_t end = std::uint64_t(c.to) + 1;
        if (c.kind == TCrcKind::Crc32) {
            Crc32 crc;
            forEachBlock(c.from, end, u.m_writes, [&](const std::uint8_t *d, std::size_t n) { crc.add(d, n); });
            value = crc.value();
        } else {
            Crc16Ccitt crc;
            forEachBlock(c.from, end, u.m_writes, [&](const std::uint8_t *d, std::size_t n) { crc.add(d, n); });
            value = crc.value();
        }
        QByteArray bytes(c.size(), '\0');
        // Takes the lowest byte first: 0x9A3B01C2 is stored as C2 01 3B 9A, or as 9A 3B 01 C2 when
        // bigEndian.
        for (int i = 0; i < c.size(); ++i)
            bytes[c.bigEndian ? c.size() - 1 - i : i] = char(value >> (8 * i));
        u.add(c.at, bytes);
    }
    // patchText() lists the writes in this order. Sorting cannot change the image, as no two
    // writes overlap.
    std::sort(u.m_writes.begin(), u.m_writes.end(),
              [](const TImageWrite &a, const TImageWrite &b) { return a.at < b.at; });

    std::uint64_t lo = m_image->lo, end = m_image->end;
    if (!u.m_writes.isEmpty()) {
        lo = lo == end ? u.m_lo : std::min(lo, u.m_lo);
        end = std::max(end, u.m_end);
    }
    QCryptographicHash sha(QCryptographicHash::Sha256);
    // Gaps are hashed as well, so the time grows with the span from lowest to highest address, not
    // with the size of the file.
    forEachBlock(lo, end, u.m_writes, [&](const std::uint8_t *d, std::size_t n) {
        sha.addData(QByteArrayView(reinterpret_cast<const char *>(d), qsizetype(n)));
    });
    u.m_imageSha256 = sha.result().toHex();
    unit = std::move(u);
    return true;
}

} // namespace ostra
