#include "PortWatch.h"

#include "PortNames.h"
#include "PortReport.h"

namespace flash {

void PortWatch::opened(const QString &device, bool network)
{
    const ostra::PortNode node = network ? ostra::PortNode{} : ostra::PortNodeOf(device);
    if (!(node == m_node) || m_usbDevice != device) {
        m_usbDevice = device;
        m_usbId.clear();
        m_serialNumber.clear();
        if (!network)
            UsbIdentityOf(m_usbDevice, m_usbId, m_serialNumber);
    }
    m_node = node;
}

void PortWatch::lineFailed(const QString &device, Clock::time_point now)
{
    m_device = device;
    m_confirmUntil = now + ConfirmTime;
}

PortWatch::Seen PortWatch::confirm(Clock::time_point now) const
{
    const ostra::PortNode node = ostra::PortNodeOf(m_device);
    if (node.present && node == m_node)
        return now < m_confirmUntil ? Seen::Unsure : Seen::StillThere;
    return Seen::Gone;
}

QString PortWatch::whereNow(const QString &port, bool isPath)
{
    QString device = port;
    bool onDisk = true;
    if (!isPath) {
        const auto target = ostra::ResolvePortName(port);
        device = target ? target->device : QString();
        // A link re-pointed at a network port is followed as any re-pointed link; its URL is no path to look for.
        onDisk = !target || (!target->network && target->problem.isEmpty());
    }
    // Asked the way the system answers for a port: a COM port of Windows is no file.
    if (device.isEmpty() || (onDisk && !ostra::PortPresent(device)))
        return {};
    return device;
}

} // namespace flash
