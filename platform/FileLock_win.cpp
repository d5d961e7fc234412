#include "FileLock.h"

#include <windows.h>

namespace ostra {

namespace {

HANDLE Handle(NativeFile f)
{
    return reinterpret_cast<HANDLE>(f);
}

// The byte locked lies far past what the file says of its holder, so that the one kept out can
// still read that (a locked range cannot be read by other handles).
constexpr DWORD LockedHigh = 0x40000000;

} // namespace

FileLock::~FileLock()
{
    release();
}

void FileLock::release(bool remove)
{
    if (m_file == Closed)
        return;
    const HANDLE h = Handle(m_file);
    // Marked for deletion while open (it goes with the last handle), so that no one opens it anew
    // between the lock given back and the file removed.
    if (remove)
        DeleteFileW(reinterpret_cast<const wchar_t *>(m_path.utf16()));
    OVERLAPPED at{};
    at.OffsetHigh = LockedHigh;
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
    m_file = Closed;
    m_path.clear();
}

std::optional<FileLock::Refusal> FileLock::take(const QString &path, const QByteArray &whoWeAre)
{
    release();
    const auto *name = reinterpret_cast<const wchar_t *>(path.utf16());
    // Shared with everyone: the lock, not the share mode, keeps others out, so that they can read
    // who holds it, and the one who finds the holder gone may remove the file.
    const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Refusal{false, {}, LastError()};
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return Refusal{false, {}, SystemError{0, QStringLiteral("not a regular file")}};
    }
    OVERLAPPED at{};
    at.OffsetHigh = LockedHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const SystemError e = LastError();
        Refusal refusal{e.code == ERROR_LOCK_VIOLATION || e.code == ERROR_IO_PENDING, {}, e};
        if (refusal.held) {
            char text[1024];
            DWORD got = 0;
            OVERLAPPED from{};
            if (ReadFile(h, text, sizeof text, &got, &from) && got > 0)
                refusal.holder = QByteArray(text, int(got)).trimmed();
        }
        CloseHandle(h);
        return refusal;
    }
    // Who holds it is a courtesy to the one kept out; the lock holds without it.
    LARGE_INTEGER start{};
    DWORD written = 0;
    if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && SetEndOfFile(h))
        WriteFile(h, whoWeAre.constData(), DWORD(whoWeAre.size()), &written, nullptr);
    m_file = reinterpret_cast<NativeFile>(h);
    m_path = path;
    return std::nullopt;
}

} // namespace ostra
