/*
 * Answers for systems without these driver knobs: refused, and no value.
 */
#include "SerialTuning.h"

namespace ostra {

bool RequestLowLatency(qintptr) { return false; }
std::optional<int> UsbLatencyTimerMs(const QString &) { return std::nullopt; }

} // namespace ostra
