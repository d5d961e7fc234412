#include "PortFault.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

namespace ostra {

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

} // namespace ostra
