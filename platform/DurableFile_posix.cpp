/*
 * Replaces a file by way of a temporary beside it: write, flush, close, rename, then flush the
 * folder, in that order, so that the new name does not reach the disk ahead of its content. A step
 * that fails between the open and the rename removes the temporary.
 */
#include "DurableFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostra {

namespace {

std::optional<SystemError> WriteAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return LastError();
        // A write of nothing sets no errno; told as a full disk, it also keeps the loop from
        // spinning.
        if (n == 0)
            return SystemError{ENOSPC, SystemErrorText(ENOSPC)};
        done += n;
    }
    return std::nullopt;
}

} // namespace

std::optional<SystemError> ReplaceFileDurably(const QString &path, const QByteArray &bytes)
{
    const QByteArray name = QFile::encodeName(path);
    const QByteArray temp = name + ".new";
    // O_NOFOLLOW: a link left at the temporary name would send the content elsewhere.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return LastError();
    // Callers take the reason before this runs, since close and unlink may change errno.
    auto fail = [&](const SystemError &e) {
        ::close(fd);
        ::unlink(temp.constData());
        return e;
    };
    struct stat old {};
    // The mask drops the file type and keeps the permission bits: 0100640 gives 0640. With no old
    // file, stat fails and the creation mode stays.
    if (::stat(name.constData(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0)
        return fail(LastError());
    if (auto e = WriteAll(fd, bytes))
        return fail(*e);
    if (::fsync(fd) != 0)
        return fail(LastError());
    // Not through fail, which would close the descriptor again when its number may already be
    // another file's.
    if (::close(fd) != 0) {
        const SystemError e = LastError();
        ::unlink(temp.constData());
        return e;
    }
    if (::rename(temp.constData(), name.constData()) != 0) {
        const SystemError e = LastError();
        ::unlink(temp.constData());
        return e;
    }
    return FlushFolderOf(path);
}

std::optional<SystemError> FlushFolderOf(const QString &path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return LastError();
    // Some file systems cannot flush a folder (EINVAL); their renames last without it.
    const bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
    const SystemError e = flushed ? SystemError{} : LastError();
    ::close(fd);
    if (!flushed)
        return e;
    return std::nullopt;
}

} // namespace ostra
