#pragma once
// Driver knobs that only some systems have; a no-op elsewhere.

#include <QString>
#include <optional>

namespace ostra {

// Asks the driver to hand received bytes over at once (USB adapters otherwise hold them for their
// latency timer, 16 ms on many). True when the driver took it; false when it has no such knob.
bool RequestLowLatency(qintptr handle);

// Writes straight to the driver, for the common case that nothing is queued: no copy into a
// buffer and no allocation. Returns the bytes written (possibly fewer), or -1 with errno set;
// 0 where the system has no such path, and the caller queues the bytes instead.
qint64 WriteNow(qintptr handle, const char *data, qint64 count);

// As WriteNow, for a connected socket (a network port): never raises SIGPIPE.
qint64 SendNow(qintptr socket, const char *data, qint64 count);

// Opens the device as a serial port is opened and asks for its line settings, then closes it: 0
// when both work, else the errno of the call that failed. For the reason of a failed open where
// the serial port object gives only its own enum; -1 where the system has no such check.
int ProbeTerminal(const QString &device);

// Whether the line of an open port still works: 0, else the errno the system gives for asking its
// settings (EIO once the line is hung up: unplugged, the far end gone); -1 where there is no check.
int LineError(qintptr handle);

// The USB adapter's latency timer in ms, where the system exposes it for this device.
std::optional<int> UsbLatencyTimerMs(const QString &device);

} // namespace ostra
