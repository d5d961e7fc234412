#include "FileLock.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ostra {

FileLock::~FileLock()
{
    release();
}

FileLock::Outcome FileLock::tryLock(const QString &path, SystemError *why)
{
    release();
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        if (why)
            *why = LastError();
        return Outcome::Failed;
    }
    // flock, not fcntl's locks: these belong to the open file, so that another FileLock of this
    // process is refused too, and closing some other descriptor of the file gives nothing back.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        const SystemError e = LastError();
        ::close(fd);
        if (e.code == EWOULDBLOCK)
            return Outcome::HeldElsewhere;
        if (why)
            *why = e;
        return Outcome::Failed;
    }
    m_file = fd;
    m_path = path;
    return Outcome::Taken;
}

void FileLock::release(bool remove)
{
    if (m_file == Closed)
        return;
    if (remove)
        ::unlink(QFile::encodeName(m_path).constData());
    ::close(int(m_file));
    m_file = Closed;
    m_path.clear();
}

} // namespace ostra
