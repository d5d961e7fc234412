/*
 * Builds a FileStamp from what the system tells of an open handle, joining the 32-bit halves it
 * reports. A path is opened just long enough to be checked and stamped, through the same helper
 * that serves a file already open.
 */
#include "FileStamp.h"

#include <windows.h>

namespace ostra {

namespace {

// Widened before the shift, since shifting a 32-bit value by 32 is undefined: high 1 and low 5
// give 4294967301.
std::uint64_t Join(DWORD high, DWORD low)
{
    return (std::uint64_t(high) << 32) | low;
}

std::optional<FileStamp> StampOfHandle(HANDLE h, SystemError *why)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        if (why)
            *why = LastError();
        return std::nullopt;
    }
    FILE_BASIC_INFO basic{};
    // A failure here does not cost the stamp: changed becomes 0, the value for a time not kept.
    const std::int64_t changed =
        GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ? basic.ChangeTime.QuadPart : 0;
    return FileStamp{info.dwVolumeSerialNumber, Join(info.nFileIndexHigh, info.nFileIndexLow),
                     std::int64_t(Join(info.nFileSizeHigh, info.nFileSizeLow)),
                     std::int64_t(Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)),
                     changed};
}

} // namespace

std::optional<FileStamp> StampOfOpenFile(NativeFile file, SystemError *why)
{
    return StampOfHandle(reinterpret_cast<HANDLE>(file), why);
}

std::optional<FileStamp> StampOfPath(const QString &path)
{
    // Attributes only, sharing everything: looking must not stand in anyone's way.
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::optional<FileStamp> stamp;
    BY_HANDLE_FILE_INFORMATION info{};
    // Backup semantics let a folder be opened too, so it is turned away here; the type check goes
    // first and keeps out pipes and character devices.
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)
        && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        stamp = StampOfHandle(h, nullptr);
    CloseHandle(h);
    return stamp;
}

} // namespace ostra
