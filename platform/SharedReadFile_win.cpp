#include "SharedReadFile.h"

#include <windows.h>

namespace ostra {

namespace {

HANDLE Handle(NativeFile f)
{
    return reinterpret_cast<HANDLE>(f);
}

} // namespace

SharedReadFile::~SharedReadFile()
{
    if (m_file != Closed)
        CloseHandle(Handle(m_file));
}

std::optional<SystemError> SharedReadFile::open(const QString &path)
{
    close();
    const auto *name = reinterpret_cast<const wchar_t *>(path.utf16());
    // Readers may share it; a writer, or one who would rename or delete it, is refused while it is
    // open, and one writing it now refuses us (ERROR_SHARING_VIOLATION).
    const HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const SystemError e = LastError();
        // A folder refuses this open as "access denied", which would send the operator after rights.
        const DWORD attributes = GetFileAttributesW(name);
        if (e.code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return SystemError{0, QStringLiteral("Is a directory")};
        return e;
    }
    // Device names (NUL, COM1, CON) open too, but are no files.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return SystemError{0, QStringLiteral("Not a regular file")};
    }
    m_file = reinterpret_cast<NativeFile>(h);
    return std::nullopt;
}

std::optional<SystemError> SharedReadFile::close()
{
    if (m_file == Closed)
        return std::nullopt;
    const HANDLE h = Handle(m_file);
    m_file = Closed;
    if (!CloseHandle(h))
        return LastError();
    return std::nullopt;
}

qint64 SharedReadFile::read(void *data, qint64 count, SystemError *why)
{
    DWORD got = 0;
    if (!ReadFile(Handle(m_file), data, DWORD(qMin<qint64>(count, MAXDWORD)), &got, nullptr)) {
        if (why)
            *why = LastError();
        return -1;
    }
    return qint64(got);
}

qint64 SharedReadFile::readAt(void *data, qint64 count, qint64 offset, SystemError *why)
{
    // A positioned read on a handle without overlapped I/O moves its position too: put it back.
    const HANDLE h = Handle(m_file);
    LARGE_INTEGER here{};
    if (!SetFilePointerEx(h, LARGE_INTEGER{}, &here, FILE_CURRENT)) {
        if (why)
            *why = LastError();
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = DWORD(quint64(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(quint64(offset) >> 32);
    DWORD got = 0;
    const bool ok = ReadFile(h, data, DWORD(qMin<qint64>(count, MAXDWORD)), &got, &at);
    const SystemError e = ok ? SystemError{} : LastError();
    SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    if (ok)
        return qint64(got);
    // Past the end is the end, as pread has it.
    if (e.code == ERROR_HANDLE_EOF)
        return 0;
    if (why)
        *why = e;
    return -1;
}

} // namespace ostra
