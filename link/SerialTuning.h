#pragma once
// Driver knobs that only some systems have; a no-op elsewhere.

#include <QString>
#include <optional>

namespace ostra {

// Asks the driver to hand received bytes over at once (USB adapters otherwise hold them for their
// latency timer, 16 ms on many). True when the driver took it; false when it has no such knob.
bool RequestLowLatency(qintptr handle);

// The USB adapter's latency timer in ms, where the system exposes it for this device.
std::optional<int> UsbLatencyTimerMs(const QString &device);

} // namespace ostra
