#pragma once
// Frames of a unit's image: the file's records with the unit's bytes (TUnitPatch) in them, and the
// records a plan adds for bytes no record covers, before the end record. A record that covers none
// of the unit's bytes goes out as the file has it, character for character; one that does goes with
// those bytes replaced and its checksum computed again. Repacking, the bytes go into the decoded
// records before they are packed, so the frames are the repacker's with the unit's bytes in them.

#include "HexFeeder.h"
#include "HexRepacker.h"
#include "PatchedImage.h"

#include <cstdint>
#include <vector>

namespace ostra {

class THexPatcher : public IHexFrameSource {
public:
    // The plan outlives the patcher; its repackData() says whether the frames are repacked.
    explicit THexPatcher(const TPatchPlan &plan);

    // The unit the next transfer is for; given before the file opens, for every unit: a transfer
    // opened without one throws std::logic_error rather than send another unit's bytes.
    void setUnit(const TUnitPatch &unit);

    void Open(HexLineReader &file) override;
    // As the feeder's, or the repacker's when repacking (EHexRecord for a faulty record). The
    // records added are named by the end record's line (or the last line, in a file without one).
    TRecordOutcome TakeNextRecord(TLineFrame &frame, std::uint64_t &line) override;
    void Close() override;

private:
    TRecordOutcome takePlain(TLineFrame &frame, std::uint64_t &line);
    TRecordOutcome takeRepacked(TLineFrame &frame, std::uint64_t &line);
    // The end record is held back while the added records go.
    void holdEnd(std::uint64_t line);
    bool patchRecord(THexRecord &record) const;

    const TPatchPlan &m_plan;
    TUnitPatch m_unit;
    bool m_hasUnit = false;
    std::vector<THexRecord> m_added;

    HexLineReader *m_file = nullptr;
    HexLineReader::Line m_line;
    THexRecord m_record;
    TAddressState m_state;
    std::size_t m_addedNext = 0;
    std::size_t m_addedEnd = 0;   // m_added.size() once they are due
    bool m_addedDue = false;      // the end record (or the file's end) was met
    bool m_endHeld = false;       // the end record waits in m_line (plain) or m_endRecord (repacked)
    THexRecord m_endRecord;
    std::uint64_t m_endLine = 0;
    bool m_fileEnded = false;
    // Repacking.
    THexPacker m_packer;
    bool m_tooLong = false;
    bool m_flushed = false;
};

} // namespace ostra
