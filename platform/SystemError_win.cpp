/*
 * Finds words for Win32 and Winsock codes through FormatMessageW and for the C library's errno
 * values through strerror_s, since the same number means different things in the two. WithCode
 * then joins the words and the number for a reader.
 */
#include "SystemError.h"

#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

namespace ostra {

QString SystemErrorText(int code)
{
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system makes the buffer and stores its address in text, hence the
    // cast; LocalFree must give it back. IGNORE_INSERTS leaves marks such as %1 as they stand,
    // because no arguments are passed for them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    if (length == 0 || !text) {
        if (text)
            LocalFree(text);
        return QStringLiteral("Unknown error %1").arg(code);
    }
    // The system ends its words with a full stop and CR LF; a notice puts them mid-sentence.
    QString words = QString::fromWCharArray(text, int(length)).trimmed();
    LocalFree(text);
    if (words.endsWith(QLatin1Char('.')))
        words.chop(1);
    return words;
}

QString ErrnoText(int code)
{
    char buffer[256] = {};
    if (strerror_s(buffer, sizeof buffer, code) != 0 || !buffer[0])
        return QStringLiteral("Unknown error %1").arg(code);
    return QString::fromLocal8Bit(buffer);
}

QString WithCode(const SystemError &e)
{
    if (e.code == 0)
        return e.reason;
    return QStringLiteral("%1 (%2 %3)").arg(e.reason, QLatin1String("error")).arg(e.code);
}

int LastSystemError()
{
    return int(GetLastError());
}

namespace SystemCode {
const int NoSuchFile = ERROR_FILE_NOT_FOUND;
const int Invalid = ERROR_INVALID_PARAMETER;
// Windows answers the opening of a serial port that another program holds with access denied.
const int Busy = ERROR_ACCESS_DENIED;
const int TimedOut = WSAETIMEDOUT;
const int Refused = WSAECONNREFUSED;
const int Reset = WSAECONNRESET;
const int NoProtocol = WSAEPROTONOSUPPORT;
const int Malformed = ERROR_INVALID_DATA;
const int NoAccess = WSAEACCES;
const int NoResources = WSAEMFILE;
} // namespace SystemCode

} // namespace ostra
