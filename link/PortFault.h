#pragma once
// What a port's failure means, beside the system's own code for it. The code says what the system
// said (errno here, GetLastError on Windows), the kind what the failure is for the operator: which
// advice helps. Transports set both where the call failed; neither is ever read back from a text.

namespace ostra {

enum class PortFault {
    NotFound,         // no such device or port name
    Busy,             // another program has the port
    NoPermission,     // this user may not use the device
    Gone,             // the device or the connection went away (unplugged, the server closed it)
    Refused,          // nothing listens on the network port
    Unreachable,      // no route to the host
    NameNotFound,     // the host name does not resolve
    TimedOut,         // no answer in time
    Protocol,         // the far end does not speak what the port needs (no COM port control)
    SettingsRefused,  // the line settings were not taken
    Other,
};

// A short name for logs and test output: "not found", "busy", ...
const char *PortFaultName(PortFault kind);

// When the failing call was made: while the port was being opened, or once it was open. The same
// code can mean either: a device node that is no device (ENXIO) is not found at an open and gone
// from an open port; on Windows access denied is another program holding the port at an open
// and the device gone from an open port.
enum class PortUse { Opening, Open };

// The kind of failure a system code means for a port (errno here, GetLastError or a Winsock code on
// Windows): the one map of each system, PortFault_posix.cpp and PortFault_win.cpp.
PortFault FaultOfSystemCode(int code, PortUse use);

} // namespace ostra
