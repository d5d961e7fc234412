#pragma once
// What a station records of the firmware file it sends: where it is and its SHA-256.

#include "FileStamp.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace flash {

// Which file, at which state: a check with other stamps before and after read a file that changed.
using ostra::FileStamp;

struct FileFacts {
    QString path;       // absolute
    QByteArray sha256;  // lower-case hex, of the whole file
    // Lower-case hex SHA-256 of what a reader of its lines takes: the bytes up to a Ctrl-Z where a
    // line would begin, that Ctrl-Z included; without one, the whole file (then equal to sha256).
    QByteArray takenSha256;
    std::optional<FileStamp> stamp;  // as read; absent where the system gives none
    // The bytes hashed, kept so that what is sent is what was hashed (and checked) whatever becomes
    // of the file; absent for a file above MaxKeptContent, which is read from the disk for each unit.
    std::shared_ptr<const QByteArray> content;
};

// Firmware files are small; one above this is not kept in memory.
constexpr qint64 MaxKeptContent = 64 * 1024 * 1024;

// Reads the whole file, and keeps it when it is at most `keepUpTo` bytes. Throws ostra::EHexFile
// with the system's reason when it cannot.
FileFacts ReadFileFacts(const QString &path, qint64 keepUpTo = MaxKeptContent);

// The file the path names now; absent when it names nothing readable or the system gives no stamp.
std::optional<FileStamp> StampOf(const QString &path);

} // namespace flash
