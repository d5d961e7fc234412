#pragma once
// The system's error numbers and its words for them, in one place: errno on POSIX, GetLastError()
// on Windows. One implementation a system (SystemError_posix.cpp, SystemError_win.cpp).

#include <QString>

namespace ostra {

// A refusal: the system's number and words, or, with code 0, words of our own (a directory where a
// file was wanted).
struct SystemError {
    int code = 0;
    QString reason;
};

// The system's words for a code its own calls leave: errno here, GetLastError on Windows.
QString SystemErrorText(int code);
// The C library's words for an errno value. The same as SystemErrorText on POSIX; on Windows the C
// library's file calls (open, read, fopen) leave errno values, which are no GetLastError codes.
QString ErrnoText(int code);

// The number the last failed system call left on this thread; read it right after the call.
int LastSystemError();

// A reason as an operator reads it: the words, then the number ("errno N" on POSIX, "error N" on
// Windows); words of our own (code 0) alone.
QString WithCode(const SystemError &e);

// The last failure as a SystemError.
inline SystemError LastError()
{
    const int code = LastSystemError();
    return SystemError{code, SystemErrorText(code)};
}

// This system's codes for failures that no one call of ours reports: a port name that names
// nothing, a time-out of our own, a server that refuses what we ask, a socket's failure that Qt
// gives as its enum only. errno values here; Win32 and Winsock codes on Windows, so that a notice's
// number and its words agree.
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
