#pragma once
// A regular file open for reading that others may read meanwhile but, as far as the system lets
// us, not write. Windows refuses writers while it is open (the share mode); POSIX has no such
// share, so a shared advisory lock makes cooperating writers wait, and a reader that must notice
// the others compares stamps (FileStamp.h).

#include "FileStamp.h"
#include "SystemError.h"

#include <QString>

#include <optional>

namespace ostra {

class SharedReadFile {
public:
    SharedReadFile() = default;
    ~SharedReadFile();  // closes, quietly
    SharedReadFile(const SharedReadFile &) = delete;
    SharedReadFile &operator=(const SharedReadFile &) = delete;

    // Regular files only: a FIFO or a device would block or never end. A writer that holds the
    // file now (its lock, or its open on Windows) is refused with the reason. nullopt when open.
    std::optional<SystemError> open(const QString &path);
    // nullopt when closed cleanly (or not open).
    std::optional<SystemError> close();
    bool isOpen() const { return m_file != Closed; }
    NativeFile native() const { return m_file; }

    // Up to count bytes from where the last read ended: how many, 0 at the end, -1 with *why.
    qint64 read(void *data, qint64 count, SystemError *why);
    // The same from offset, without moving where read() goes on.
    qint64 readAt(void *data, qint64 count, qint64 offset, SystemError *why);

private:
    static constexpr NativeFile Closed = -1;  // an invalid descriptor, and INVALID_HANDLE_VALUE
    NativeFile m_file = Closed;
};

} // namespace ostra
