/*
 * Gives the failed steps of the port component their fixed wording and carries it in EComPort,
 * whose Message adds the system's code for display.
 */
#include "PortError.h"

namespace ostra {

QString PortStepText(PortStep step)
{
    switch (step) {
    case PortStep::Open: return QStringLiteral("Unable to open com port");
    case PortStep::SetUp: return QStringLiteral("SetupComm function failed");
    case PortStep::Settings: return QStringLiteral("SetCommState function failed");
    case PortStep::Timeouts: return QStringLiteral("SetCommTimeouts failed");
    case PortStep::Read: return QStringLiteral("ReadFile function failed");
    case PortStep::Write: return QStringLiteral("WriteFile function failed");
    case PortStep::Lost: return QStringLiteral("Connection to com port lost");
    case PortStep::NotOpen: return QStringLiteral("Com port not open");
    }
    // Reached only by a value outside the enumerators, as from a cast.
    return QStringLiteral("Com port not open");
}

// The base class gets the text as UTF-8, so what() has neither the code nor the reason.
EComPort::EComPort(const QString &text, PortFault kind, int code, const QString &reason, const QString &device)
    : std::runtime_error(text.toStdString()), m_text(text), m_kind(kind), m_code(code), m_reason(reason),
      m_device(device)
{
}

EComPort::EComPort(PortStep step, PortFault kind, int code, const QString &reason, const QString &device)
    : EComPort(PortStepText(step), kind, code, reason, device)
{
}

QString EComPort::Message() const
{
    // Code 5 with the Read step gives "ReadFile function failed (Error: 5)"; zero or a negative
    // code gives the text alone.
    return m_code > 0 ? m_text + QLatin1String(" (Error: ") + QString::number(m_code) + QLatin1Char(')') : m_text;
}

} // namespace ostra
