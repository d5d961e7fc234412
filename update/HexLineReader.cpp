#include "HexLineReader.h"

#include "SystemError.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#define OSTRA_READ _read
#define OSTRA_CLOSE _close
#else
#include <sys/file.h>
#include <unistd.h>
#define OSTRA_READ ::read
#define OSTRA_CLOSE ::close
#endif

namespace ostra {

namespace {
constexpr unsigned char Lf = 0x0A;
constexpr unsigned char Cr = 0x0D;
constexpr unsigned char CtrlZ = 0x1A;

#ifndef _WIN32
std::int64_t MtimeNs(const struct stat &st)
{
#ifdef __APPLE__
    const timespec &t = st.st_mtimespec;
#else
    const timespec &t = st.st_mtim;
#endif
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
#endif
} // namespace

EHexFile::EHexFile(const QString &operation, const QString &path, int code, const QString &reason)
    : std::runtime_error((operation + QLatin1Char(' ') + path + QLatin1String(": ") + reason).toStdString()),
      m_path(path), m_code(code), m_reason(reason)
{
    m_message = operation + QLatin1String(" \"") + path + QLatin1String("\": ") + reason;
    if (code > 0)
        m_message += QLatin1String(" (Error: ") + QString::number(code) + QLatin1Char(')');
}

EHexFile EHexFile::Changed(const QString &path)
{
    EHexFile e(QStringLiteral("Cannot read"), path, 0, QStringLiteral("the file changed while it was sent"));
    e.m_message = e.m_reason;
    return e;
}

HexLineReader::~HexLineReader()
{
    if (m_fd >= 0)
        OSTRA_CLOSE(m_fd);
}

void HexLineReader::open(const QString &path, bool watchForChanges)
{
    close();
#ifdef _WIN32
    // Read-only; others may read the file while it is open, but not write it.
    int fd = -1;
    if (_wsopen_s(&fd, reinterpret_cast<const wchar_t *>(path.utf16()), _O_RDONLY | _O_BINARY, _SH_DENYWR, 0) != 0)
        fd = -1;
#else
    // Read-only. Others may still write the file meanwhile: POSIX has no deny-write share.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
#endif
    if (fd < 0) {
        const int e = errno;
        throw EHexFile(QStringLiteral("Cannot open"), path, e, ErrnoText(e));
    }
    m_size = 0;
#ifndef _WIN32
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        throw EHexFile(QStringLiteral("Cannot open"), path, e,
                       e == EISDIR ? ErrnoText(e) : QStringLiteral("Not a regular file"));
    }
    // Reads of a regular file never wait; the flag only kept a FIFO from blocking the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // POSIX has no deny-write share; a shared advisory lock makes cooperating writers wait. One
    // that holds its lock now is writing the file: what is there is not the file yet. A file system
    // without these locks just goes without.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        throw EHexFile(QStringLiteral("Cannot open"), path, EWOULDBLOCK,
                       QStringLiteral("another program is writing the file (it holds a lock on it)"));
    }
    m_size = std::int64_t(st.st_size);
    m_mtimeNs = MtimeNs(st);
    m_device = std::uint64_t(st.st_dev);
    m_inode = std::uint64_t(st.st_ino);
#else
    m_size = std::int64_t(_filelengthi64(fd));
#endif
    m_fd = fd;
    m_path = path;
    m_pos = m_len = 0;
    m_eof = false;
    m_taken = 0;
    m_midLine = false;
    m_lineNumber = 0;
    // Windows' deny-write share already keeps the open file as it is.
#ifndef _WIN32
    m_watch = watchForChanges;
#endif
    m_digesting = watchForChanges;
    m_ended = false;
    m_digest.reset();
    m_digestedInBuf = 0;
    m_digested = 0;
}

void HexLineReader::close()
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    m_fd = -1;
    if (OSTRA_CLOSE(fd) != 0) {
        const int e = errno;
        throw EHexFile(QStringLiteral("Cannot close"), m_path, e, ErrnoText(e));
    }
}

void HexLineReader::checkUnchanged(bool atEnd)
{
#ifndef _WIN32
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        const int e = errno;
        throw EHexFile(QStringLiteral("Cannot read"), m_path, e, ErrnoText(e));
    }
    bool changed = std::int64_t(st.st_size) != m_size || MtimeNs(st) != m_mtimeNs;
    if (!changed) {
        // Another file put in its place (saved by renaming over it) is a change; a name that now
        // names nothing, or no file, leaves the open file's content as it was.
        struct stat named {};
        changed = ::stat(QFile::encodeName(m_path).constData(), &named) == 0 && S_ISREG(named.st_mode)
            && (std::uint64_t(named.st_dev) != m_device || std::uint64_t(named.st_ino) != m_inode);
    }
    // The modification time is only as fine as the file system's clock (2 s on FAT, a timer tick on
    // older kernels) and can be set back, so a rewrite of the same size may not show in it; the
    // bytes themselves do.
    if (!changed && atEnd)
        changed = !sameContentAsRead();
    if (changed)
        throw EHexFile::Changed(m_path);
#else
    (void)atEnd;
#endif
}

bool HexLineReader::sameContentAsRead()
{
#ifndef _WIN32
    QCryptographicHash again(QCryptographicHash::Sha256);
    char block[8192];  // on the stack: nothing is allocated for this
    for (std::int64_t at = 0; at < m_digested;) {
        const auto got = ::pread(m_fd, block, size_t(std::min<std::int64_t>(sizeof block, m_digested - at)), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int e = errno;
            throw EHexFile(QStringLiteral("Cannot read"), m_path, e, ErrnoText(e));
        }
        if (got == 0)
            return false;
        again.addData(QByteArrayView(block, got));
        at += got;
    }
    return again.result() == m_digest.result();
#else
    return true;
#endif
}

void HexLineReader::digestUpTo(int end)
{
    if (!m_digesting || end <= m_digestedInBuf)
        return;
    m_digest.addData(QByteArrayView(reinterpret_cast<const char *>(m_buf) + m_digestedInBuf, end - m_digestedInBuf));
    m_digested += end - m_digestedInBuf;
    m_digestedInBuf = end;
}

bool HexLineReader::fill()
{
    if (m_eof)
        return false;
    // Only called once the buffer has been taken to its end.
    digestUpTo(m_len);
    if (m_watch)
        checkUnchanged(false);
    for (;;) {
        const auto got = OSTRA_READ(m_fd, m_buf, sizeof m_buf);
        if (got > 0) {
            m_pos = 0;
            m_len = int(got);
            m_digestedInBuf = 0;
            m_taken += got;
            return true;
        }
        if (got == 0) {
            m_eof = true;
            // Cut short while it was read: what follows was never seen, so the end is no end.
            if (m_taken < m_size)
                throw EHexFile(QStringLiteral("Cannot read"), m_path, 0,
                               QStringLiteral("the file became shorter while it was read (%1 of %2 bytes)")
                                   .arg(m_taken)
                                   .arg(m_size));
            return false;
        }
        if (errno == EINTR)
            continue;
        const int e = errno;
        throw EHexFile(QStringLiteral("Cannot read"), m_path, e, ErrnoText(e));
    }
}

int HexLineReader::peekByte()
{
    if (m_pos >= m_len && !fill())
        return -1;
    return m_buf[m_pos];
}

std::uint64_t HexLineReader::passRestOfLine()
{
    // Every CR is dropped from a line, the one before its LF and any on its own, so what counts
    // is the bytes before the LF that are not CR.
    std::uint64_t counted = 0;
    for (;;) {
        if (m_pos >= m_len && !fill())
            break;
        const unsigned char *from = m_buf + m_pos;
        const auto *lf = static_cast<const unsigned char *>(std::memchr(from, Lf, size_t(m_len - m_pos)));
        const unsigned char *to = lf ? lf : m_buf + m_len;
        counted += std::uint64_t(to - from) - std::uint64_t(std::count(from, to, Cr));
        m_pos = int(to - m_buf) + (lf ? 1 : 0);
        if (lf)
            break;
    }
    m_midLine = false;
    return counted;
}

bool HexLineReader::next(Line &line, std::uint64_t stopAfter)
{
    if (m_fd < 0)
        return false;
    if (m_midLine)
        passRestOfLine();
    const int first = peekByte();
    if (first < 0 || first == CtrlZ) {
        // Where the file ends for its lines: what follows a Ctrl-Z is no part of what was taken.
        digestUpTo(first < 0 ? m_len : m_pos + 1);
        if (m_watch)
            checkUnchanged(true);
        m_ended = true;
        return false;
    }

    line.length = 0;
    line.complete = true;
    line.number = ++m_lineNumber;
    // Every CR is dropped from a line (the one of a CR LF, and any on its own), so a line is the
    // bytes up to its LF that are not CR.
    const std::uint64_t keep = stopAfter ? std::min<std::uint64_t>(stopAfter + 1, Keep) : Keep;
    for (;;) {
        if (m_pos >= m_len && !fill())
            return true;
        const unsigned char *from = m_buf + m_pos;
        const auto *lf = static_cast<const unsigned char *>(std::memchr(from, Lf, size_t(m_len - m_pos)));
        const unsigned char *to = lf ? lf : m_buf + m_len;
        const unsigned char *p = from;
        for (; p < to && line.length < keep; ++p)
            if (*p != Cr)
                line.text[line.length++] = char(*p);
        if (line.length == keep && (p < to || !lf)) {
            m_pos = int(p - m_buf);
            if (stopAfter) {
                // Past the limit: the caller needs no more of this line.
                line.complete = false;
                m_midLine = true;
            } else {
                // Nothing more is kept: the rest is only counted, a buffer at a time.
                line.length += passRestOfLine();
            }
            return true;
        }
        m_pos = int(to - m_buf) + (lf ? 1 : 0);
        if (lf)
            return true;
    }
}

} // namespace ostra
