#include "FileLock.h"

#include <windows.h>

namespace ostra {

namespace {

HANDLE Handle(qintptr f)
{
    return reinterpret_cast<HANDLE>(f);
}

} // namespace

FileLock::~FileLock()
{
    release();
}

FileLock::Outcome FileLock::tryLock(const QString &path, SystemError *why)
{
    release();
    const auto *name = reinterpret_cast<const wchar_t *>(path.utf16());
    // Shared opens: the lock, not the share mode, says who holds it; delete shared so that the
    // one who finds the holder gone may remove the file.
    const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (why)
            *why = LastError();
        return Outcome::Failed;
    }
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const SystemError e = LastError();
        CloseHandle(h);
        if (e.code == ERROR_LOCK_VIOLATION || e.code == ERROR_IO_PENDING)
            return Outcome::HeldElsewhere;
        if (why)
            *why = e;
        return Outcome::Failed;
    }
    m_file = reinterpret_cast<qintptr>(h);
    m_path = path;
    return Outcome::Taken;
}

void FileLock::release(bool remove)
{
    if (m_file == Closed)
        return;
    // Marked for deletion while open (it goes with the last handle), so that no one opens it anew
    // between the lock given back and the file removed.
    if (remove)
        DeleteFileW(reinterpret_cast<const wchar_t *>(m_path.utf16()));
    CloseHandle(Handle(m_file));
    m_file = Closed;
    m_path.clear();
}

} // namespace ostra
