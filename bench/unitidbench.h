#pragma once
// The unit-ID table of the benchmark: the same file sent as it stands and with each unit's ID
// written into it and a CRC-32 fixed up (ostra-flash --id-counter, --patch, --crc), paced like a
// 115200-baud line.

#include <QString>

class QTextStream;

// Runs `runs` pairs in turns and prints the markdown table. False when a run failed or an image is
// not the one asked for.
bool UnitIdTable(const QString &bin, const QString &work, int runs, bool quick, QTextStream &out);
