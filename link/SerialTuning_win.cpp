/*
 * Windows offers none of these paths here: 0 makes callers queue the bytes, -1 means there is no
 * check.
 */
#include "SerialTuning.h"

namespace ostra {

bool RequestLowLatency(qintptr) { return false; }
qint64 WriteNow(qintptr, const char *, qint64) { return 0; }
qint64 SendNow(qintptr, const char *, qint64) { return 0; }
int ProbeTerminal(const QString &) { return -1; }
int LineError(qintptr) { return -1; }
std::optional<int> UsbLatencyTimerMs(const QString &) { return std::nullopt; }

} // namespace ostra
