#pragma once
// A lock a process holds on a file for as long as it lives: the system gives it back when the
// process ends, however it ends (kill -9, a power cut: the next boot holds no lock). So another
// process that takes it learns that the holder is gone. flock on POSIX, LockFileEx on Windows;
// between the processes of one machine (a network share's locks are not relied on).

#include "SystemError.h"

#include <QString>

#include <optional>

namespace ostra {

class FileLock {
public:
    FileLock() = default;
    ~FileLock();  // gives it back
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    enum class Outcome { Taken, HeldElsewhere, Failed };
    // Takes the lock on `path` (the file made when missing) without waiting. HeldElsewhere when
    // another holds it (another process, or another FileLock of this one); Failed with the
    // system's reason in *why.
    Outcome tryLock(const QString &path, SystemError *why = nullptr);
    bool held() const { return m_file != Closed; }
    // Gives it back; with `remove`, the file goes too (it is removed before the lock is given
    // back where the system allows, so that no one takes a lock on a file that is about to go).
    void release(bool remove = false);

private:
    static constexpr qintptr Closed = -1;  // an invalid descriptor, and INVALID_HANDLE_VALUE
    qintptr m_file = Closed;
    QString m_path;
};

} // namespace ostra
