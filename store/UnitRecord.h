#pragma once
// What is kept of one unit: which board got which image, where, when and by whom. One record is a
// line of the report file and a row of a line's database alike; the field names are the same in
// both (the JSON keys and the columns), so that a script reading either meets one vocabulary.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>

namespace store {

struct UnitRecord {
    // The unit's own key, a UUID given when the unit begins: a record delivered twice is one row.
    QString uuid;
    long unit = 0;                // its number in the report, from 1; never given twice in one report
    QDateTime start, end;         // UTC
    QString port;                 // as given
    QString device;               // as opened; empty: null
    QString usb, serial;          // empty: null
    QString file;                 // absolute
    QString sha256;               // of the file as checked; empty: null
    QString result;               // the record's word: "updated", "refused", ... (see the report's table)
    int exit = 0;
    std::uint64_t frames = 0;
    std::int64_t bytes = 0;
    long resends = 0;
    double seconds = 0;
    QString message;
    // Identity; empty: null.
    QString unitId;               // the unit's ID as given to it
    QString patch;                // what was written into the image: "0x1F00=2A000000 0x7FFC=9A3B01C2"
    QString imageSha256;          // of the image the device received, flat from its lowest to its highest address, gaps 0xFF
    QString station;              // the host's name
    QString operatorName;         // the key is "operator"
    QString program;              // "ostra-flash 1.1.0"
    QString profile;              // the profile's name, when one is used
    QString profileSha256;        // of the profile file
};

// The record as a line of the report, newline included: the older fields first, as they always
// stood, then the identity's, so that readers of the older lines keep working.
QByteArray RecordLine(const UnitRecord &record);

} // namespace store
