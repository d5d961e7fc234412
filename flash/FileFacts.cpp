#include "FileFacts.h"

#include "HexLineReader.h"
#include "SystemError.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace flash {

#ifdef Q_OS_UNIX
namespace {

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

} // namespace
#endif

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
    QCryptographicHash hash(QCryptographicHash::Sha256);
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
    char block[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("Cannot read");
        if (got == 0)
            break;
        hash.addData(QByteArrayView(block, got));
    }
    // Taken after the read: a file changed while it was read then differs from its stamp.
    if (struct stat st {}; ::fstat(fd, &st) == 0)
        facts.stamp = StampFrom(st);
#else
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ostra::EHexFile(QStringLiteral("Cannot open"), path, 0, file.errorString());
    if (!hash.addData(&file))
        throw ostra::EHexFile(QStringLiteral("Cannot read"), path, 0, file.errorString());
#endif
    facts.sha256 = hash.result().toHex();
    return facts;
}

} // namespace flash
