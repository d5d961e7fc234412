#include "FileLock.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostra {

FileLock::~FileLock()
{
    release();
}

void FileLock::release(bool remove)
{
    if (m_file == Closed)
        return;
    if (remove)
        ::unlink(QFile::encodeName(m_path).constData());
    // Closing the last descriptor of the open file lets go of its lock.
    ::close(int(m_file));
    m_file = Closed;
    m_path.clear();
}

std::optional<FileLock::Refusal> FileLock::take(const QString &path, const QByteArray &whoWeAre)
{
    release();
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0)
        return Refusal{false, {}, LastError()};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const SystemError e = S_ISREG(st.st_mode) ? LastError() : SystemError{0, QStringLiteral("not a regular file")};
        ::close(fd);
        return Refusal{false, {}, e};
    }
    // flock, not fcntl's locks: those belong to the process, so a second take of ours would pass,
    // and closing any descriptor of the file would drop them.
    int locked;
    do
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const SystemError e = LastError();
        Refusal refusal{e.code == EWOULDBLOCK, {}, e};
        if (refusal.held) {
            char text[1024];
            const ssize_t got = ::pread(fd, text, sizeof text, 0);
            if (got > 0)
                refusal.holder = QByteArray(text, int(got)).trimmed();
        }
        ::close(fd);
        return refusal;
    }
    // Who holds it is a courtesy to the one kept out; the lock holds without it.
    if (::ftruncate(fd, 0) == 0) {
        const ssize_t written = ::pwrite(fd, whoWeAre.constData(), size_t(whoWeAre.size()), 0);
        (void)written;
    }
    m_file = fd;
    m_path = path;
    return std::nullopt;
}

} // namespace ostra
