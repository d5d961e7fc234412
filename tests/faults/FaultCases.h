#pragma once
// Cases both fault suites run, the window and the command line, so the two are judged on the same
// devices and the same files; each suite adds what it expects of its own side.

#include "DeviceSim.h"
#include "FaultKit.h"
#include "HexFixture.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QRandomGenerator>
#include <QString>

#include <functional>
#include <vector>

namespace faults {

using DeviceSetup = std::function<void(devsim::Options &)>;
using MakeFile = std::function<bool(const QString &)>;

struct Misbehaviour {
    const char *row;
    DeviceSetup setup;
};

// Devices that misbehave but still take the file.
inline std::vector<Misbehaviour> misbehaviours()
{
    return {
        {"stray ?, !, XOFF and NUL around every answer", [](devsim::Options &o) { o.noise = true; }},
        {"70,000 prompts before bootloader mode", [](devsim::Options &o) { o.flood = 70000; }},
    };
}

struct OddFile {
    const char *row;
    QString name;    // below the suite's folder
    MakeFile make;
    int frames;      // frames the device gets before the update ends
    bool tooLong;    // the update ends at a line longer than a frame holds
    bool clean;      // a check finds nothing the device would refuse
    bool image;      // the device ends with the fixture's data
};

// Files that are no firmware, or firmware in an awkward shape or place; made without holding the
// big ones in memory.
inline std::vector<OddFile> oddFiles(const HexFixture &fx)
{
    const qint64 GiB = qint64(1) << 30;
    const QList<QByteArray> lines = fx.text.split('\n');

    QByteArray nulLines;
    for (const QByteArray &line : lines)
        if (!line.isEmpty())
            nulLines += line + "\n" + QByteArray(7, '\0') + "\r\n";
    QByteArray noise(64 * 1024, '\0');
    QRandomGenerator random(7);
    random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    for (int i = 0; i < 200; ++i)  // the first line is long whatever the seed
        if (noise[i] == '\n')
            noise[i] = 'x';
    QByteArray crEnded = fx.text;
    crEnded.replace("\r\n", "\r");
    const QByteArray firstRecords = lines[0] + '\n' + lines[1] + '\n';

    return {
        {"NUL bytes on lines of their own", "nul-lines.hex",
         [=](const QString &p) { return WriteFile(p, nulLines); }, fx.records, false, true, true},
        // Every record reaches the device; the padding then reads as an over-long line.
        {"NUL padding after the end record", "nul-padded.hex",
         [=](const QString &p) { return WriteFile(p, fx.text + QByteArray(4096, '\0')); }, fx.records, true, false,
         true},
        {"random binary", "random.bin", [=](const QString &p) { return WriteFile(p, noise); }, 0, true, false, false},
        // No record at all: the update ends at once.
        {"only CRs", "cr.hex", [](const QString &p) { return WriteFile(p, QByteArray(10000, '\r')); }, 0, false,
         false, false},
        {"records ended by CR alone", "cr-ended.hex", [=](const QString &p) { return WriteFile(p, crEnded); }, 0,
         true, false, false},
        {"10 MB on one line", "long-line.hex",
         [=](const QString &p) { return writeRepeated(p, ":", 'F', 10'000'000, "\r\n" + fx.text); }, 0, true, false,
         false},
        // Checking reads every byte of it; sending stops at the hole.
        {"1 GiB: two records, then a hole", "hole.hex",
         [=](const QString &p) { return writeSparse(p, firstRecords, GiB, "\n:00000001FF\r\n"); }, 2, true, false,
         false},
        {"1 GiB: a whole file, Ctrl-Z, then a hole", "ctrl-z.hex",
         [=](const QString &p) { return writeSparse(p, fx.text + "\x1A", GiB, QByteArray()); }, fx.records, false,
         true, true},
        {"path with spaces and non-ASCII", QStringLiteral("Прошивка v2 (März)/fw ✓ 1.hex"),
         [=](const QString &p) { return WriteFile(p, fx.text); }, fx.records, false, true, true},
    };
}

}  // namespace faults

Q_DECLARE_METATYPE(faults::DeviceSetup)
Q_DECLARE_METATYPE(faults::MakeFile)
