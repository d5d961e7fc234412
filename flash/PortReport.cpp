#include "PortReport.h"

#include "PortNames.h"
#include "SerialTuning.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace flash {

namespace {

struct Alias {
    int number;
    QString link;
    QString target;
};

// comN links in the user's ports folder, by number.
std::vector<Alias> Aliases()
{
    std::vector<Alias> out;
#ifndef Q_OS_WIN
    const QDir dir(ostra::PortsFolder());
    const QStringList names =
        dir.entryList({QStringLiteral("com*")}, QDir::AllEntries | QDir::System | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        const auto n = ostra::ComNumber(QLatin1String("COM") + name.mid(3));
        const QFileInfo info(dir.filePath(name));
        if (n && info.isSymLink())
            out.push_back({*n, info.filePath(), info.symLinkTarget()});
    }
    std::sort(out.begin(), out.end(), [](const Alias &a, const Alias &b) { return a.number < b.number; });
#endif
    return out;
}

QString Canonical(const QString &path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? path : c;
}

QString Reason(const ostra::EComPort &e)
{
    QString reason = e.Reason();
    if (reason.isEmpty() && e.Code() > 0)
        reason = QString::fromLocal8Bit(std::strerror(e.Code()));
    if (reason.isEmpty())
        reason = e.Text();
    if (e.Code() > 0)
        reason += QStringLiteral(" (errno %1)").arg(e.Code());
    return reason;
}

} // namespace

QString ComNumberOf(const QString &device)
{
#ifdef Q_OS_WIN
    const auto n = ostra::ComNumber(device);
    return n ? QString::number(*n) : QString();
#else
    const QString canonical = Canonical(device);
    const auto aliases = Aliases();
    for (const Alias &a : aliases)
        if (Canonical(a.target) == canonical)
            return QString::number(a.number);
    for (const QString &candidate : {device, canonical}) {
        const auto n = ostra::TableNumber(candidate);
        // An alias of the same number means another device now.
        if (n && std::none_of(aliases.begin(), aliases.end(), [&](const Alias &a) { return a.number == *n; }))
            return QString::number(*n);
    }
    return {};
#endif
}

namespace {

QString UsbIdOf(const QSerialPortInfo &info)
{
    if (!info.hasVendorIdentifier() || !info.hasProductIdentifier())
        return {};
    return QStringLiteral("%1:%2")
        .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
        .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
}

} // namespace

void UsbIdentityOf(const QString &device, QString &usbId, QString &serialNumber)
{
    usbId.clear();
    serialNumber.clear();
    if (device.isEmpty() || device.contains(QLatin1String("://")))
        return;
    // A stable name (/dev/serial/by-id/...) or an alias names the node the system lists.
    const QString canonical = Canonical(device);
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos) {
        if (info.systemLocation() != canonical && info.systemLocation() != device)
            continue;
        usbId = UsbIdOf(info);
        serialNumber = info.serialNumber();
        return;
    }
}

QStringList ListPorts()
{
    struct Row {
        QString com, device, rest;
    };
    std::vector<Row> rows;
    auto infos = QSerialPortInfo::availablePorts();
    std::sort(infos.begin(), infos.end(),
              [](const QSerialPortInfo &a, const QSerialPortInfo &b) { return a.systemLocation() < b.systemLocation(); });
    for (const QSerialPortInfo &info : infos) {
        const QString device = info.systemLocation();
        const QString n = ComNumberOf(device);
        QStringList rest;
        QString description = info.description();
        if (!info.manufacturer().isEmpty() && !description.contains(info.manufacturer()))
            description += (description.isEmpty() ? QString() : QStringLiteral(", ")) + info.manufacturer();
        rest << (description.isEmpty() ? QStringLiteral("-") : description);
        if (const QString id = UsbIdOf(info); !id.isEmpty())
            rest << id;
        if (!info.serialNumber().isEmpty())
            rest << QStringLiteral("serial ") + info.serialNumber();
        if (const auto ms = ostra::UsbLatencyTimerMs(device))
            rest << QStringLiteral("latency_timer %1 ms").arg(*ms);
        rows.push_back({n.isEmpty() ? QStringLiteral("-") : QLatin1String("COM") + n, device,
                        rest.join(QLatin1String("  "))});
    }
    for (const Alias &a : Aliases()) {
        const bool present = QFileInfo::exists(a.target);
        rows.push_back({QStringLiteral("COM%1").arg(a.number), a.target,
                        QStringLiteral("alias ") + a.link + (present ? QString() : QStringLiteral(", not present"))});
    }
    int comWidth = 0, deviceWidth = 0;
    for (const Row &r : rows) {
        comWidth = std::max(comWidth, int(r.com.size()));
        deviceWidth = std::max(deviceWidth, int(r.device.size()));
    }
    QStringList lines;
    for (const Row &r : rows)
        lines << r.com.leftJustified(comWidth) + QLatin1String("  ") + r.device.leftJustified(deviceWidth)
                + QLatin1String("  ") + r.rest;
    return lines;
}

QString ExplainOpenError(const ostra::EComPort &e, const QString &portText, const QString &speaker)
{
    const QString device = e.Device().isEmpty() ? portText : e.Device();
    QString text = QStringLiteral("cannot open %1: %2").arg(device, Reason(e));
    if (!speaker.isEmpty())
        text = speaker + QLatin1String(": ") + text;
    if (device != portText)
        text += QStringLiteral(" (the port %1)").arg(portText);
    switch (e.Code()) {
    case EACCES:
    case EPERM: {
        QString group = QFileInfo(device).group();
        if (group.isEmpty() || group == QLatin1String("root") || group == QLatin1String("tty"))
            group = QStringLiteral("dialout");
        text += QStringLiteral("\nYour user may not use this port. Join the %1 group:\n"
                               "    sudo usermod -aG %1 $USER\n"
                               "then log out and in again (or start a shell in the group: newgrp %1).")
                    .arg(group);
        break;
    }
    case EBUSY:
        text += QStringLiteral("\nAnother program has the port open. Close it (a terminal program, another "
                               "flasher, a modem service) and try again.");
        break;
    case ENOENT:
    case ENODEV:
    case ENXIO: {
        if (ostra::ComNumber(portText))
            text += QLatin1Char('\n') + ostra::DescribePort(portText);
        const QStringList present = ListPorts();
        if (present.isEmpty())
            text += QStringLiteral("\nNo serial ports are present: is the device plugged in?");
        else
            text += QStringLiteral("\nPorts present:\n    ") + present.join(QLatin1String("\n    "));
        break;
    }
    default:
        break;
    }
    return text;
}

} // namespace flash
