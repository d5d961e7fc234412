#include "ConsoleText.h"

#include <algorithm>
#include <cstdio>

#include <windows.h>
#include <shellapi.h>

namespace ostra {

QByteArray StreamBytes(const QString &text)
{
    return text.toUtf8();
}

bool WriteStream(StdStream stream, const QByteArray &bytes)
{
    std::FILE *f = stream == StdStream::Out ? stdout : stderr;
    const HANDLE h = GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        // What the C stream holds goes first, so that the console shows it all in order.
        std::fflush(f);
        const QString text = QString::fromUtf8(bytes);
        const auto *p = reinterpret_cast<const wchar_t *>(text.utf16());
        qsizetype left = text.size();
        while (left > 0) {
            // In pieces the console takes at once, never between the halves of a surrogate pair.
            DWORD piece = DWORD(std::min<qsizetype>(left, 8192));
            if (piece < left && QChar::isHighSurrogate(p[piece - 1]))
                --piece;
            DWORD written = 0;
            if (!WriteConsoleW(h, p, piece, &written, nullptr) || written == 0)
                return false;
            p += written;
            left -= written;
        }
        return true;
    }
    const bool whole = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f) == size_t(bytes.size());
    return std::fflush(f) == 0 && whole;
}

QStringList ProgramArguments(int, char *[])
{
    // argv is the ANSI code page's, which loses what it cannot hold; the wide command line keeps all.
    QStringList out;
    int count = 0;
    wchar_t **args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args)
        return out;
    for (int i = 0; i < count; ++i)
        out << QString::fromWCharArray(args[i]);
    LocalFree(args);
    return out;
}

} // namespace ostra
