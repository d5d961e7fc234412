#pragma once
// Whether ostra-flash's report row for a unit tells what the simulated device's own record of that
// unit says: the soak test's check (the device in its process) and the soak bench's (the records of
// ostra-devsim --record, read back).

#include "DeviceSim.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

struct HexFixture;

// What a firmware file puts on the wire and leaves in the device.
struct FileOnWire {
    std::vector<long> prefix;  // bytes of the first k frames, CR included
    long shortest = 0, longest = 0;
    long imageBytes = 0;       // the data it loads
    std::uint32_t crc32 = 0;   // ... and their CRC-32
    long frames() const { return long(prefix.size()) - 1; }
};
// For a file of contiguous data, as MakeHex writes them.
FileOnWire FileOnWireOf(const HexFixture &fx);

// One line of ostra-devsim --record; nothing when it is not one.
std::optional<devsim::UnitRecord> UnitRecordFromJson(const QByteArray &line);

// Empty when the row tells what the device recorded, else what differs. Exact where both sides saw
// the same exchange; a unit whose adapter was pulled may end with one exchange only the host saw.
QString UnitMismatch(const QJsonObject &row, const devsim::UnitRecord &device, const FileOnWire &file);
