/*
 * Converts text through the locale's encoding and writes it through C streams flushed on each
 * call.
 */
#include "ConsoleText.h"

#include <cstdio>

namespace ostra {

QByteArray StreamBytes(const QString &text)
{
    return text.toLocal8Bit();
}

bool WriteStream(StdStream stream, const QByteArray &bytes)
{
    std::FILE *f = stream == StdStream::Out ? stdout : stderr;
    const bool whole = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f) == size_t(bytes.size());
    // The flush runs even after a short write; buffered bytes may fail only here.
    return std::fflush(f) == 0 && whole;
}

QStringList ProgramArguments(int argc, char *argv[])
{
    QStringList out;
    for (int i = 0; i < argc; ++i)
        out << QString::fromLocal8Bit(argv[i]);
    return out;
}

} // namespace ostra
