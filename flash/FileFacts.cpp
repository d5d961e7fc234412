#include "FileFacts.h"

#include "HexLineReader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace flash {

namespace {

// The whole file, and apart what a reader of its lines takes: up to and with a Ctrl-Z where a line
// would begin (the first byte, or one after an LF).
class Digests {
public:
    void add(const char *data, qsizetype size)
    {
        m_whole.addData(QByteArrayView(data, size));
        if (m_ended || size == 0)
            return;
        qsizetype taken = size;
        for (const char *at = data; const void *z = std::memchr(at, CtrlZ, std::size_t(data + size - at));) {
            const char *p = static_cast<const char *>(z);
            if (p == data ? m_lineStart : p[-1] == '\n') {
                taken = p + 1 - data;
                m_ended = true;
                break;
            }
            at = p + 1;
        }
        m_taken.addData(QByteArrayView(data, taken));
        m_lineStart = data[size - 1] == '\n';
    }
    void into(FileFacts &facts) const
    {
        facts.sha256 = m_whole.result().toHex();
        facts.takenSha256 = m_taken.result().toHex();
    }

private:
    static constexpr char CtrlZ = 0x1A;
    QCryptographicHash m_whole{QCryptographicHash::Sha256};
    QCryptographicHash m_taken{QCryptographicHash::Sha256};
    bool m_lineStart = true;
    bool m_ended = false;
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
    Digests digests;
    char block[64 * 1024];
#ifdef Q_OS_UNIX
    const auto fail = [&path](const char *operation) {
        const int code = errno;
        throw ostra::EHexFile(QLatin1String(operation), path, code, QString::fromLocal8Bit(std::strerror(code)));
    };
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        fail("Cannot open");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("Cannot read");
        if (got == 0)
            break;
        digests.add(block, got);
    }
    // Taken after the read: a file changed while it was read then differs from its stamp.
    if (struct stat st {}; ::fstat(fd, &st) == 0)
        facts.stamp = StampFrom(st);
#else
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ostra::EHexFile(QStringLiteral("Cannot open"), path, 0, file.errorString());
    for (;;) {
        const qint64 got = file.read(block, sizeof block);
        if (got < 0)
            throw ostra::EHexFile(QStringLiteral("Cannot read"), path, 0, file.errorString());
        if (got == 0)
            break;
        digests.add(block, got);
    }
#endif
    digests.into(facts);
    return facts;
}

} // namespace flash
