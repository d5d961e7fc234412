#pragma once
// Watches a port that may go with the device's power: a device that powers its own USB port takes
// the port along when switched off. Which node the port was when opened, whether a failed line
// was that node going, and where to look for it to come back. Only a local port can be watched so;
// a network port cannot.

#include "PortPresence.h"
#include "TComPort.h"

#include <QString>

#include <chrono>
#include <optional>

namespace flash {

class PortWatch {
public:
    using Clock = std::chrono::steady_clock;
    // A USB device's node goes a moment after its line fails; one still there after this is a live fault.
    static constexpr auto ConfirmTime = std::chrono::milliseconds(500);

    enum class Seen { Unsure, StillThere, Gone };

    // The port opened as `device`. Another node than before may be another device (a USB port that
    // is part of the device): its USB identity is looked up again.
    void opened(const QString &device, bool network);
    // Whether a failed line may be the port going: it is a node of the file system.
    bool watchable() const { return m_node.present; }
    QString usbId() const { return m_usbId; }
    QString serialNumber() const { return m_serialNumber; }

    // The line of `device` failed at `now`: whether its node went is known only a moment later.
    void lineFailed(const QString &device, Clock::time_point now);
    // Whether the node seen failing has gone (or is another by now), or is still there when the
    // time to confirm has passed.
    Seen confirm(Clock::time_point now) const;

    // The port is awaited as `device` until it comes back.
    void awaitBack(const QString &device) { m_device = device; }
    // The device path or network URL the port would open as now; empty while it is not there.
    // `port` is the port as given, a path (`isPath`) or a COM name.
    static QString whereNow(const QString &port, bool isPath);
    // The device the port went as, for its texts.
    const QString &device() const { return m_device; }
    // Why the last attempt to open it failed (often only for a moment: the system is still setting
    // up the new node's permissions); cleared once it is back.
    std::optional<ostra::EComPort> reopenError;

private:
    ostra::PortNode m_node;  // of the port as opened
    QString m_usbDevice, m_usbId, m_serialNumber;
    QString m_device;
    Clock::time_point m_confirmUntil{};
};

} // namespace flash
