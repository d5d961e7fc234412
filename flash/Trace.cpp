/*
 * Writes traffic and notes as timed text lines through a buffered C stream. A successful open()
 * sets the stream, its buffer and the start time that seconds() measures from; without a stream,
 * bytes() and note() do nothing. Write errors are not checked line by line but picked up by
 * close(), which the destructor also calls, dropping the reason.
 */
#include "Trace.h"

#include "OutputFile.h"
#include "SystemError.h"

#include <QByteArray>
#include <QDateTime>

#include <algorithm>
#include <cerrno>

namespace flash {

namespace {
QString Reason(int code)
{
    return ostra::ErrnoText(code) + QStringLiteral(" (errno %1)").arg(code);
}
} // namespace

Trace::~Trace() { close(); }

QString Trace::open(const QString &path)
{
    ostra::OutputFile file;
    if (const auto refused = file.open(path, ostra::OutputFile::Mode::Replace))
        return ostra::WithCode(*refused);
    ostra::SystemError why;
    m_file = file.takeStream(&why);
    if (!m_file)
        return ostra::WithCode(why);
    m_path = path;
    // Each log its own buffer: two runs in one process write two logs.
    m_buffer = std::make_unique<char[]>(BufferSize);
    // setvbuf has to come before the first write to the stream, so the buffer is in place ahead of
    // the header line.
    std::setvbuf(m_file, m_buffer.get(), _IOFBF, BufferSize);
    m_start = std::chrono::steady_clock::now();
    std::fprintf(m_file, "# ostra-flash trace, started %s; seconds since then, > sent, < received\n",
                 QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toLocal8Bit().constData());
    return {};
}

double Trace::seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void Trace::bytes(bool sent, const char *data, long long count)
{
    if (!m_file)
        return;
    static constexpr char Digits[] = "0123456789ABCDEF";
    constexpr long long PerLine = 64;
    // Rows of at most 64 bytes: a count of 150 gives rows of 64, 64 and 22, and a count of zero
    // writes nothing.
    for (long long at = 0; at < count; at += PerLine) {
        const long long n = std::min(PerLine, count - at);
        char hex[PerLine * 3 + 1];
        char text[PerLine + 1];
        for (long long i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(data[at + i]);
            // Three characters a byte: 0x3A at i = 2 puts a space, '3' and 'A' at hex[6] to
            // hex[8], and ':' at text[2].
            hex[3 * i] = ' ';
            hex[3 * i + 1] = Digits[b >> 4];
            hex[3 * i + 2] = Digits[b & 15];
            text[i] = (b >= 0x20 && b < 0x7F) ? char(b) : '.';
        }
        hex[3 * n] = 0;
        text[n] = 0;
        std::fprintf(m_file, "%12.6f %c%s  |%s|\n", seconds(), sent ? '>' : '<', hex, text);
    }
}

void Trace::note(const QString &text)
{
    if (!m_file)
        return;
    QString oneLine = text;
    oneLine.replace(QLatin1Char('\r'), QLatin1String(" / ")).replace(QLatin1Char('\n'), QLatin1String(" / "));
    std::fprintf(m_file, "%12.6f # %s\n", seconds(), oneLine.toLocal8Bit().constData());
}

QString Trace::close()
{
    if (!m_file)
        return {};
    // The error flag has to be read before fclose ends the stream. fclose can fail by itself too,
    // as it writes out what is still buffered.
    const bool failed = std::ferror(m_file) != 0;
    const int e = errno;
    const bool closeFailed = std::fclose(m_file) != 0;
    const int ce = errno;
    m_file = nullptr;
    if (failed)
        return Reason(e ? e : EIO);
    if (closeFailed)
        return Reason(ce);
    return {};
}

} // namespace flash
