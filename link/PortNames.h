#pragma once
// What a port name such as "COM7" means on this system.

#include <QString>
#include <QStringList>
#include <optional>

namespace ostra {

// The number n of a name "COMn": "COM" followed by a plain decimal number (no sign, no leading
// zero, 1..999). Anything else is no port name at all.
std::optional<int> ComNumber(const QString &name);

// Folder of the user's port aliases: links comN pointing at devices.
QString PortsFolder();

struct PortTarget {
    QString device;        // what the port is opened as
    QString alias;         // the alias link it came through, if any
};

// The device a port name opens. On Windows the name as it stands. Elsewhere "COMn" through the
// alias link comN, else the fixed table; nullopt for any other text, which never reaches a path.
std::optional<PortTarget> ResolvePortName(const QString &name);

// The fixed table alone (no alias): COM1-32 ttyS0-31, COM33-64 ttyUSB0-31, COM65-96 ttyACM0-31,
// COM97-99 ttyAMA0-2.
std::optional<QString> TableDevice(int number);
// The inverse of TableDevice, for listings.
std::optional<int> TableNumber(const QString &device);

// "COM33 = /dev/ttyUSB0 (present)" and the like, for tooltips and listings.
QString DescribePort(const QString &name);

} // namespace ostra
