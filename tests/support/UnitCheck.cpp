/*
 * Compares a host's report row with the device's record of the same unit and with the firmware
 * file both worked from. FileOnWireOf reduces the file to running frame totals, data size and CRC,
 * and UnitRecordFromJson turns a recorded line back into a UnitRecord. UnitMismatch takes both
 * with the row and joins every difference it finds into one string.
 */
#include "UnitCheck.h"

#include "Checksums.h"
#include "HexFixture.h"

#include <QJsonDocument>
#include <QStringList>

#include <algorithm>

namespace {

// JSON numbers are doubles, exact for whole numbers up to 2^53. A key that is missing or holds no
// number gives 0, not an error.
long Num(const QJsonObject &o, const char *key) { return long(o.value(QLatin1String(key)).toDouble()); }
QString Str(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toString(); }

} // namespace

FileOnWire FileOnWireOf(const HexFixture &fx)
{
    FileOnWire w;
    // prefix[k] is the byte total of the first k frames, so it starts with 0 for none: frames of
    // 44 and 12 bytes give 0, 44, 56, and frames() is 2.
    w.prefix.push_back(0);
    for (const QByteArray &frame : FramesOf(fx.text)) {
        w.prefix.push_back(w.prefix.back() + frame.size());
        // 0 means no frame was seen yet; a plain minimum would stay at 0 for good.
        w.shortest = w.shortest ? std::min<long>(w.shortest, frame.size()) : frame.size();
        w.longest = std::max<long>(w.longest, frame.size());
    }
    w.imageBytes = fx.data.size();
    w.crc32 = ostra::Crc32::of(fx.data.constData(), std::size_t(fx.data.size()));
    return w;
}

std::optional<devsim::UnitRecord> UnitRecordFromJson(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    devsim::UnitRecord r;
    const QString end = Str(o, "end");
    bool known = false;
    // An end that matches no known name, or is missing, rejects the line; the other fields are not
    // checked and fall back to 0 or an empty string.
    for (devsim::UnitEnd e : {devsim::UnitEnd::Done, devsim::UnitEnd::Pulled, devsim::UnitEnd::PowerOn,
                              devsim::UnitEnd::Stopped}) {
        if (end == QLatin1String(devsim::UnitEndName(e))) {
            r.end = e;
            known = true;
        }
    }
    if (!known)
        return std::nullopt;
    r.port = Str(o, "port").toStdString();
    r.faults = Str(o, "faults").toStdString();
    devsim::Summary &s = r.summary;
    s.cycle = Num(o, "cycle");
    s.done = Str(o, "result") == QLatin1String("done");
    s.frames = Num(o, "frames");
    s.accepted = Num(o, "accepted");
    s.refused = Num(o, "refused");
    s.resends = Num(o, "resends");
    s.bytes = std::uint64_t(Num(o, "bytes"));
    s.imageBytes = std::uint64_t(Num(o, "image_bytes"));
    s.imageBase = std::uint32_t(Num(o, "image_base"));
    s.crc32 = std::uint32_t(Num(o, "crc32"));
    s.prompts = Num(o, "prompts");
    s.violations = Num(o, "violations");
    return r;
}

QString UnitMismatch(const QJsonObject &h, const devsim::UnitRecord &d, const FileOnWire &w)
{
    QStringList bad;
    // Collects instead of stopping at the first difference, so one call tells them all.
    auto expect = [&bad](bool ok, const QString &what) {
        if (!ok)
            bad << what;
    };
    const devsim::Summary &s = d.summary;
    const long hFrames = Num(h, "frames"), hResends = Num(h, "resends"), hBytes = Num(h, "bytes");
    const long dBytes = long(s.bytes);
    expect(Num(h, "unit") == s.cycle, QStringLiteral("unit %1 against cycle %2").arg(Num(h, "unit")).arg(s.cycle));
    expect(Str(h, "device") == QString::fromStdString(d.port),
           QStringLiteral("device %1 in the report, %2 on the device").arg(Str(h, "device"), QString::fromStdString(d.port)));
    expect(s.violations == 0, QStringLiteral("the device saw %1 bytes out of protocol").arg(s.violations));
    expect(s.frames == s.accepted + s.refused, QStringLiteral("the device's frames are not accepted + refused"));
    // The device's bytes: the accepted frames, then the refused ones, each one of the file's frames.
    const long acceptedBytes = s.accepted >= 0 && s.accepted <= w.frames() ? w.prefix[std::size_t(s.accepted)] : -1;
    // Which frames were refused is not recorded, so only a range can be checked: with frames of 12
    // to 44 bytes, 2 refused ones must account for 24 to 88 bytes beyond the accepted ones.
    expect(dBytes - acceptedBytes >= s.refused * w.shortest && dBytes - acceptedBytes <= s.refused * w.longest,
           QStringLiteral("device bytes %1 are not its accepted frames and %2 refused ones").arg(dBytes).arg(s.refused));
    switch (d.end) {
    case devsim::UnitEnd::Done:
        expect(Str(h, "result") == QLatin1String("updated") && Num(h, "exit") == 0,
               QStringLiteral("updated on the device, %1 (exit %2) in the report").arg(Str(h, "result")).arg(Num(h, "exit")));
        expect(hFrames == s.accepted && s.accepted == w.frames(),
               QStringLiteral("frames %1, accepted %2, file %3").arg(hFrames).arg(s.accepted).arg(w.frames()));
        expect(hResends == s.refused && s.refused == s.resends,
               QStringLiteral("resends %1, refused %2, resends seen %3").arg(hResends).arg(s.refused).arg(s.resends));
        expect(hBytes == w.prefix.back(), QStringLiteral("bytes %1, file %2").arg(hBytes).arg(w.prefix.back()));
        expect(long(s.imageBytes) == w.imageBytes && s.crc32 == w.crc32,
               QStringLiteral("the device's image is not the file's data"));
        break;
    case devsim::UnitEnd::Pulled: {
        // The frame (or resend) written as the port went, and the answer to the device's last frame,
        // which the host may or may not have read first.
        expect(Str(h, "result") == QLatin1String("port-error") && Num(h, "exit") == 3,
               QStringLiteral("pulled on the device, %1 (exit %2) in the report").arg(Str(h, "result")).arg(Num(h, "exit")));
        const long inFlight = hFrames + hResends - s.frames;
        expect(inFlight == 0 || inFlight == 1,
               QStringLiteral("frames %1 + resends %2 sent, %3 received").arg(hFrames).arg(hResends).arg(s.frames));
        // The last answer may have gone unread. With 5 frames accepted the host may count 5, or 6
        // when the next one was already written; a refusal it never read leaves its resends one
        // below the device's refused count.
        expect(hFrames == s.accepted || hFrames == s.accepted + 1,
               QStringLiteral("frames %1, accepted %2").arg(hFrames).arg(s.accepted));
        expect(hResends == s.refused || hResends + 1 == s.refused,
               QStringLiteral("resends %1, refused %2").arg(hResends).arg(s.refused));
        // If the last acceptance went unread, the row's bytes stop one frame short: for 5
        // accepted, prefix[4] passes as well as prefix[5]. The test for accepted > 0 keeps that
        // index from going below zero.
        expect(hBytes == acceptedBytes
                   || (s.accepted > 0 && s.accepted <= w.frames() && hBytes == w.prefix[std::size_t(s.accepted - 1)]),
               QStringLiteral("bytes %1, accepted frames' bytes %2").arg(hBytes).arg(acceptedBytes));
        break;
    }
    case devsim::UnitEnd::PowerOn:
    case devsim::UnitEnd::Stopped:
        bad << QStringLiteral("the device's unit ended by %1").arg(QLatin1String(devsim::UnitEndName(d.end)));
        break;
    }
    return bad.join(QStringLiteral("; "));
}
