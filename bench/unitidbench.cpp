// The unit-ID table: a file of 16-byte records sent as it stands and with an ID counter, two patches
// (one inside a record, one past the file's data) and a CRC-32 over the file's range, against the
// simulated device paced at 115200 baud, in turns; beside it the same pair unpaced, where the
// host's own time a frame shows without the line's. Each run's image held to what was asked.

#include "unitidbench.h"

#include "Checksums.h"
#include "HexFixture.h"
#include "TestFiles.h"
#include "benchkit.h"

#include <QFile>
#include <QJsonObject>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int Baud = 115200;
// Runs take seconds each: a sparse wait takes no CPU from the run, and memory is not measured here.
constexpr int WaitUs = 20000;
// The counter starts here so that the ID fills all eight digits and a byte-order slip shows in its le32.
constexpr quint32 FirstId = 24000001;

// Where the IDs and the checksum go, from the file's layout.
struct Layout {
    quint32 base = 0;
    int size = 0;
    int idAt = 0;    // offset of the le32 ID: 6 bytes into a 16-byte record half-way through the file
    int crcAt = 0;   // offset of the CRC-32: the file's last 4 bytes, over all before them
    int textAt = 0;  // offset of the eight digits: just past the file's data, in records of their own

    QString hex(int offset) const
    {
        return QStringLiteral("0x") + QStringLiteral("%1").arg(base + quint32(offset), 8, 16, QLatin1Char('0')).toUpper();
    }
    QStringList options(const QString &counter, quint32 start) const
    {
        return {QStringLiteral("--id-counter"), counter, QStringLiteral("--id-start"), QString::number(start),
                QStringLiteral("--patch"), hex(idAt) + QStringLiteral(",le32"),
                QStringLiteral("--patch"), hex(textAt) + QStringLiteral(",dec:8"),
                QStringLiteral("--crc"), QStringLiteral("crc32,%1-%2,%3").arg(hex(0), hex(crcAt - 1), hex(crcAt))};
    }
};

Layout LayoutOf(const HexFixture &fx)
{
    Layout l;
    l.base = fx.base;
    l.size = int(fx.data.size());
    l.idAt = (l.size / 2 / 16) * 16 + 6;
    l.crcAt = l.size - 4;
    l.textAt = l.size;
    return l;
}

QByteArray Le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

// The image the device must end with: the file's data, the ID at both places, then the checksum
// over the bytes the ID went into.
QByteArray Expected(const HexFixture &fx, const Layout &l, quint32 id)
{
    QByteArray image = fx.data;
    image.replace(l.idAt, 4, Le32(id));
    image.replace(l.crcAt, 4, Le32(ostra::Crc32::of(image.constData(), std::size_t(l.crcAt))));
    return image + QByteArray::number(id).rightJustified(8, '0');
}

// Which part of the image is not as asked, named for the reader of the bench's stderr; empty when
// it all is.
QString Mismatch(const QByteArray &got, const QByteArray &want, const Layout &l)
{
    if (got == want)
        return {};
    if (got.size() != want.size())
        return QStringLiteral("%1 bytes where %2 were asked for").arg(got.size()).arg(want.size());
    const struct {
        const char *what;
        int at, length;
    } parts[] = {{"the le32 ID", l.idAt, 4}, {"the CRC-32", l.crcAt, 4}, {"the eight digits", l.textAt, 8}};
    for (const auto &p : parts) {
        if (got.mid(p.at, p.length) != want.mid(p.at, p.length))
            return QStringLiteral("%1 at %2 is %3, not %4")
                .arg(QLatin1String(p.what), l.hex(p.at), QString::fromLatin1(got.mid(p.at, p.length).toHex()),
                     QString::fromLatin1(want.mid(p.at, p.length).toHex()));
    }
    int i = 0;
    while (got[i] == want[i])
        ++i;
    return QStringLiteral("the file's own byte at %1 changed").arg(l.hex(i));
}

struct Sent {
    bool ok = false;
    double seconds = 0;    // first frame to the end record's answer, as the device saw it
    long frames = 0;
    double idealSec = 0;   // the frames the device received and their ACK and XON, at the line's rate
    quint32 crc32 = 0;     // the device's, of its whole image
    double p50Us = 0, p99Us = 0;  // turnaround: XON written to the next frame's first byte
    double cpuUs = 0;      // the host's user and system time a frame, start-up included
};

// One update against a fresh device, paced at `baud` or answering at once (0); `extra` the ID
// options, none for the file as it stands.
Sent Update(const QString &bin, const QString &work, const QString &hex, int baud, const QStringList &extra,
            const QByteArray &want, const Layout &l)
{
    const auto host = [&](const QString &port) {
        return QStringList{bin + QStringLiteral("/ostra-flash"), QStringLiteral("-q")} << extra << QStringLiteral("--port")
                                                                                         << port << hex;
    };
    const DeviceRun d = UpdateAgainstDevice(bin, work, {baud, 0, true}, host, WaitUs);
    const char *which = extra.isEmpty() ? "ostra-flash" : "ostra-flash with IDs";
    Sent r;
    if (!d.ok) {
        std::fprintf(stderr, "bench: %s failed\n", which);
        return r;
    }
    if (const QString why = Mismatch(d.image, want, l); !why.isEmpty()) {
        std::fprintf(stderr, "bench: %s: the device's image is not the one asked for: %s\n", which, qPrintable(why));
        return r;
    }
    r.ok = true;
    r.seconds = d.seconds();
    r.frames = d.frames();
    r.idealSec = (d.stats.value(QStringLiteral("bytes")).toDouble() + 2.0 * double(r.frames)) * 10.0 / Baud;
    r.crc32 = quint32(d.stats.value(QStringLiteral("crc32")).toDouble());
    r.p50Us = d.p50Us();
    r.p99Us = d.p99Us();
    r.cpuUs = double(d.host.cpuUs) / double(r.frames);
    return r;
}

double Efficiency(const Sent &s) { return s.seconds > 0 ? s.idealSec / s.seconds : 0; }

// The run of median efficiency.
Sent Median(std::vector<Sent> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Sent &a, const Sent &b) { return Efficiency(a) < Efficiency(b); });
    return runs[runs.size() / 2];
}

double Median(std::vector<Sent> runs, double Sent::*field)
{
    std::sort(runs.begin(), runs.end(), [&](const Sent &a, const Sent &b) { return a.*field < b.*field; });
    return runs[runs.size() / 2].*field;
}

QString Crc(quint32 v) { return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper(); }

} // namespace

bool UnitIdTable(const QString &bin, const QString &work, int runs, bool quick, QTextStream &out)
{
    const int size = quick ? 8 * 1024 : 64 * 1024;
    const HexFixture fx = MakeHex(0x08000000, size, 16, "\r\n");
    const Layout l = LayoutOf(fx);
    const QString hex = work + QStringLiteral("/unit-ids.hex");
    const QString counter = work + QStringLiteral("/unit-ids.txt");
    if (!WriteFile(hex, fx.text)) {
        std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(hex));
        return false;
    }
    const QStringList shown = l.options(QStringLiteral("FILE"), FirstId);

    out << "\n### Unit IDs in the image: " << size / 1024 << " KiB in 16-byte records, CR LF, paced at " << Baud
        << " baud; as the file stands and with `" << shown.join(QLatin1Char(' '))
        << "` (FILE a fresh counter each run), median of " << runs
        << " runs each, taken in turns; beside them the same pair unpaced\n\n"
        << "| run | frames | ideal wire s | paced s | efficiency | unpaced turnaround p50 / p99 µs "
           "| unpaced CPU µs/frame | image as asked (device's CRC-32) |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---|\n";
    out.flush();

    std::vector<Sent> plainRuns, idRuns, plainFast, idFast;
    std::vector<double> ratios;
    quint32 id = FirstId;
    for (int i = 0; i < runs; ++i) {
        // Which goes first alternates, so that neither always follows the other.
        for (const int baud : {Baud, 0}) {
            // Each unit has an ID of its own, so that an image left from an earlier run cannot pass.
            QFile::remove(counter);
            QFile::remove(counter + QStringLiteral(".lock"));
            const QStringList extra = l.options(counter, id);
            const QByteArray want = Expected(fx, l, id);
            ++id;
            Sent plain, ids;
            const auto sendPlain = [&] { return (plain = Update(bin, work, hex, baud, {}, fx.data, l)).ok; };
            const auto sendIds = [&] { return (ids = Update(bin, work, hex, baud, extra, want, l)).ok; };
            if (!(i % 2 == 0 ? sendPlain() && sendIds() : sendIds() && sendPlain())) {
                std::fprintf(stderr, "bench: a unit-ID run failed or its image is not as asked\n");
                return false;
            }
            (baud ? plainRuns : plainFast).push_back(plain);
            (baud ? idRuns : idFast).push_back(ids);
            if (baud)
                ratios.push_back(Efficiency(ids) / Efficiency(plain));
        }
    }
    const Sent a = Median(plainRuns), b = Median(idRuns);
    const double ratio = Efficiency(b) / Efficiency(a);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const auto unpaced = [](const std::vector<Sent> &v) {
        return Fmt(Median(v, &Sent::p50Us)) + QStringLiteral(" / ") + Fmt(Median(v, &Sent::p99Us)) + QStringLiteral(" | ")
            + Fmt(Median(v, &Sent::cpuUs), 1);
    };
    out << "| as the file stands | " << a.frames << " | " << Fmt(a.idealSec, 3) << " | " << Fmt(a.seconds, 3) << " | "
        << Fmt(Efficiency(a), 4) << " | " << unpaced(plainFast) << " | the file's data, " << Crc(a.crc32) << " |\n"
        << "| with IDs and CRC-32 | " << b.frames << " | " << Fmt(b.idealSec, 3) << " | " << Fmt(b.seconds, 3) << " | "
        << Fmt(Efficiency(b), 4) << " | " << unpaced(idFast) << " | IDs " << FirstId << "-" << id - 1
        << " where asked, CRC-32 fixed up; last " << Crc(idFast.back().crc32) << " |\n\n"
        << "With IDs over without, paced: efficiency " << Fmt(ratio, 4) << " (range over pairs " << Fmt(*low, 4) << "-"
        << Fmt(*high, 4) << "); goal at least 0.99: " << (ratio >= 0.99 ? "met" : "NOT met") << ".\n";
    out.flush();
    return true;
}
