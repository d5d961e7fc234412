#pragma once
// What tells one file from another, and one state of a file from the next: where it lives (the
// device and inode on POSIX, the volume serial number and file index on Windows), its size and its
// last write and last change.

#include "SystemError.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <optional>

namespace ostra {

// An open file as the system knows it: a descriptor on POSIX, a HANDLE on Windows.
using NativeFile = qintptr;

struct FileStamp {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::int64_t size = 0;
    // The last write, in the system's own unit and epoch (ns since 1970 on POSIX, 100 ns since 1601
    // on Windows); only compared. As fine as the file system keeps it (2 s on FAT).
    std::int64_t modified = 0;
    // The last change of the file or of what is known of it (the change time), in the same unit;
    // a rewrite that sets the modification time back still moves it. 0 where the system keeps none.
    std::int64_t changed = 0;

    bool SameFile(const FileStamp &other) const { return volume == other.volume && file == other.file; }
    bool operator==(const FileStamp &) const = default;
};

// The stamp of an open file; nullopt with the system's reason in *why when it cannot be had.
std::optional<FileStamp> StampOfOpenFile(NativeFile file, SystemError *why = nullptr);

// The stamp of what a path names now, when that is a regular file; nullopt when it names nothing
// or something else.
std::optional<FileStamp> StampOfPath(const QString &path);

} // namespace ostra
