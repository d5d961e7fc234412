#include "FileFacts.h"

#include "HexLineReader.h"
#include "SharedReadFile.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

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


} // namespace

std::optional<FileStamp> StampOf(const QString &path)
{
    return ostra::StampOfPath(path);
}

FileFacts ReadFileFacts(const QString &path, qint64 keepUpTo)
{
    FileFacts facts;
    facts.path = QFileInfo(path).absoluteFilePath();
    QCryptographicHash whole(QCryptographicHash::Sha256);
    LinesEnd linesEnd;
    char block[64 * 1024];
    ostra::SharedReadFile file;
    if (const auto refused = file.open(path))
        throw ostra::EHexFile(QStringLiteral("Cannot open"), path, refused->code, refused->reason);
    // Up to `size` bytes from `offset` into `to`; 0 at the end.
    const auto readAt = [&](char *to, qint64 offset, qint64 size) {
        ostra::SystemError why;
        const qint64 got = file.readAt(to, size, offset, &why);
        if (got < 0)
            throw ostra::EHexFile(QStringLiteral("Cannot read"), path, why.code, why.reason);
        return got;
    };
    const std::optional<FileStamp> opened = ostra::StampOfOpenFile(file.native());
    QByteArray content;
    const bool keep = opened && opened->size <= keepUpTo;
    if (keep)
        content.reserve(qsizetype(opened->size));
    qint64 size = 0;
    for (qint64 got; (got = readAt(block, size, qint64(sizeof block))) > 0; size += got) {
        whole.addData(QByteArrayView(block, got));
        linesEnd.scan(block, got);
        if (keep && size + got <= keepUpTo)
            content.append(block, got);
    }
    facts.sha256 = whole.result().toHex();
    facts.takenSha256 = facts.sha256;
    if (keep && content.size() == size)
        facts.content = std::make_shared<const QByteArray>(std::move(content));
    if (linesEnd.at() >= 0) {
        QCryptographicHash taken(QCryptographicHash::Sha256);
        if (facts.content) {
            taken.addData(QByteArrayView(*facts.content).first(linesEnd.at()));
        } else {
            // Read again up to there: hashing every byte twice on the way would double the cost of
            // every file, where most have no Ctrl-Z at all.
            for (qint64 at = 0, got; at < linesEnd.at(); at += got) {
                got = readAt(block, at, std::min<qint64>(qint64(sizeof block), linesEnd.at() - at));
                if (got == 0)
                    throw ostra::EHexFile(QStringLiteral("Cannot read"), path, 0,
                                          QStringLiteral("the file became shorter while it was read"));
                taken.addData(QByteArrayView(block, got));
            }
        }
        facts.takenSha256 = taken.result().toHex();
    }
    // Taken after the reads: a file changed while it was read then differs from its stamp.
    facts.stamp = ostra::StampOfOpenFile(file.native());
    return facts;
}

} // namespace flash
