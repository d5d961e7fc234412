/*
 * Writes a unit's record as one line of JSON: RecordLine passes the fields in a fixed order
 * through a JsonWriter into a local string and returns its bytes, with both times first made into
 * text by Time.
 */
#include "UnitRecord.h"

#include "JsonWriter.h"

namespace store {

namespace {

// ISO 8601 in UTC, to the millisecond; empty when unknown.
QString Time(const QDateTime &t)
{
    // Converting first makes a local 14:00 at UTC+2 come out as 12:00 with a Z.
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

} // namespace

QByteArray RecordLine(const UnitRecord &r)
{
    std::string line;
    // Spares regrowth up to 768 bytes; a longer line still fits, since the string grows.
    line.reserve(768);
    ostra::JsonWriter j(line);
    j.number("unit", r.unit)
        .textOrNull("start", Time(r.start))
        .textOrNull("end", Time(r.end))
        .text("port", r.port)
        .textOrNull("device", r.device)
        .textOrNull("usb", r.usb)
        .textOrNull("serial", r.serial)
        .text("file", r.file)
        .textOrNull("sha256", r.sha256)
        .text("result", r.result)
        .number("exit", r.exit)
        .number("frames", r.frames)
        .number("bytes", r.bytes)
        .number("resends", r.resends)
        .fixed("seconds", r.seconds, 3)
        .text("message", r.message)
        .textOrNull("unit_id", r.unitId)
        .textOrNull("patch", r.patch)
        .textOrNull("image_sha256", r.imageSha256)
        .textOrNull("station", r.station)
        .textOrNull("operator", r.operatorName)
        .textOrNull("program", r.program)
        .textOrNull("profile", r.profile)
        .textOrNull("profile_sha256", r.profileSha256)
        .textOrNull("uuid", r.uuid)
        .end();
    return QByteArray::fromStdString(line);
}

} // namespace store
