/*
 * Writes and flushes a temporary beside the file, closes it, then moves it over the old name; a
 * failure after the open deletes the temporary and returns the reason.
 */
#include "DurableFile.h"

#include <windows.h>

namespace ostra {

std::optional<SystemError> ReplaceFileDurably(const QString &path, const QByteArray &bytes)
{
    const QString temp = path + QStringLiteral(".new");
    const auto *name = reinterpret_cast<const wchar_t *>(path.utf16());
    const auto *tempName = reinterpret_cast<const wchar_t *>(temp.utf16());
    const HANDLE h = CreateFileW(tempName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return LastError();
    // Closed before it is deleted: the handle was opened with no sharing, so the deletion would
    // fail while it is open.
    auto fail = [&](const SystemError &e) {
        CloseHandle(h);
        DeleteFileW(tempName);
        return e;
    };
    DWORD done = 0;
    if (!WriteFile(h, bytes.constData(), DWORD(bytes.size()), &done, nullptr))
        return fail(LastError());
    // WriteFile reported success here, so there is no error to fetch and the code is supplied by
    // hand.
    if (done != DWORD(bytes.size()))
        return fail(SystemError{ERROR_HANDLE_DISK_FULL, SystemErrorText(ERROR_HANDLE_DISK_FULL)});
    if (!FlushFileBuffers(h))
        return fail(LastError());
    // The move needs the handle gone too, for it shares nothing.
    CloseHandle(h);
    // Write-through: the call returns once the rename is on the disk.
    if (!MoveFileExW(tempName, name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const SystemError e = LastError();
        DeleteFileW(tempName);
        return e;
    }
    return std::nullopt;
}

std::optional<SystemError> FlushFolderOf(const QString &)
{
    return std::nullopt;
}

} // namespace ostra
