#pragma once
// How this system names its serial ports, where a user's port aliases live and how they are
// written, and what to tell a person about a port. One implementation a system:
// PortSystem_posix.cpp (device nodes under /dev, a fixed table of COM numbers, aliases as links
// under $XDG_CONFIG_HOME), PortSystem_win.cpp (the device namespace \\.\COMn, aliases as one-line
// files under %APPDATA%). What a name then opens, and the network ports an alias may name, is the
// portable code's (link/PortNames, flash/PortReport).

#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

namespace ostra::PortSystem {

// The n of "COMn" (or of an alias's file name) from its digits: a plain decimal number, no sign and
// no leading zero, 1 to 999.
inline std::optional<int> NumberOfDigits(QStringView digits)
{
    if (digits.isEmpty() || digits.size() > 3 || digits.front() == u'0')
        return std::nullopt;
    int n = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        n = n * 10 + (c.unicode() - u'0');
    }
    return n;
}

// --- names ------------------------------------------------------------------------------------

// Whether "com7" and "Com7" name COM7, as Windows' own names do.
extern const bool CaseBlindNames;

// The device "COMn" opens when no alias names another: a table of device nodes on POSIX, the
// device namespace's \\.\COMn on Windows. nullopt for a number the system gives no device.
std::optional<QString> DeviceOfNumber(int n);
// The inverse, for listings: the number a device is known by without an alias.
std::optional<int> NumberOfDevice(const QString &device);

// Whether a typed port is a device path, opened as it stands (anything else is a COM name or no
// port at all, never made a path).
bool IsDevicePath(const QString &text);
// A device path as the help and the windows show one.
extern const char *const ExampleDevicePath;

// The device a path opens, as one key whatever the spelling: two devices are one when their keys
// are equal. The node after links and "..": are followed on POSIX; the COM number on Windows, where
// "COM7", "\\.\com7" and "//./COM7" are one port.
QString DeviceKey(const QString &device);

// --- aliases ----------------------------------------------------------------------------------

// The folder of the user's port aliases.
QString AliasFolder();
// The alias of COMn there (a file name), and the number of a file name that is one.
QString AliasFileName(int n);
std::optional<int> AliasNumber(const QString &fileName);

// What an alias file holds.
struct Alias {
    bool exists = false;   // there is an alias of that name (a folder of that name is none)
    QString text;          // its text: a link's own target text, or a file's first line, trimmed
    QString linkTarget;    // a link's target as a path (relative ones made absolute); empty for a file
    QString problem;       // an alias that cannot be read: why, naming the alias
};
Alias ReadAlias(const QString &path);

// --- what to tell a person --------------------------------------------------------------------

// A port's error as an operator reads it, from the port component's message ("Unable to open com
// port (Error: 2)"), its call's text, the system's reason and code.
QString ErrorReason(const QString &message, const QString &text, const QString &reason, int code);
// What to do when the system does not let this user use the port.
QString NoPermissionAdvice(const QString &device);
// What to check when a port is not there, beyond the ports present; empty where there is no more.
QString NotFoundAdvice();
// "COM33 = /dev/ttyUSB0 (present)" or "COM7 (present: USB Serial Port, 0403:6001)": a COM name
// that opens a local device, and whether it is there; `systemWords` gives the system's port list's
// words for it, asked only where they are shown.
QString DescribeLocal(const QString &name, const QString &device, bool present,
                      const std::function<QString()> &systemWords);

// The help's lines on what PORT is here, up to the network ports.
QString PortNamesHelp();
// For a typed name that is no port: the device it may have meant, or empty.
QString DeviceGuess(const QString &text);

} // namespace ostra::PortSystem
