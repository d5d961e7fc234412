/*
 * Fills a FileStamp from stat: device and inode for identity, the size, and both times as
 * nanoseconds in one number.
 */
#include "FileStamp.h"

#include <QFile>

#include <sys/stat.h>

namespace ostra {

namespace {

FileStamp StampOf(const struct stat &st)
{
#ifdef __APPLE__
    const timespec &t = st.st_mtimespec;
    const timespec &c = st.st_ctimespec;
#else
    const timespec &t = st.st_mtim;
    const timespec &c = st.st_ctim;
#endif
    // Seconds are widened before multiplying, so a 32-bit time_t does not overflow: 5 s and 20 ns
    // become 5000000020.
    return FileStamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                     std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec,
                     std::int64_t(c.tv_sec) * 1000000000 + c.tv_nsec};
}

} // namespace

std::optional<FileStamp> StampOfOpenFile(NativeFile file, SystemError *why)
{
    struct stat st {};
    if (::fstat(int(file), &st) != 0) {
        if (why)
            *why = LastError();
        return std::nullopt;
    }
    return StampOf(st);
}

std::optional<FileStamp> StampOfPath(const QString &path)
{
    struct stat st {};
    // stat follows links, so a link to a regular file gives its target's stamp; a folder gives
    // nullopt.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return StampOf(st);
}

} // namespace ostra
