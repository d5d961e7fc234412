// The repacking table: a file of 16-byte records sent as it stands and with --repack, against the
// simulated device paced at 115200 baud with an adapter's turnaround added, in turns; each run's
// image compared.

#include "repackbench.h"

#include "HexFixture.h"
#include "TestFiles.h"
#include "TestPrograms.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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
    Sent r;
    const QString stats = work + QStringLiteral("/repack-stats.json");
    const QString image = work + QStringLiteral("/repack-image.bin");
    QFile::remove(stats);
    QFile::remove(image);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return r;
    Child device;
    const bool started =
        device.start({bin + QStringLiteral("/ostra-devsim"), QStringLiteral("--once"), QStringLiteral("--prompt-ms"),
                      QStringLiteral("5"), QStringLiteral("--baud"), QString::number(Baud),
                      QStringLiteral("--latency-us"), QString::number(latencyUs), QStringLiteral("--stats"), stats,
                      QStringLiteral("--out"), image},
                     pipeFds[1]);
    ::close(pipeFds[1]);
    if (!started) {
        std::fprintf(stderr, "bench: cannot start ostra-devsim: %s\n", std::strerror(errno));
        ::close(pipeFds[0]);
        return r;
    }
    // The device's first line is its port.
    QByteArray port;
    for (char c; ::read(pipeFds[0], &c, 1) == 1 && c != '\n';)
        port.append(c);
    ::close(pipeFds[0]);
    QStringList host{bin + QStringLiteral("/ostra-flash"), QStringLiteral("-q")};
    if (repack)
        host << QStringLiteral("--repack");
    host << QStringLiteral("--port") << QString::fromLocal8Bit(port) << hex;
    Child flasher;
    const ChildEnd end = flasher.start(host) ? flasher.wait(-1, WaitUs) : ChildEnd{};
    for (int i = 0; i < 200 && !QFile::exists(stats); ++i)
        QThread::msleep(10);
    ::kill(device.pid(), SIGTERM);
    device.wait(-1, WaitUs);
    QFile f(stats);
    QFile img(image);
    if (end.code != 0 || !f.open(QIODevice::ReadOnly) || !img.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench: ostra-flash%s at %d us latency failed (exit status %d)\n",
                     repack ? " --repack" : "", latencyUs, end.code);
        return r;
    }
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    r.ok = o.value(QStringLiteral("done")).toBool();
    r.seconds = o.value(QStringLiteral("first_frame_to_done_s")).toDouble();
    r.frames = long(o.value(QStringLiteral("frames")).toDouble());
    r.wireBytes = o.value(QStringLiteral("bytes")).toDouble() + 2.0 * double(r.frames);
    r.crc32 = quint32(o.value(QStringLiteral("crc32")).toDouble());
    r.image = img.readAll();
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

QString Fmt(double v, int prec) { return QString::number(v, 'f', prec); }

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
