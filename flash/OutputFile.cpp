/*
 * Opens a file for writing without blocking, then asks the open descriptor what it really got and
 * closes it again unless that is a regular file. Asking the descriptor, not the path, leaves no
 * gap in which the file could be swapped.
 */
#include "OutputFile.h"

#ifdef Q_OS_UNIX

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flash {

namespace {

QString NotRegular(const struct stat &st)
{
    const char *what = S_ISFIFO(st.st_mode) ? "a FIFO"
        : S_ISCHR(st.st_mode)               ? "a character device"
        : S_ISBLK(st.st_mode)               ? "a block device"
        : S_ISSOCK(st.st_mode)              ? "a socket"
        : S_ISDIR(st.st_mode)               ? "a directory"
                                            : "of another kind";
    return QStringLiteral("not a regular file (%1)").arg(QLatin1String(what));
}

QString SystemReason(int code)
{
    return QStringLiteral("%1 (errno %2)").arg(QString::fromLocal8Bit(std::strerror(code))).arg(code);
}

} // namespace

int OpenOutputFile(const QString &path, int flags, QString &why)
{
    const QByteArray name = QFile::encodeName(path);
    // Without waiting: a FIFO that nobody reads fails at once (ENXIO) instead of blocking the open.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags, 0666);
    struct stat st {};
    if (fd < 0) {
        // Saved first, because the stat below may overwrite errno.
        const int e = errno;
        // For ENXIO the path is looked up to name its kind; if that fails too, the system's reason
        // stands.
        why = e == ENXIO && ::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode) ? NotRegular(st)
                                                                                     : SystemReason(e);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        why = SystemReason(errno);
        ::close(fd);
        return -1;
    }
    // A FIFO that has a reader, or a device, opens without error and is caught only here.
    if (!S_ISREG(st.st_mode)) {
        why = NotRegular(st);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace flash

#endif
