#pragma once
// The run's port as the controller opens it: the name it goes by, and its opening, which goes on
// with what follows once the port is open or has failed. The run opens it first so that a failure
// keeps its reason; the controller then finds it open.

#include "TComPort.h"

#include <QString>

#include <functional>
#include <optional>

namespace flash {

// What the controller opens and names the port given as `port`: "COMn" for a device known by a COM
// number, as the window would name it; else the path or URL as it stands.
QString ControllerPortName(const QString &port, bool isPath);

class PortOpener {
public:
    using Done = std::function<void(const std::optional<ostra::EComPort> &error)>;

    explicit PortOpener(ostra::TComPort &port);
    PortOpener(const PortOpener &) = delete;
    PortOpener &operator=(const PortOpener &) = delete;

    // Opens the port as `name`, then `then` with why it failed, or nothing: at once for a local port,
    // from the event loop for a network port, whose open goes on there (an interrupt gives it up).
    void open(const QString &name, Done then);
    // An open under way is given up: nothing follows it.
    void cancel();

private:
    ostra::TComPort &m_port;
    Done m_then;  // an open under way goes on with this
};

} // namespace flash
