#include "PortFault.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

namespace ostra {

PortFault FaultOfSystemCode(int code, PortUse use)
{
    const bool open = use == PortUse::Open;
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return PortFault::NotFound;
    // A COM port is opened exclusively: access denied at an open is another program holding it.
    // Once open, the driver of a device that went (a USB adapter pulled out) answers the same.
    case ERROR_ACCESS_DENIED:
        return open ? PortFault::Gone : PortFault::Busy;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return PortFault::Busy;
    case ERROR_PRIVILEGE_NOT_HELD:
    case WSAEACCES:
        return PortFault::NoPermission;
    // The device is not there: none to open, or the one that was open has gone.
    case ERROR_BAD_UNIT:
    case ERROR_INVALID_HANDLE:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_HANDLE_EOF:
    case ERROR_BROKEN_PIPE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
        return open ? PortFault::Gone : PortFault::NotFound;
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
    // The driver would not take the line's settings or time-outs.
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
        return PortFault::SettingsRefused;
    default:
        return PortFault::Other;
    }
}

} // namespace ostra
