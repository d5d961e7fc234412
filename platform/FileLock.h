#pragma once
// One process at a time on a file it changes (a unit ID counter, a list's progress): a lock file
// beside it, which the system holds for whoever took it and lets go when that one closes it or
// ends, however it ends: a process killed keeps no one out. flock on POSIX, LockFileEx on Windows;
// both are held by the open file, so a second take in the same process is refused as well. The
// lock file says who holds it, for the one kept out; it is left in place afterwards (deleting it
// would let two take two different files of one name), unless the one that holds it removes it on
// the way out (a store's session ended cleanly: no one is left to learn the holder is gone).

#include "FileStamp.h"
#include "SystemError.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace ostra {

class FileLock {
public:
    struct Refusal {
        bool held = false;   // another holds it; `holder` is what it wrote of itself (may be empty)
        QByteArray holder;
        SystemError error;   // the system's reason, the kept-out one's too
    };

    FileLock() = default;
    ~FileLock();  // lets go
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Never waits. Made when missing (regular files only); `whoWeAre` replaces what the lock file
    // says once it is ours. nullopt when held.
    std::optional<Refusal> take(const QString &path, const QByteArray &whoWeAre);
    // With `remove`, the file goes first, while still held, so that no one takes a lock on a file
    // that is about to go.
    void release(bool remove = false);
    bool isHeld() const { return m_file != Closed; }

private:
    static constexpr NativeFile Closed = -1;  // an invalid descriptor, and INVALID_HANDLE_VALUE
    NativeFile m_file = Closed;
    QString m_path;
};

} // namespace ostra
