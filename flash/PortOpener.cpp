/*
 * Brings the two ways an open can end, at once from BeginOpen() or later by signal, to one
 * callback.
 */
#include "PortOpener.h"

#include "PortReport.h"

#include <utility>

namespace flash {

QString ControllerPortName(const QString &port, bool isPath)
{
    if (isPath)
        if (const QString n = ComNumberOf(port); !n.isEmpty())
            return QLatin1String("COM") + n;
    return port;
}

PortOpener::PortOpener(ostra::TComPort &port) : m_port(port)
{
    const auto ended = [this](const std::optional<ostra::EComPort> &error) {
        // Taken out before the call, so that it runs once and may itself start another open.
        if (Done then = std::exchange(m_then, nullptr))
            then(error);
    };
    QObject::connect(&m_port, &ostra::TComPort::Opened, &m_port, [ended] { ended(std::nullopt); });
    QObject::connect(&m_port, &ostra::TComPort::OpenFailed, &m_port,
                     [ended](const ostra::EComPort &e) { ended(e); });
}

void PortOpener::open(const QString &name, Done then)
{
    m_port.Port = name;
    std::optional<ostra::EComPort> error;
    try {
        // False: the result comes by signal.
        if (!m_port.BeginOpen()) {
            m_then = std::move(then);
            return;
        }
    } catch (const ostra::EComPort &e) {
        error = e;
    }
    // Outside the try, so that an error thrown by `then` is not taken for a failed open.
    then(error);
}

void PortOpener::cancel()
{
    m_then = nullptr;
    m_port.CancelOpen();
}

} // namespace flash
