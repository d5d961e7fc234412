#pragma once
// The port component's errors: what failed, in the component's own words, what that means for the
// port, and the system's code and words where the call failed. The words come from one table, so
// that every transport says a step's failure the same way; notices, rows, JSON and the report
// show them as they stand, and nothing ever reads them back.

#include "PortFault.h"

#include <QString>

#include <stdexcept>

namespace ostra {

// The step of the component that failed.
enum class PortStep {
    Open,      // "Unable to open com port": the port, the connection or its negotiation
    SetUp,     // "SetupComm function failed": the driver's queues
    Settings,  // "SetCommState function failed": the line settings
    Timeouts,  // "SetCommTimeouts failed": the driver's time-outs
    Read,      // "ReadFile function failed"
    Write,     // "WriteFile function failed"
    Lost,      // "Connection to com port lost": the device or the connection went away
    NotOpen,   // "Com port not open": used after it was closed
};

// The component's words for a step that failed.
QString PortStepText(PortStep step);

class EComPort : public std::runtime_error {
public:
    static constexpr const char *ClassName = "EComPort";

    // text: what failed; kind: what that means for the port; code: the system's error code where
    // the call failed (errno, or GetLastError on Windows; 0 when the system gave none); reason: the
    // system's text for it, or why where there is no code; device: what was being opened or used.
    EComPort(const QString &text, PortFault kind, int code = 0, const QString &reason = {},
             const QString &device = {});
    // The same, the text being the component's own for the step.
    EComPort(PortStep step, PortFault kind, int code = 0, const QString &reason = {}, const QString &device = {});

    const QString &Text() const { return m_text; }
    PortFault Kind() const { return m_kind; }
    int Code() const { return m_code; }
    const QString &Reason() const { return m_reason; }
    const QString &Device() const { return m_device; }
    // The text, then " (Error: <code>)" when the system gave a number.
    QString Message() const;

private:
    QString m_text;
    PortFault m_kind;
    int m_code;
    QString m_reason;
    QString m_device;
};

} // namespace ostra
