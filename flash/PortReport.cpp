/*
 * Translates between the names a port goes by (a COM number, an alias link, a device path, a
 * network URL) and puts ports and their failures into words for the person. Numbers come from the
 * aliases folder first, which is read afresh on each lookup, so a changed link counts at once.
 * Network URLs branch off before any path is resolved, since a URL means nothing to the file
 * system. The port list feeds both the listing and the advice given when a port is not found.
 */
#include "PortReport.h"

#include "PortNames.h"
#include "PortPresence.h"
#include "PortSystem.h"
#include "SerialTuning.h"
#include "SystemError.h"
#include "TcpTransport.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>
#include <vector>

namespace flash {

namespace {

// One link of the folder under the number its name gives. An alias whose target has a `problem` is
// kept as well, so that the port list can show what is wrong with it.
struct Alias {
    int number;
    QString link;
    ostra::PortTarget target;  // what the link opens: a device, or a network port
};

// The aliases of the user's ports folder, by number, as the port resolves them.
std::vector<Alias> Aliases()
{
    std::vector<Alias> out;
    const QDir dir(ostra::PortsFolder());
    // Qt counts links to device nodes, and broken links, as system entries: without the System
    // flag the alias of an unplugged adapter would drop out of the list.
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        const auto n = ostra::PortSystem::AliasNumber(name);
        if (!n)
            continue;
        auto target = ostra::ResolvePortName(QStringLiteral("COM%1").arg(*n));
        // A number that resolves to something other than an alias is left out. In the braces below
        // the link's text is copied before the target is moved from, as a braced list is evaluated
        // from left to right.
        if (target && !target->alias.isEmpty())
            out.push_back({*n, target->alias, std::move(*target)});
    }
    // The folder gives its names in text order, which puts com10 before com2.
    std::sort(out.begin(), out.end(), [](const Alias &a, const Alias &b) { return a.number < b.number; });
    return out;
}

QString Canonical(const QString &path)
{
    // Qt gives an empty canonical path for a file that does not exist. The path as given then
    // stands in, so that two missing devices do not compare equal as empty strings.
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? path : c;
}

// A path of the file system that is no device ("a folder", "a file"); empty for anything else. A
// port that will not open is often busy or refused for its rights, and a folder can say either.
QString NoPortAt(const QString &device)
{
    const QFileInfo info(device);
    if (info.isDir())
        return QStringLiteral("a folder");
    if (info.isFile())
        return QStringLiteral("a file");
    return {};
}

QString Reason(const ostra::EComPort &e)
{
    return ostra::PortSystem::ErrorReason(e.Message(), e.Text(), e.Reason(), e.Code());
}

// What to check when a network port would not open; the first line names the host and port.
QString NetworkAdvice(const ostra::EComPort &e, const ostra::NetworkPort &where)
{
    const bool rfc2217 = where.kind == ostra::NetworkKind::Rfc2217;
    const QString host = where.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + where.host + QLatin1Char(']')
                                                               : where.host;
    const QString at = QStringLiteral("port %1 of %2").arg(where.port).arg(host);
    const QString accepter = rfc2217 ? QStringLiteral("telnet(rfc2217),tcp,%1").arg(where.port)
                                     : QStringLiteral("tcp,%1").arg(where.port);
    switch (e.Kind()) {
    case ostra::PortFault::NameNotFound:
        return QStringLiteral("The host name %1 does not resolve here. Check its spelling and the name service "
                              "(DNS, /etc/hosts; a .local name needs mDNS), or give the serial server's address.")
            .arg(where.host);
    case ostra::PortFault::Refused:
        return QStringLiteral("Nothing listens on %1. Check that the serial server (ser2net) runs there with an "
                              "accepter on that port for this device (accepter: %2 in its configuration); a firewall "
                              "that rejects the connection looks the same.")
            .arg(at, accepter);
    case ostra::PortFault::TimedOut:
        return QStringLiteral("No answer from %1 within %2 s. Check that the serial server is on and reachable "
                              "from here (ping %3), that no firewall drops the connection, and that the name service "
                              "answers.")
                   .arg(at)
                   .arg(std::chrono::duration_cast<std::chrono::seconds>(ostra::TcpTransport::OpenTimeout).count())
                   .arg(where.host)
            + (rfc2217 ? QStringLiteral("\nA raw accepter (tcp,%1) never answers COM port control: use "
                                        "tcp://%2:%1 for it, or make it telnet(rfc2217),tcp,%1 in ser2net's "
                                        "configuration.")
                             .arg(where.port)
                             .arg(host)
                       : QString());
    case ostra::PortFault::Unreachable:
        return QStringLiteral("No route to %1. Check this machine's network connection, the address, and any "
                              "firewall on the way.")
            .arg(where.host);
    // Two different faults share this kind, and the code tells them apart: bytes that are not
    // valid Telnet, and valid Telnet that turns COM port control down. Their remedies differ, so
    // the malformed case has to be tested first.
    case ostra::PortFault::Protocol:
        if (e.Code() == ostra::SystemCode::Malformed)
            return QStringLiteral("The server on %1 sent a malformed Telnet sequence: no RFC 2217 server answers "
                                  "there (a raw accepter passes the device's bytes as they are: use tcp:// for it), "
                                  "or something on the way rewrites the stream.")
                .arg(at);
        return QStringLiteral("The server on %1 speaks Telnet but refuses COM port control: its accepter is plain "
                              "telnet. Make it %2 in ser2net's configuration, or use a raw accepter (tcp,%3) "
                              "with tcp://.")
            .arg(at, accepter)
            .arg(where.port);
    case ostra::PortFault::Gone:
        return QStringLiteral("The server on %1 closed the connection as it opened. Mostly it could not open its "
                              "serial device (adapter unplugged, a wrong device in its configuration, held by "
                              "another program), or another client is connected already (ser2net takes one at a "
                              "time); its log (journalctl -u ser2net) says which.")
            .arg(at);
    case ostra::PortFault::SettingsRefused:
        return QStringLiteral("The server on %1 did not take the line settings (115200 baud, 8 data bits, no "
                              "parity, 1 stop bit, no flow control).")
            .arg(at);
    default:
        return QStringLiteral("Check that the serial server is running on %1 and reachable from here.").arg(at);
    }
}

} // namespace

// Tries the aliases first and the system's own numbering second, and gives the number as bare
// digits, or an empty string when the device has none. Callers put "COM" in front themselves.
QString ComNumberOf(const QString &device)
{
    const auto aliases = Aliases();
    // Both sides are compared as the parser writes them, so differences in spelling that it evens
    // out do not matter. A URL it cannot read matches no alias and gets no number.
    if (ostra::LooksLikeNetworkPort(device)) {
        // A URL is compared as a URL, never looked up as a path.
        const auto where = ostra::DeviceTarget(device).network;
        for (const Alias &a : aliases)
            if (where && a.target.network && a.target.network->Url() == where->Url())
                return QString::number(a.number);
        return {};
    }
    // Links are followed on both sides, so a stable name and the plain node it points to find the
    // same alias. Aliases with a problem are passed over, as they open nothing.
    const QString canonical = Canonical(device);
    for (const Alias &a : aliases)
        if (!a.target.network && a.target.problem.isEmpty() && Canonical(a.target.device) == canonical)
            return QString::number(a.number);
    // The name as given is tried before the node behind it. If the system numbers a device 5 but
    // the alias of number 5 leads elsewhere, the device gets no number at all, because opening
    // COM5 would reach the other one.
    for (const QString &candidate : {device, canonical}) {
        const auto n = ostra::PortSystem::NumberOfDevice(candidate);
        // An alias of the same number means another device now.
        if (n && std::none_of(aliases.begin(), aliases.end(), [&](const Alias &a) { return a.number == *n; }))
            return QString::number(*n);
    }
    return {};
}

namespace {

QString UsbIdOf(const QSerialPortInfo &info)
{
    if (!info.hasVendorIdentifier() || !info.hasProductIdentifier())
        return {};
    // Four hex digits each, padded with zeros: 0x403 and 0x6001 give "0403:6001".
    return QStringLiteral("%1:%2")
        .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
        .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
}

} // namespace

// Fills both strings from the system's entry for the device. They are cleared first, so an empty
// name, a network URL or a device that is not listed leaves them empty instead of holding an
// earlier port's values.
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
        // Either spelling may be the one the system lists, so an entry is passed over only when it
        // matches neither.
        if (info.systemLocation() != canonical && info.systemLocation() != device)
            continue;
        usbId = UsbIdOf(info);
        serialNumber = info.serialNumber();
        return;
    }
}

// The system's ports come first, sorted by location, then every alias by number. A device that has
// an alias therefore appears twice: once with its description and USB identity, and once as the
// alias that leads to it.
QList<PresentPort> PortsPresent()
{
    QList<PresentPort> out;
    auto infos = QSerialPortInfo::availablePorts();
    std::sort(infos.begin(), infos.end(),
              [](const QSerialPortInfo &a, const QSerialPortInfo &b) { return a.systemLocation() < b.systemLocation(); });
    for (const QSerialPortInfo &info : infos) {
        PresentPort p;
        p.device = info.systemLocation();
        if (const QString n = ComNumberOf(p.device); !n.isEmpty())
            p.com = QLatin1String("COM") + n;
        p.description = info.description();
        // The manufacturer is added only if the description does not already name it; with an
        // empty description it stands alone, without the comma.
        if (!info.manufacturer().isEmpty() && !p.description.contains(info.manufacturer()))
            p.description += (p.description.isEmpty() ? QString() : QStringLiteral(", ")) + info.manufacturer();
        p.usbId = UsbIdOf(info);
        p.serialNumber = info.serialNumber();
        if (const auto ms = ostra::UsbLatencyTimerMs(p.device))
            p.latencyTimerMs = *ms;
        out << p;
    }
    for (const Alias &a : Aliases()) {
        PresentPort p;
        p.com = QStringLiteral("COM%1").arg(a.number);
        p.device = a.target.device;
        p.alias = QDir::toNativeSeparators(a.link);
        p.network = bool(a.target.network);
        p.problem = a.target.problem;
        // A network alias counts as present without being tried, since only a connection could
        // tell. For a local one the device is looked for, unless the alias has a problem and so no
        // device to look for.
        p.present = p.network || (p.problem.isEmpty() && ostra::PortPresent(a.target.device));
        out << p;
    }
    return out;
}

// One line of text per present port, in three columns: the COM name, the device, and the remaining
// facts. The rows are gathered first because the column widths depend on all of them.
QStringList ListPorts()
{
    struct Row {
        QString com, device, rest;
    };
    std::vector<Row> rows;
    for (const PresentPort &p : PortsPresent()) {
        QStringList rest;
        // An empty alias marks a port listed by the system; entries made from the aliases folder
        // always carry their link.
        if (p.alias.isEmpty()) {
            rest << (p.description.isEmpty() ? QStringLiteral("-") : p.description);
            if (!p.usbId.isEmpty())
                rest << p.usbId;
            if (!p.serialNumber.isEmpty())
                rest << QStringLiteral("serial ") + p.serialNumber;
            if (p.latencyTimerMs >= 0)
                rest << QStringLiteral("latency_timer %1 ms").arg(p.latencyTimerMs);
        } else {
            QString alias = QStringLiteral("alias ") + p.alias;
            // The order matters: a network port is never probed, and a faulty alias is also not
            // present, so its problem has to be tested before its absence or the reason would be
            // lost.
            if (p.network)
                alias += QStringLiteral(", network port");
            else if (!p.problem.isEmpty())
                alias += QStringLiteral(", no network port: ") + p.problem;
            else if (!p.present)
                alias += QStringLiteral(", not present");
            rest << alias;
        }
        rows.push_back({p.com.isEmpty() ? QStringLiteral("-") : p.com, p.device, rest.join(QLatin1String("  "))});
    }
    // The widest cell sets the width: beside "COM12" a "-" is padded to five characters. The last
    // column is left unpadded.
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

// Sorts what the person typed into a network URL, a device path or a COM name, in that order. Text
// that is none of them keeps its spelling in `port` and gets the reason in `problem`, so the
// caller has to look at `problem` before using the port.
NamedPort NamePort(const QString &text)
{
    NamedPort n;
    n.port = text;
    if (ostra::LooksLikeNetworkPort(text)) {
        // Through the URL parser the port itself uses; the text never becomes a path.
        n.network = true;
        // A valid URL is replaced by the parser's own spelling and marked as a path, so that it is
        // later opened as it stands and not resolved as a COM name. A bad one keeps the text and
        // the parser's reason.
        if (const auto where = ostra::ParseNetworkPort(text, &n.problem)) {
            n.port = where->Url();
            n.isPath = true;
            n.problem.clear();
        }
        return n;
    }
    n.isPath = ostra::PortSystem::IsDevicePath(text);
    if (n.isPath)
        return n;
    if (const auto number = ostra::ComNumber(text))
        n.port = QStringLiteral("COM%1").arg(*number);  // as the system spells it, whatever the case typed
    else
        n.problem = QStringLiteral("no port: COMn (n from 1 to 999, no leading zero), a device path such as "
                                   "%1, or a network port tcp://HOST:PORT or rfc2217://HOST:PORT")
                        .arg(QLatin1String(ostra::PortSystem::ExampleDevicePath));
    return n;
}

// A COM name that does not resolve comes back unchanged, so the result is not proof that a device
// exists.
QString DeviceOfPort(const QString &port, bool isPath)
{
    if (isPath)
        return port;
    const auto target = ostra::ResolvePortName(port);
    return target ? target->device : port;
}

// A key under which two names of one device compare equal, whichever way each was given. A COM
// name is resolved first, so an alias to a network port gets the same key as its URL.
QString DeviceKey(const QString &port, bool isPath)
{
    const QString device = DeviceOfPort(port, isPath);
    if (ostra::LooksLikeNetworkPort(device)) {
        // The scheme is how the server is spoken to, not which server: tcp:// and rfc2217:// to one
        // host and port reach one device. Host names are case-blind, and "bench-pi." is "bench-pi".
        const auto where = ostra::ParseNetworkPort(device);
        if (!where)
            return device;
        QString host = where->host.toLower();
        if (host.endsWith(QLatin1Char('.')))
            host.chop(1);
        return QStringLiteral("net:%1:%2").arg(host).arg(where->port);
    }
    return ostra::PortSystem::DeviceKey(device);
}

// The first line says what failed and why; advice follows on lines of its own. Network ports and
// paths that are no device return early with their own advice, and the rest is chosen by the kind
// of fault. A kind without advice leaves the first line alone.
QString ExplainOpenError(const ostra::EComPort &e, const QString &portText)
{
    // The error may name the device behind the port the person gave. Both are then shown, so that
    // someone who typed COM7 sees which device it led to.
    const QString device = e.Device().isEmpty() ? portText : e.Device();
    QString text = QStringLiteral("cannot open %1: %2").arg(device, Reason(e));
    if (device != portText)
        text += QStringLiteral(" (the port %1)").arg(portText);
    if (ostra::LooksLikeNetworkPort(device)) {
        QString why;
        if (const auto where = ostra::ParseNetworkPort(device, &why))
            return text + QLatin1Char('\n') + NetworkAdvice(e, *where);
        return text + QStringLiteral("\nA network port is written tcp://HOST:PORT or rfc2217://HOST:PORT.");
    }
    // An alias that cannot be a port says why in its reason, and names the alias file.
    if (const QString what = NoPortAt(device); !what.isEmpty() && e.Code() != ostra::SystemCode::Invalid)
        return text + QStringLiteral("\n%1 is %2, not a serial port: give COMn, a device such as %3, or a network port.")
                          .arg(device, what, QLatin1String(ostra::PortSystem::ExampleDevicePath));
    switch (e.Kind()) {
    case ostra::PortFault::NoPermission:
        text += QLatin1Char('\n') + ostra::PortSystem::NoPermissionAdvice(device);
        break;
    case ostra::PortFault::Busy:
        text += QStringLiteral("\nAnother program has the port open. Close it (a terminal program, another "
                               "flasher, a modem service) and try again.");
        break;
    // From the particular to the general: what the COM name stands for, the system's own advice,
    // then the ports that could be meant instead. The list includes aliases whose device is
    // absent, so it can have lines even with nothing plugged in.
    case ostra::PortFault::NotFound: {
        if (ostra::ComNumber(portText))
            text += QLatin1Char('\n') + ostra::DescribePort(portText);
        if (const QString more = ostra::PortSystem::NotFoundAdvice(); !more.isEmpty())
            text += QLatin1Char('\n') + more;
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

// Only a network link gets an explanation; for a local device or an unreadable URL the text is
// empty, and the caller has nothing to add.
QString ExplainLostLink(const QString &device)
{
    if (!ostra::LooksLikeNetworkPort(device))
        return {};
    const auto where = ostra::ParseNetworkPort(device);
    if (!where)
        return {};
    return QStringLiteral("The serial server on port %1 of %2 closed the connection or could not be reached: "
                          "ser2net stopped or restarted, the server lost power or its network, or its serial device "
                          "went away.")
        .arg(where->port)
        .arg(where->host);
}

} // namespace flash
