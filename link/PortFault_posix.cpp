#include "PortFault.h"

#include <cerrno>

namespace ostra {

PortFault FaultOfSystemCode(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
        return PortFault::NotFound;
    case EBUSY:
        return PortFault::Busy;
    case EACCES:
    case EPERM:
    case EROFS:
        return PortFault::NoPermission;
    case EIO:
    case EBADF:
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
        return PortFault::Gone;
    case ECONNREFUSED:
        return PortFault::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return PortFault::Unreachable;
    case ETIMEDOUT:
        return PortFault::TimedOut;
    case EPROTONOSUPPORT:
    case EPROTO:
        return PortFault::Protocol;
    default:
        return PortFault::Other;
    }
}

} // namespace ostra
