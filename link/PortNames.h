#pragma once
// What a port name such as "COM7" means on this system, and the network ports a name may stand
// for: tcp://HOST:PORT (the serial line's bytes over TCP) and rfc2217://HOST:PORT (Telnet with COM
// port control).

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>

namespace ostra {

enum class NetworkKind { RawTcp, Rfc2217 };

struct NetworkPort {
    NetworkKind kind = NetworkKind::RawTcp;
    QString host;  // a name, an IPv4 address, or an IPv6 address (without its brackets)
    quint16 port = 0;

    // The URL as the port is shown: lower-case scheme, IPv6 addresses in brackets.
    QString Url() const;
};

// Whether a text is meant as a network port: a scheme before "://", or "tcp:" / "rfc2217:" at the
// start. Such a text is a network port or nothing; it never becomes a path.
bool LooksLikeNetworkPort(const QString &text);

// SCHEME://HOST:PORT with SCHEME tcp or rfc2217, HOST a name, an IPv4 address or an IPv6 address in
// brackets, PORT 1-65535; one trailing "/" is allowed, nothing else after the port, and no user
// name or password. A host of numbers and dots alone (hex and octal forms too) is an IPv4 address
// and must be written as four decimal parts without leading zeros. nullopt otherwise, with the
// reason in *why, which never repeats the text.
std::optional<NetworkPort> ParseNetworkPort(const QString &text, QString *why = nullptr);

// The number n of a name "COMn": "COM" followed by a plain decimal number (no sign, no leading
// zero, 1..999); on Windows "com" and "Com" too, as its own names are. Anything else is no port
// name at all.
std::optional<int> ComNumber(const QString &name);

// Folder of the user's port aliases (PortSystem: on POSIX links pointing at devices or network
// ports, under $XDG_CONFIG_HOME; on Windows one-line files naming a network port, under %APPDATA%).
QString PortsFolder();

// The alias of "COMn" in that folder: the link comN; on Windows the file comN-url.txt.
QString AliasFile(int n);

struct PortTarget {
    QString device;        // what the port is opened as: a device path, or a network port's URL
    QString alias;         // the alias link it came through, if any
    std::optional<NetworkPort> network;  // set when the name stands for a network port
    QString problem;       // a network port written wrongly: why (device then holds the text, with
                           // any user name or password masked)
};

// The device a port name opens; nullopt for any text but "COMn", which never reaches a path. Through
// its alias, else the system's own device for the number (PortSystem::DeviceOfNumber). A link
// whose target text is a network port's URL (a link that points at nothing on disk) names that
// network port; an alias file's line is a network port or a mistake to name. An alias that cannot
// be read is a problem naming the alias.
std::optional<PortTarget> ResolvePortName(const QString &name);

// What a device named outright (not through "COMn") opens: a network port when the text looks
// like one, else the path as it stands.
PortTarget DeviceTarget(const QString &device);

// "COM33 = /dev/ttyUSB0 (present)", "COM5 = tcp://bench-pi:4001 (network port)" and the like, for
// tooltips and listings.
QString DescribePort(const QString &name);

} // namespace ostra
