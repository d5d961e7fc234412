#pragma once
// Firmware files for tests: Intel HEX written here, with the data kept to compare against.

#include <QByteArray>
#include <QString>

#include <cstdint>

struct HexFixture {
    QByteArray text;    // the file
    QByteArray data;    // the bytes it loads, contiguous from base
    std::uint32_t base = 0;
    int records = 0;    // record lines, end-of-file record included
};

// `size` bytes of deterministic data from `base` in records of `perRecord` bytes, with extended
// linear address records wherever the upper 16 bits change, lines ended by `eol`.
HexFixture MakeHex(std::uint32_t base, int size, int perRecord = 16, const QByteArray &eol = "\r\n",
                   std::uint32_t seed = 1);

// One record line, ":" to checksum, without its line end.
QByteArray HexRecord(std::uint8_t type, std::uint16_t address, const QByteArray &payload);

// Writes a fixture file (replacing it) and returns its path; a test cannot go on without it.
QString WriteFixture(const QString &path, const QByteArray &bytes);
