#pragma once
// Which serial ports this system has, and what to do when one cannot be opened.

#include "TComPort.h"

#include <QString>
#include <QStringList>

namespace flash {

// One line a port: the serial devices present, then the alias links of the user's ports folder.
QStringList ListPorts();

// The COM number this device is known by here (alias link first, then the fixed table), or empty.
QString ComNumberOf(const QString &device);

// The USB vendor and product ("0403:6001") and serial number of the device behind a port, where
// the system knows them; both empty otherwise (a pseudo-terminal, a network port).
void UsbIdentityOf(const QString &device, QString &usbId, QString &serialNumber);

// The reason and the fix for a port that would not open, as lines for the person; the first begins
// with "<speaker>: " unless the speaker is empty.
QString ExplainOpenError(const ostra::EComPort &error, const QString &portText, const QString &speaker);

// What to check after a link was lost, when the port says more than its error does (a network
// port: the server's host and port); empty otherwise.
QString ExplainLostLink(const QString &device);

} // namespace flash
