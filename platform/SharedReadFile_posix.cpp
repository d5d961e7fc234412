#include "SharedReadFile.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostra {

SharedReadFile::~SharedReadFile()
{
    if (m_file != Closed)
        ::close(int(m_file));
}

std::optional<SystemError> SharedReadFile::open(const QString &path)
{
    close();
    // Non-blocking only so that a FIFO cannot hold up the open; reads of a regular file never wait.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return LastError();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode))
            return SystemError{EISDIR, SystemErrorText(EISDIR)};
        return SystemError{EINVAL, QStringLiteral("Not a regular file")};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // One that holds its lock now is writing the file: what is there is not the file yet. A file
    // system without these locks just goes without.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return SystemError{EWOULDBLOCK, QStringLiteral("another program is writing the file (it holds a lock on it)")};
    }
    m_file = fd;
    return std::nullopt;
}

std::optional<SystemError> SharedReadFile::close()
{
    if (m_file == Closed)
        return std::nullopt;
    const int fd = int(m_file);
    m_file = Closed;
    if (::close(fd) != 0)
        return LastError();
    return std::nullopt;
}

qint64 SharedReadFile::read(void *data, qint64 count, SystemError *why)
{
    for (;;) {
        const ssize_t got = ::read(int(m_file), data, size_t(count));
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (why)
            *why = LastError();
        return -1;
    }
}

qint64 SharedReadFile::readAt(void *data, qint64 count, qint64 offset, SystemError *why)
{
    for (;;) {
        const ssize_t got = ::pread(int(m_file), data, size_t(count), off_t(offset));
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (why)
            *why = LastError();
        return -1;
    }
}

} // namespace ostra
