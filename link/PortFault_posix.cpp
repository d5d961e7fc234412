#include "PortFault.h"

#include <cerrno>

namespace ostra {

PortFault FaultOfSystemCode(int code, PortUse use)
{
    const bool open = use == PortUse::Open;
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return PortFault::NotFound;
    // A node whose device is not there: none to open, or the one that was open has gone.
    case ENODEV:
    case ENXIO:
        return open ? PortFault::Gone : PortFault::NotFound;
    case EBUSY:
        return PortFault::Busy;
    case EACCES:
    case EPERM:
    case EROFS:
        return PortFault::NoPermission;
    // A line hung up (EIO), a descriptor or connection that is no more.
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
