/*
 * Opens a path for writing with Win32 calls and keeps the handle only if it is a disk file. After
 * a successful open(), appendDurably() writes at the end and flushes to the disk, or puts the old
 * size back when the write fails, and takeStream() turns the handle into a C stream. They share
 * m_file, which holds either a handle owned here or Closed; on Closed both refuse.
 */
#include "OutputFile.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace ostra {

namespace {

HANDLE Handle(NativeFile f)
{
    return reinterpret_cast<HANDLE>(f);
}

QString KindOf(DWORD type)
{
    switch (type) {
    case FILE_TYPE_PIPE:
        return QStringLiteral("a pipe");
    case FILE_TYPE_CHAR:
        return QStringLiteral("a character device");
    default:
        return QStringLiteral("of another kind");
    }
}

} // namespace

OutputFile::~OutputFile()
{
    if (m_file != Closed)
        CloseHandle(Handle(m_file));
}

std::optional<SystemError> OutputFile::open(const QString &path, Mode mode)
{
    if (m_file != Closed) {
        CloseHandle(Handle(m_file));
        m_file = Closed;
    }
    const auto *name = reinterpret_cast<const wchar_t *>(path.utf16());
    // Others may read it meanwhile, never write or delete it: a line of ours must not be lost.
    const HANDLE h = CreateFileW(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ, nullptr, mode == Mode::Append ? OPEN_ALWAYS : CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Taken first, since the attribute query below may replace the last error.
        const SystemError e = LastError();
        const DWORD attributes = GetFileAttributesW(name);
        // CreateFileW answers a directory with plain "access denied"; the attributes tell that
        // case from missing rights.
        if (e.code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return SystemError{0, QStringLiteral("not a regular file (a directory)")};
        return e;
    }
    // Device names (NUL, CON, COM1) and pipes open too, but keep nothing.
    if (const DWORD type = GetFileType(h); type != FILE_TYPE_DISK) {
        CloseHandle(h);
        return SystemError{0, QStringLiteral("not a regular file (%1)").arg(KindOf(type))};
    }
    m_file = reinterpret_cast<NativeFile>(h);
    return std::nullopt;
}

std::optional<SystemError> OutputFile::appendDurably(const QByteArray &bytes)
{
    if (m_file == Closed)
        return SystemError{0, QStringLiteral("the file is not open")};
    const HANDLE h = Handle(m_file);
    LARGE_INTEGER before{};
    if (!GetFileSizeEx(h, &before))
        return LastError();
    // At the end, as one write: no other writer shares the file (the share mode).
    if (!SetFilePointerEx(h, before, nullptr, FILE_BEGIN))
        return LastError();
    DWORD done = 0;
    // Code 0 means no failure. A write that succeeds but comes up short has no error of its own,
    // so it is reported as a full disk.
    SystemError failed;
    if (!WriteFile(h, bytes.constData(), DWORD(bytes.size()), &done, nullptr))
        failed = LastError();
    else if (done != DWORD(bytes.size()))
        failed = SystemError{ERROR_HANDLE_DISK_FULL, SystemErrorText(ERROR_HANDLE_DISK_FULL)};
    if (failed.code != 0) {
        LARGE_INTEGER now{};
        // The size itself is compared, not the count in done. If it grew from 1000 to 1020, the
        // pointer goes back to 1000 and SetEndOfFile(), which cuts at the pointer, drops the 20.
        if (GetFileSizeEx(h, &now) && now.QuadPart != before.QuadPart
            && !(SetFilePointerEx(h, before, nullptr, FILE_BEGIN) && SetEndOfFile(h)))
            return SystemError{0, WithCode(failed) + QStringLiteral("; the part written could not be taken back: ")
                                      + WithCode(LastError())};
        return failed;
    }
    if (!FlushFileBuffers(h))
        return LastError();
    return std::nullopt;
}

std::FILE *OutputFile::takeStream(SystemError *why)
{
    if (m_file == Closed) {
        if (why)
            *why = SystemError{0, QStringLiteral("the file is not open")};
        return nullptr;
    }
    // The C library's descriptor owns the handle from here; its stream owns the descriptor.
    const int fd = _open_osfhandle(intptr_t(m_file), _O_WRONLY | _O_BINARY);
    // Nothing has taken the handle over yet: m_file keeps it, and the destructor still closes it.
    if (fd < 0) {
        if (why)
            *why = SystemError{0, QStringLiteral("the file cannot be made a stream")};
        return nullptr;
    }
    // Given up before _fdopen() is tried: on failure _close(fd) closes the handle along with the
    // descriptor, and the destructor must not close it a second time.
    m_file = Closed;
    std::FILE *stream = _fdopen(fd, "wb");
    if (!stream) {
        // Kept before _close(), which may set errno itself.
        const int e = errno;
        _close(fd);
        if (why)
            *why = SystemError{0, ErrnoText(e)};
    }
    return stream;
}

} // namespace ostra
