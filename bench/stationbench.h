#pragma once
// The sections of ostra-stationbench, each in a file of its own: the gang (gangbench.cpp), the
// station's window (stationwindowbench.cpp) and the soak (soakbench.cpp). Each prints its markdown
// table to `out`; see bench.sh.

#include <QList>
#include <QString>

class QTextStream;

struct Setup {
    QString bin;
    QString floor;  // the floor host; empty: no floor gang
    QString work;
};

// Gangs of each of `sizes` devices, `runs` of each, in turns, with files of `bytes`. False when a
// run still failed at its third try.
bool GangSection(const Setup &s, QTextStream &out, const QList<int> &sizes, int runs, int bytes);

// A gang of `n` devices through the station's window and through ostra-flash, `runs` of each.
bool WindowSection(const Setup &s, QTextStream &out, int n, int runs, int bytes);

// `units` units in repeat mode against a device drawing its faults from `seed`, a file of `bytes`.
// False when a row does not match the device's record, or the soak stalled.
bool SoakSection(const Setup &s, QTextStream &out, long units, int bytes, quint64 seed);
