#pragma once
// A port's failures in tests: the fault kind as test data and by its name in a failed comparison,
// and the error an open or a lost line gives.

#include "PortFault.h"
#include "TComPort.h"
#include "WaitFor.h"

#include <QMetaType>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace ostra {
inline char *toString(PortFault kind)
{
    return qstrdup(PortFaultName(kind));
}
} // namespace ostra

Q_DECLARE_METATYPE(ostra::PortFault)
Q_DECLARE_METATYPE(ostra::PortUse)

// The error of opening the port; none when it opened.
inline std::optional<ostra::EComPort> OpenError(ostra::TComPort &port)
{
    try {
        port.Open();
    } catch (const ostra::EComPort &e) {
        return e;
    }
    return std::nullopt;
}

// The error the receive event meets, as the controller would, once `pull` has taken the open
// port's line away; none within timeoutMs.
inline std::optional<ostra::EComPort> LossAfter(ostra::TComPort &port, const std::function<void()> &pull,
                                                int timeoutMs = 3000)
{
    std::optional<ostra::EComPort> error;
    port.OnRxChar = [&error](ostra::TComPort *sender, int) {
        try {
            sender->InputCount();
        } catch (const ostra::EComPort &e) {
            error = e;
        }
    };
    pull();
    WaitFor([&] { return error.has_value(); }, timeoutMs);
    port.OnRxChar = nullptr;
    return error;
}
