#include "HexLineReader.h"

#include <algorithm>
#include <cstring>

namespace ostra {

namespace {
constexpr unsigned char Lf = 0x0A;
constexpr unsigned char Cr = 0x0D;
constexpr unsigned char CtrlZ = 0x1A;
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
    e.m_namesFile = false;
    return e;
}

HexLineReader::~HexLineReader() = default;

void HexLineReader::open(std::shared_ptr<const QByteArray> content, const QString &path)
{
    close();
    m_content = std::move(content);
    m_size = m_content->size();
    m_path = path;
    m_pos = m_len = 0;
    m_eof = false;
    m_taken = 0;
    m_midLine = false;
    m_lineNumber = 0;
    m_watch = false;
    m_digesting = true;
    m_ended = false;
    m_digest.reset();
    m_digestedInBuf = 0;
    m_digested = 0;
}

void HexLineReader::open(const QString &path, bool watchForChanges)
{
    close();
    if (const auto refused = m_file.open(path))
        throw EHexFile(QStringLiteral("Cannot open"), path, refused->code, refused->reason);
    SystemError why;
    const std::optional<FileStamp> stamp = StampOfOpenFile(m_file.native(), &why);
    if (!stamp) {
        m_file.close();
        throw EHexFile(QStringLiteral("Cannot open"), path, why.code, why.reason);
    }
    m_opened = *stamp;
    m_size = stamp->size;
    m_path = path;
    m_pos = m_len = 0;
    m_eof = false;
    m_taken = 0;
    m_midLine = false;
    m_lineNumber = 0;
    m_watch = watchForChanges;
    m_digesting = watchForChanges;
    m_ended = false;
    m_digest.reset();
    m_digestedInBuf = 0;
    m_digested = 0;
}

void HexLineReader::close()
{
    m_content.reset();
    if (const auto refused = m_file.close())
        throw EHexFile(QStringLiteral("Cannot close"), m_path, refused->code, refused->reason);
}

void HexLineReader::checkUnchanged(bool atEnd)
{
    SystemError why;
    const std::optional<FileStamp> now = StampOfOpenFile(m_file.native(), &why);
    if (!now)
        throw EHexFile(QStringLiteral("Cannot read"), m_path, why.code, why.reason);
    bool changed = now->size != m_opened.size || now->modified != m_opened.modified;
    if (!changed) {
        // Another file put in its place (saved by renaming over it) is a change; a name that now
        // names nothing, or no file, leaves the open file's content as it was.
        const std::optional<FileStamp> named = StampOfPath(m_path);
        changed = named && !named->SameFile(m_opened);
    }
    // The modification time is only as fine as the file system's clock (2 s on FAT, a timer tick on
    // older kernels) and can be set back, so a rewrite of the same size may not show in it; the
    // bytes themselves do.
    if (!changed && atEnd)
        changed = !sameContentAsRead();
    if (changed)
        throw EHexFile::Changed(m_path);
}

bool HexLineReader::sameContentAsRead()
{
    QCryptographicHash again(QCryptographicHash::Sha256);
    char block[8192];  // on the stack: nothing is allocated for this
    for (std::int64_t at = 0; at < m_digested;) {
        SystemError why;
        const qint64 got = m_file.readAt(block, std::min<std::int64_t>(sizeof block, m_digested - at), at, &why);
        if (got < 0)
            throw EHexFile(QStringLiteral("Cannot read"), m_path, why.code, why.reason);
        if (got == 0)
            return false;
        again.addData(QByteArrayView(block, got));
        at += got;
    }
    return again.result() == m_digest.result();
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
    if (m_content) {
        const qint64 got = std::min<qint64>(sizeof m_buf, m_size - m_taken);
        if (got <= 0) {
            m_eof = true;
            return false;
        }
        std::memcpy(m_buf, m_content->constData() + m_taken, std::size_t(got));
        m_pos = 0;
        m_len = int(got);
        m_digestedInBuf = 0;
        m_taken += got;
        return true;
    }
    for (;;) {
        SystemError why;
        const qint64 got = m_file.read(m_buf, sizeof m_buf, &why);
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
        throw EHexFile(QStringLiteral("Cannot read"), m_path, why.code, why.reason);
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
    if (!isOpen())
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
