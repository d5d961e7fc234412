#pragma once
// Firmware files for tests: Intel HEX written here, with the data kept to compare against.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

struct HexFixture {
    QByteArray text;    // the file
    QByteArray data;    // the bytes it loads, contiguous from base
    std::uint32_t base = 0;
    int records = 0;    // record lines, end-of-file record included

    QList<QByteArray> lines() const;  // the record lines, without line ends
};

// `size` bytes of deterministic data from `base` in records of `perRecord` bytes, with extended
// linear address records wherever the upper 16 bits change, lines ended by `eol`.
HexFixture MakeHex(std::uint32_t base, int size, int perRecord = 16, const QByteArray &eol = "\r\n",
                   std::uint32_t seed = 1);

// One record line, ":" to checksum, without its line end.
QByteArray HexRecord(std::uint8_t type, std::uint16_t address, const QByteArray &payload);

// The frames a file makes on the wire: each line that begins with ":", ended by CR instead of its
// line end (LF or CR LF).
QList<QByteArray> FramesOf(const QByteArray &text);

// A device's image (or any bytes) for comparing with QByteArray.
QByteArray BytesOf(const std::vector<std::uint8_t> &bytes);
