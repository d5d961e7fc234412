/*
 * Maps each kind of port failure to a short fixed name; the pointers are to string literals, so
 * they stay valid and are not to be freed.
 */
#include "PortFault.h"

namespace ostra {

const char *PortFaultName(PortFault kind)
{
    switch (kind) {
    case PortFault::NotFound: return "not found";
    case PortFault::Busy: return "busy";
    case PortFault::NoPermission: return "no permission";
    case PortFault::Gone: return "gone";
    case PortFault::Refused: return "refused";
    case PortFault::Unreachable: return "unreachable";
    case PortFault::NameNotFound: return "name not found";
    case PortFault::TimedOut: return "timed out";
    case PortFault::Protocol: return "protocol";
    case PortFault::SettingsRefused: return "settings refused";
    case PortFault::Other: return "other";
    }
    // A value that is no enumerator still gets a name, never null.
    return "other";
}

} // namespace ostra
