#pragma once
// What a station records of the firmware file it sends: where it is and its SHA-256.

#include <QByteArray>
#include <QString>

namespace flash {

struct FileFacts {
    QString path;       // absolute
    QByteArray sha256;  // lower-case hex
};

// Reads the whole file. Throws ostra::EHexFile with the system's reason when it cannot.
FileFacts ReadFileFacts(const QString &path);

} // namespace flash
