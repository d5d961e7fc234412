#pragma once
// The transport of a local serial port: QSerialPort on POSIX (SerialTransport_posix.cpp), the
// Win32 calls on Windows (SerialTransport_win.cpp). Either opens at once, within beginOpen.

#include "PortTransport.h"

#include <memory>

class QSerialPort;

namespace ostra {

std::unique_ptr<PortTransport> MakeLocalSerialTransport();

// The port object under a transport that MakeLocalSerialTransport made, where the system's
// transport has one (POSIX), for tests that look at its handle; nullptr otherwise.
QSerialPort *LocalSerialPort(PortTransport &transport);

} // namespace ostra
