/*
 * Opens a path for writing with POSIX calls and keeps the descriptor only if it leads to a regular
 * file. After a successful open(), appendDurably() adds bytes and syncs them, cutting a partial
 * write off again, and takeStream() passes the descriptor on to a C stream. They share m_file,
 * which holds either a descriptor owned here or Closed; on Closed both refuse.
 */
#include "OutputFile.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostra {

namespace {

SystemError NotRegular(const struct stat &st)
{
    const char *what = S_ISFIFO(st.st_mode) ? "a FIFO"
        : S_ISCHR(st.st_mode)               ? "a character device"
        : S_ISBLK(st.st_mode)               ? "a block device"
        : S_ISSOCK(st.st_mode)              ? "a socket"
        : S_ISDIR(st.st_mode)               ? "a directory"
                                            : "of another kind";
    return SystemError{0, QStringLiteral("not a regular file (%1)").arg(QLatin1String(what))};
}

} // namespace

OutputFile::~OutputFile()
{
    if (m_file != Closed)
        ::close(int(m_file));
}

std::optional<SystemError> OutputFile::open(const QString &path, Mode mode)
{
    if (m_file != Closed) {
        ::close(int(m_file));
        m_file = Closed;
    }
    const QByteArray name = QFile::encodeName(path);
    const int flags = mode == Mode::Append ? O_APPEND : O_TRUNC;
    // Without waiting: a FIFO that nobody reads fails at once (ENXIO) instead of blocking the open.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags, 0666);
    struct stat st {};
    if (fd < 0) {
        const SystemError e = LastError();
        // ENXIO does not say what is in the way, so the path is looked up to name it: a FIFO
        // without a reader gives "not a regular file (a FIFO)".
        if (e.code == ENXIO && ::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            return NotRegular(st);
        return e;
    }
    if (::fstat(fd, &st) != 0) {
        // Taken before close(), which may change errno.
        const SystemError e = LastError();
        ::close(fd);
        return e;
    }
    // A FIFO that has a reader opens without an error, so the kind is checked here as well.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return NotRegular(st);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_file = fd;
    return std::nullopt;
}

std::optional<SystemError> OutputFile::appendDurably(const QByteArray &bytes)
{
    if (m_file == Closed)
        return SystemError{0, QStringLiteral("the file is not open")};
    const int fd = int(m_file);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return LastError();
    // Lines written now would be lost with it; a file renamed or moved still has a name.
    if (st.st_nlink == 0)
        return SystemError{0, QStringLiteral("it was deleted")};
    const off_t before = st.st_size;
    qsizetype done = 0;
    SystemError failed;
    // One write for the whole; the rest of a short write only to learn the reason.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 sets no errno, so EIO stands for it; going on could loop without end.
        if (n <= 0) {
            failed = n < 0 ? LastError() : SystemError{EIO, SystemErrorText(EIO)};
            break;
        }
        done += n;
    }
    if (failed.code != 0) {
        // With 1000 bytes before, if 20 of 50 go in and the next write fails, the file is cut back
        // to 1000. With nothing written there is nothing to cut.
        if (done > 0 && ::ftruncate(fd, before) != 0)
            return SystemError{0, WithCode(failed) + QStringLiteral("; the part written could not be taken back: ")
                                      + WithCode(LastError())};
        return failed;
    }
    if (::fsync(fd) != 0)
        return LastError();
    return std::nullopt;
}

std::FILE *OutputFile::takeStream(SystemError *why)
{
    std::FILE *stream = m_file == Closed ? nullptr : ::fdopen(int(m_file), "w");
    if (!stream) {
        if (why)
            *why = m_file == Closed ? SystemError{0, QStringLiteral("the file is not open")} : LastError();
        return nullptr;
    }
    // The stream owns the descriptor now, so the destructor must not close it. When fdopen()
    // fails, m_file is left as it was and stays ours.
    m_file = Closed;
    return stream;
}

} // namespace ostra
