#pragma once
// The repacking table of the benchmark: the same file with and without ostra-flash --repack, paced
// like a 115200-baud line behind USB adapters of several latencies.

#include <QString>

class QTextStream;

// Runs `runs` pairs a latency, in turns, and prints the markdown table. False when a run failed or
// the two images differ.
bool RepackTable(const QString &bin, const QString &work, int runs, bool quick, QTextStream &out);
