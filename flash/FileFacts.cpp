#include "FileFacts.h"

#include "HexLineReader.h"
#include "SystemError.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace flash {

namespace {

// Where a file's lines end for their reader: just after the first Ctrl-Z where a line would begin
// (the first byte, or one after an LF). Fed the file's blocks in order.
class LinesEnd {
public:
    void scan(const char *data, qsizetype size)
    {
        if (m_end >= 0 || size == 0)
            return;
        for (const char *at = data; const void *z = std::memchr(at, CtrlZ, std::size_t(data + size - at));) {
            const char *p = static_cast<const char *>(z);
            if (p == data ? m_lineStart : p[-1] == '\n') {
                m_end = m_offset + (p + 1 - data);
                return;
            }
            at = p + 1;
        }
        m_offset += size;
        m_lineStart = data[size - 1] == '\n';
    }
    // The bytes up to there, that Ctrl-Z included; -1: there is none, the whole file is taken.
    qint64 at() const { return m_end; }

private:
    static constexpr char CtrlZ = 0x1A;
    qint64 m_offset = 0;
    qint64 m_end = -1;
    bool m_lineStart = true;
};

#ifdef Q_OS_UNIX
FileStamp StampFrom(const struct stat &st)
{
    FileStamp s;
    s.device = std::uint64_t(st.st_dev);
    s.inode = std::uint64_t(st.st_ino);
    s.size = std::int64_t(st.st_size);
    s.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A rewrite that sets the modification time back still moves the change time.
    s.ctimeNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}
#endif

} // namespace

std::optional<FileStamp> StampOf(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return StampFrom(st);
#else
    Q_UNUSED(path);
    return std::nullopt;
#endif
}

FileFacts ReadFileFacts(const QString &path)
{
    FileFacts facts;
    facts.path = QFileInfo(path).absoluteFilePath();
    QCryptographicHash whole(QCryptographicHash::Sha256);
    LinesEnd linesEnd;
    char block[64 * 1024];
#ifdef Q_OS_UNIX
    const auto fail = [&path](const char *operation) {
        const int code = errno;
        throw ostra::EHexFile(QLatin1String(operation), path, code, ostra::ErrnoText(code));
    };
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        fail("Cannot open");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Up to `size` bytes from `offset`; 0 at the end.
    const auto readAt = [&](qint64 offset, qint64 size) {
        for (;;) {
            const ssize_t got = ::pread(fd, block, std::size_t(size), offset);
            if (got >= 0)
                return qint64(got);
            if (errno != EINTR)
                fail("Cannot read");
        }
    };
#else
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ostra::EHexFile(QStringLiteral("Cannot open"), path, 0, file.errorString());
    const auto readAt = [&](qint64 offset, qint64 size) {
        const qint64 got = file.seek(offset) ? file.read(block, size) : -1;
        if (got < 0)
            throw ostra::EHexFile(QStringLiteral("Cannot read"), path, 0, file.errorString());
        return got;
    };
#endif
    qint64 size = 0;
    for (qint64 got; (got = readAt(size, qint64(sizeof block))) > 0; size += got) {
        whole.addData(QByteArrayView(block, got));
        linesEnd.scan(block, got);
    }
    facts.sha256 = whole.result().toHex();
    facts.takenSha256 = facts.sha256;
    if (linesEnd.at() >= 0) {
        // Read again up to there: hashing every byte twice on the way would double the cost of
        // every file, where most have no Ctrl-Z at all.
        QCryptographicHash taken(QCryptographicHash::Sha256);
        for (qint64 at = 0, got; at < linesEnd.at(); at += got) {
            got = readAt(at, std::min<qint64>(qint64(sizeof block), linesEnd.at() - at));
            if (got == 0)
                throw ostra::EHexFile(QStringLiteral("Cannot read"), path, 0,
                                      QStringLiteral("the file became shorter while it was read"));
            taken.addData(QByteArrayView(block, got));
        }
        facts.takenSha256 = taken.result().toHex();
    }
#ifdef Q_OS_UNIX
    // Taken after the reads: a file changed while it was read then differs from its stamp.
    if (struct stat st {}; ::fstat(fd, &st) == 0)
        facts.stamp = StampFrom(st);
#endif
    return facts;
}

} // namespace flash
