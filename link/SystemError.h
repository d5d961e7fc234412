#pragma once
// The system's own words for its error codes, in one place: the text for a code, and what a code
// means for a port. One implementation a system, chosen by the build (SystemError_posix.cpp,
// SystemError_win.cpp).

#include "PortFault.h"

#include <QString>

namespace ostra {

// The system's text for a code its own calls leave: errno here, GetLastError on Windows.
QString SystemErrorText(int code);
// The C library's text for an errno value. The same as SystemErrorText on POSIX; on Windows the C
// library's file calls (open, read, fopen) leave errno values, which are no GetLastError codes.
QString ErrnoText(int code);
// The kind of failure a system code means for a port. At an open: a device node that is no device
// (ENXIO, ENODEV) is not found; callers that meet a code on an open port know it is gone.
PortFault FaultOfSystemCode(int code);

// This system's codes for failures that no one call of ours reports: a time-out of our own, a
// server that refuses what we ask, a socket's failure that Qt gives as its enum only. errno values
// here; Win32 and Winsock codes on Windows, so that a notice's number and its text agree.
namespace SystemCode {
extern const int NoSuchFile;        // a port name that names nothing
extern const int Invalid;           // a port name that cannot be a port; line settings refused
extern const int Busy;              // another program holds the port
extern const int TimedOut;
extern const int Refused;           // nothing listens
extern const int Reset;             // the far end closed the connection
extern const int NoProtocol;        // the server does not do COM port control
extern const int Malformed;         // the server's stream broke the protocol's rules
extern const int NoAccess;          // the system refused the socket
extern const int NoResources;       // out of descriptors or buffers
} // namespace SystemCode

} // namespace ostra
