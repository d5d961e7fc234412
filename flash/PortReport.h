#pragma once
// Which serial ports this system has, and what to do when one cannot be opened.

#include "TComPort.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace flash {

// A port this system offers: a serial device present, or an alias of the user's ports folder.
struct PresentPort {
    QString com;            // "COM5", or empty when the device has no number here
    QString device;         // the device path, or the network port's URL (an alias's target text)
    QString description;    // the system's words for the device, its maker added; empty for an alias
    QString usbId;          // "0403:6001", or empty
    QString serialNumber;
    int latencyTimerMs = -1;  // a USB adapter's latency timer; -1: none known
    QString alias;          // the alias (a link, or on Windows a file), for an alias
    bool network = false;   // the alias names a network port
    QString problem;        // the alias names a network port written wrongly: why
    bool present = true;    // an alias whose device is not there: false
};

// The serial devices present, by path, then the aliases by number.
QList<PresentPort> PortsPresent();
// The same, one line a port.
QStringList ListPorts();

// What a typed port name means: "COMn", a device path (opened as it stands), or a network port's URL
// (put as the port shows it). `problem` is empty when it names a port; else why not.
struct NamedPort {
    QString port;
    bool isPath = false;
    bool network = false;   // meant as a network port, well written or not
    QString problem;
};
NamedPort NamePort(const QString &text);

// The device a port opens: a COM name resolved (its device path or URL), a path as it stands.
QString DeviceOfPort(const QString &port, bool isPath);
// That device as one key whatever the spelling: two ports are one device when their keys are
// equal. A COM name and a path are followed to the node they open (links and ".." on POSIX; the
// COM number on Windows, "\\.\COM7" and "COM7" alike); a network port is its host and port.
QString DeviceKey(const QString &port, bool isPath);

// The COM number this device is known by here (its alias first, then the system's own numbers), or empty.
QString ComNumberOf(const QString &device);

// The USB vendor and product ("0403:6001") and serial number of the device behind a port, where
// the system knows them; both empty otherwise (a pseudo-terminal, a network port).
void UsbIdentityOf(const QString &device, QString &usbId, QString &serialNumber);

// The reason and the fix for a port that would not open, as lines for the person.
QString ExplainOpenError(const ostra::EComPort &error, const QString &portText);

// What to check after a link was lost, when the port says more than its error does (a network
// port: the server's host and port); empty otherwise.
QString ExplainLostLink(const QString &device);

} // namespace flash
