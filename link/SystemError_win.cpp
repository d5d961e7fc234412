/*
 * Turns Windows error codes into text and into the kind of port failure they mean, and supplies
 * codes for failures that no system call reported. Win32 and Winsock codes share one number space,
 * so one text lookup and one switch serve both; errno values are numbered apart and have their own
 * lookup. A SystemCode value can go through both: Busy is ERROR_ACCESS_DENIED, which maps back to
 * PortFault::Busy.
 */
#include "SystemError.h"

#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace ostra {

QString SystemErrorText(int code)
{
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer,
    // hence the cast; LocalFree below releases it. IGNORE_INSERTS keeps placeholders such as %1
    // from being filled from arguments that are not passed.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    // System messages usually end in a line break, which trimmed removes.
    QString out = n > 0 && text ? QString::fromWCharArray(text, int(n)).trimmed() : QString();
    if (text)
        LocalFree(text);
    return out.isEmpty() ? QStringLiteral("Unknown error %1").arg(code) : out;
}

QString ErrnoText(int code)
{
    char buffer[256] = {};
    if (strerror_s(buffer, sizeof buffer, code) != 0 || !buffer[0])
        return QStringLiteral("Unknown error %1").arg(code);
    return QString::fromLocal8Bit(buffer);
}

PortFault FaultOfSystemCode(int code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        return PortFault::NotFound;
    // A COM port is opened exclusively: access denied is another program holding it.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return PortFault::Busy;
    case WSAEACCES:
        return PortFault::NoPermission;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BAD_COMMAND:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
        return PortFault::Gone;
    case WSAECONNREFUSED:
        return PortFault::Refused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
        return PortFault::Unreachable;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
        return PortFault::NameNotFound;
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case WSAETIMEDOUT:
        return PortFault::TimedOut;
    case WSAEPROTONOSUPPORT:
        return PortFault::Protocol;
    default:
        return PortFault::Other;
    }
}

namespace SystemCode {
const int NoSuchFile = ERROR_FILE_NOT_FOUND;
const int Invalid = ERROR_INVALID_PARAMETER;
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
