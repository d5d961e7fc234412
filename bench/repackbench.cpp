// The repacking table: a file of 16-byte records sent as it stands and with --repack, against the
// simulated device paced at 115200 baud with an adapter's turnaround added, in turns; each run's
// image compared.

#include "repackbench.h"

#include "benchkit.h"
#include "HexFixture.h"
#include "TestFiles.h"
#include "TestPrograms.h"

#include <QJsonObject>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int Baud = 115200;
// Each run takes seconds to minutes: samples of the children's memory are not wanted here, and a
// sparse wait takes no CPU from the run.
constexpr int WaitUs = 20000;

struct Sent {
    bool ok = false;
    double seconds = 0;          // first frame to the end record's answer, as the device saw it
    long frames = 0;
    double wireBytes = 0;        // frames and their ACK and XON
    quint32 crc32 = 0;
    QByteArray image;            // --out, the image as the device built it
};

// One update: a fresh paced device and ostra-flash, with or without --repack.
Sent Update(const QString &bin, const QString &work, const QString &hex, int latencyUs, bool repack)
{
    const auto host = [&](const QString &port) {
        QStringList argv{bin + QStringLiteral("/ostra-flash"), QStringLiteral("-q")};
        if (repack)
            argv << QStringLiteral("--repack");
        return argv << QStringLiteral("--port") << port << hex;
    };
    const DeviceRun d = UpdateAgainstDevice(bin, work, {Baud, latencyUs, true}, host, WaitUs);
    Sent r;
    if (!d.ok) {
        std::fprintf(stderr, "bench: ostra-flash%s at %d us latency failed\n", repack ? " --repack" : "", latencyUs);
        return r;
    }
    r.ok = true;
    r.seconds = d.seconds();
    r.frames = d.frames();
    r.wireBytes = d.stats.value(QStringLiteral("bytes")).toDouble() + 2.0 * double(r.frames);
    r.crc32 = quint32(d.stats.value(QStringLiteral("crc32")).toDouble());
    r.image = d.image;
    return r;
}

// The line model: every wire byte at ten bits, and one adapter turnaround a frame.
double ModelSeconds(const Sent &s, int latencyUs)
{
    return s.wireBytes * 10.0 / Baud + double(s.frames) * latencyUs / 1e6;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

bool RepackTable(const QString &bin, const QString &work, int runs, bool quick, QTextStream &out)
{
    struct Row {
        int latencyUs;
        double target;
    };
    const std::vector<Row> rows = quick ? std::vector<Row>{{0, 0}, {1000, 0}}
                                        : std::vector<Row>{{0, 1.10}, {1000, 1.15}, {16000, 1.35}};
    const int size = quick ? 8 * 1024 : 64 * 1024;
    const HexFixture fx = MakeHex(0x08000000, size, 16, "\r\n");
    const QString hex = work + QStringLiteral("/repack.hex");
    if (!WriteFile(hex, fx.text)) {
        std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(hex));
        return false;
    }

    out << "\n### Repacking: " << size / 1024 << " KiB in 16-byte records, CR LF, paced at " << Baud
        << " baud behind an adapter's turnaround; without and with `--repack`, median of " << runs
        << " runs each, taken in turns\n\n"
        << "| adapter latency µs | frames | s | frames repacked | s | speed-up | range over pairs | line model "
           "| target | same image (CRC-32) |\n"
        << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    out.flush();
    bool allOk = true;
    for (const Row &row : rows) {
        std::vector<double> plainSec, packedSec, ratios;
        Sent plain, packed;
        bool same = true;
        for (int i = 0; i < runs && allOk; ++i) {
            // Which goes first alternates, so that neither always follows the other.
            if (i % 2 == 0) {
                plain = Update(bin, work, hex, row.latencyUs, false);
                packed = Update(bin, work, hex, row.latencyUs, true);
            } else {
                packed = Update(bin, work, hex, row.latencyUs, true);
                plain = Update(bin, work, hex, row.latencyUs, false);
            }
            if (!plain.ok || !packed.ok) {
                allOk = false;
                break;
            }
            same = same && plain.crc32 == packed.crc32 && plain.image == packed.image && plain.image == fx.data;
            plainSec.push_back(plain.seconds);
            packedSec.push_back(packed.seconds);
            ratios.push_back(plain.seconds / packed.seconds);
        }
        if (!allOk)
            break;
        allOk = allOk && same;
        const double a = Median(plainSec), b = Median(packedSec);
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        out << "| " << row.latencyUs << " | " << plain.frames << " | " << Fmt(a, 3) << " | " << packed.frames << " | "
            << Fmt(b, 3) << " | " << Fmt(a / b, 3) << "x | " << Fmt(*low, 3) << "-" << Fmt(*high, 3) << " | "
            << Fmt(ModelSeconds(plain, row.latencyUs) / ModelSeconds(packed, row.latencyUs), 3) << "x | "
            << (row.target > 0 ? QStringLiteral("%1x").arg(Fmt(row.target, 2)) : QStringLiteral("-")) << " | "
            << (same ? QStringLiteral("yes, ") + QStringLiteral("%1").arg(plain.crc32, 8, 16, QLatin1Char('0')).toUpper()
                     : QStringLiteral("NO"))
            << " |\n";
        out.flush();
    }
    if (!allOk)
        std::fprintf(stderr, "bench: a repacking run failed or its image differs\n");
    return allOk;
}
