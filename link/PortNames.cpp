/*
 * Turns a name such as "COM7", or a network port's text, into what is to be opened.
 * ResolvePortName takes the number from the name and tries the user's alias first, the system's
 * device second; alias text that is no device link, or looks like a URL, goes on through
 * NetworkTarget to ParseNetworkPort. A network text that does not parse still gives a PortTarget,
 * with its problem set, while nullopt means that nothing answers to the name. DescribePort words
 * the same resolution for display. No state is kept here between calls.
 */
#include "PortNames.h"

#include "PortPresence.h"
#include "PortSystem.h"

#include <QDir>
#include <QHostAddress>
#include <QSerialPortInfo>

#include <algorithm>

namespace ostra {

namespace {

constexpr qsizetype MaxUrlLength = 300;  // a 253-character host name and the rest

bool IsSchemeText(QStringView s)
{
    if (s.isEmpty() || !((s[0] >= u'a' && s[0] <= u'z') || (s[0] >= u'A' && s[0] <= u'Z')))
        return false;
    // The limit of 128 keeps the scheme ASCII, since isLetterOrNumber is also true of accented
    // letters.
    for (QChar c : s)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'+' && c != u'-' && c != u'.')
            return false;
    return true;
}

// False for an empty text, so a caller may use front() once this has passed.
bool IsDigits(QStringView s)
{
    for (QChar c : s)
        if (c < u'0' || c > u'9')
            return false;
    return !s.isEmpty();
}

// A label the system's address reader takes as a number: decimal, octal (leading 0) or hex (0x).
bool IsNumberForm(QStringView label)
{
    // A bare "0x" counts as a number too, having no digit to fail on; "0xyz" does not, because of
    // its "y".
    if (label.size() >= 2 && label[0] == u'0' && (label[1] == u'x' || label[1] == u'X')) {
        for (QChar c : label.mid(2))
            if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
                return false;
        return true;
    }
    return IsDigits(label);
}

// A host name of letters, digits, "-" and "_" in dot-separated labels, or an IPv4 address as four
// decimal parts. A host of numbers and dots alone is an address, whatever a resolver would make of
// it ("127.1", "0x7f.0.0.1", "010.0.0.1" are other addresses than they look): it must be the
// canonical dotted quad. Empty when good, else why not.
QString HostNameProblem(QStringView host)
{
    if (host.isEmpty())
        return QStringLiteral("the host is missing: write HOST:PORT");
    if (host.size() > 253)
        return QStringLiteral("the host name is longer than 253 characters");
    for (QChar c : host) {
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        const bool digit = c >= u'0' && c <= u'9';
        if (!letter && !digit && c != u'.' && c != u'-' && c != u'_')
            return QStringLiteral("a host name has only letters, digits and . - _");
    }
    const QList<QStringView> labels = host.split(u'.');
    // Empty labels count as numeric, so "1.2.3.4." comes to the address test and fails there with
    // five labels, instead of passing as a name with a final dot.
    const bool numeric =
        std::all_of(labels.begin(), labels.end(), [](QStringView l) { return l.isEmpty() || IsNumberForm(l); });
    if (numeric) {
        bool ok = labels.size() == 4;
        for (QStringView part : labels)
            ok = ok && IsDigits(part) && part.size() <= 3 && (part.size() == 1 || part[0] != u'0') && part.toInt() <= 255;
        return ok ? QString()
                  : QStringLiteral("not an IPv4 address: write it as four decimal numbers 0-255 without leading "
                                   "zeros, such as 192.168.1.20");
    }
    for (qsizetype i = 0; i < labels.size(); ++i) {
        const QStringView label = labels[i];
        if (label.isEmpty() && i == labels.size() - 1 && i > 0)
            break;  // a fully qualified name's final dot
        // An empty label here is a leading or doubled dot, as in ".a" or "a..b"; 63 characters is
        // the DNS limit for one label.
        if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-')
            return QStringLiteral("not a host name");
    }
    return {};
}

// A text that looks like a network port, with any user info (up to the last "@") masked: it may
// hold a password, and the text is shown wherever the port is named.
QString Masked(const QString &text)
{
    const qsizetype at = text.lastIndexOf(u'@');
    if (at < 0)
        return text;
    const qsizetype sep = text.indexOf(QLatin1String("://"));
    qsizetype from = sep >= 0 && sep < at ? sep + 3 : text.indexOf(u':') + 1;
    // The first colon may lie behind the "@": in "me@host:4001" from is 8 and at is 2, so the mask
    // starts at the beginning.
    if (from > at)
        from = 0;
    return text.left(from) + QLatin1String("***") + text.mid(at);
}

PortTarget NetworkTarget(const QString &text, const QString &alias)
{
    QString why;
    if (const auto port = ParseNetworkPort(text, &why))
        return PortTarget{port->Url(), alias, port, {}};
    return PortTarget{Masked(text), alias, std::nullopt, why};
}

} // namespace

QString NetworkPort::Url() const
{
    const QString scheme = kind == NetworkKind::Rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("tcp");
    const QString where = host.contains(u':') ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return scheme + QLatin1String("://") + where + QLatin1Char(':') + QString::number(port);
}

bool LooksLikeNetworkPort(const QString &text)
{
    const qsizetype sep = text.indexOf(QLatin1String("://"));
    if (sep > 0 && IsSchemeText(QStringView(text).left(sep)))
        return true;
    return text.startsWith(QLatin1String("tcp:"), Qt::CaseInsensitive)
        || text.startsWith(QLatin1String("rfc2217:"), Qt::CaseInsensitive);
}

std::optional<NetworkPort> ParseNetworkPort(const QString &text, QString *why)
{
    // Writes the reason only on a refusal; after a success *why keeps whatever it held.
    auto no = [why](const QString &reason) -> std::optional<NetworkPort> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (text.size() > MaxUrlLength)
        return no(QStringLiteral("too long for a network port"));
    const qsizetype sep = text.indexOf(QLatin1String("://"));
    if (sep < 0)
        return no(QStringLiteral("a network port is written tcp://HOST:PORT or rfc2217://HOST:PORT"));
    NetworkPort port;
    const QStringView scheme = QStringView(text).left(sep);
    if (scheme.compare(QLatin1String("tcp"), Qt::CaseInsensitive) == 0)
        port.kind = NetworkKind::RawTcp;
    else if (scheme.compare(QLatin1String("rfc2217"), Qt::CaseInsensitive) == 0)
        port.kind = NetworkKind::Rfc2217;
    else
        return no(QStringLiteral("only tcp:// and rfc2217:// network ports are known"));

    QStringView rest = QStringView(text).mid(sep + 3);
    if (rest.endsWith(u'/'))
        rest.chop(1);
    if (rest.contains(u'@'))
        return no(QStringLiteral("no user name or password in a network port"));
    for (QChar c : rest)
        if (c == u'/' || c == u'?' || c == u'#')
            return no(QStringLiteral("nothing may follow HOST:PORT"));

    QStringView portText;
    if (rest.startsWith(u'[')) {
        const qsizetype close = rest.indexOf(u']');
        if (close < 0)
            return no(QStringLiteral("an IPv6 address ends with \"]\""));
        const QString address = rest.mid(1, close - 1).toString();
        // Qt's reader passes blanks around and inside an address; only the address's own characters.
        const bool plain = std::all_of(address.begin(), address.end(), [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':'
                || c == u'.';
        });
        QHostAddress parsed;
        // The protocol test is needed because setAddress also takes an IPv4 address, which may not
        // stand in brackets.
        if (!plain || !parsed.setAddress(address) || parsed.protocol() != QAbstractSocket::IPv6Protocol)
            return no(QStringLiteral("not an IPv6 address in the brackets"));
        port.host = address.toLower();
        const QStringView after = rest.mid(close + 1);
        if (!after.startsWith(u':'))
            return no(QStringLiteral("the port number is missing: write [ADDRESS]:PORT"));
        portText = after.mid(1);
    } else {
        // Splitting at the last colon leaves any others in the host, so "::1:4001" gives the host
        // "::1" and the advice about brackets.
        const qsizetype colon = rest.lastIndexOf(u':');
        if (colon < 0)
            return no(QStringLiteral("the port number is missing: write HOST:PORT"));
        const QStringView host = rest.left(colon);
        if (host.contains(u':'))
            return no(QStringLiteral("an IPv6 address goes in brackets: [ADDRESS]:PORT"));
        const QString problem = HostNameProblem(host);
        if (!problem.isEmpty())
            return no(problem);
        port.host = host.toString();
        portText = rest.mid(colon + 1);
    }
    // Decimal, no sign and no leading zero, as with COM numbers.
    if (!IsDigits(portText) || portText.size() > 5 || portText.front() == u'0' || portText.toInt() > 65535)
        return no(QStringLiteral("the port number must be 1 to 65535"));
    // At most 65535 comes this far, so the cast loses nothing.
    port.port = quint16(portText.toInt());
    return port;
}

std::optional<int> ComNumber(const QString &name)
{
    // Where the system's names ignore case, "com7" is accepted as well as "COM7".
    const Qt::CaseSensitivity cs = PortSystem::CaseBlindNames ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (!name.startsWith(QLatin1String("COM"), cs))
        return std::nullopt;
    return PortSystem::NumberOfDigits(QStringView(name).mid(3));
}

QString PortsFolder()
{
    return PortSystem::AliasFolder();
}

QString AliasFile(int n)
{
    return PortsFolder() + QLatin1Char('/') + PortSystem::AliasFileName(n);
}

std::optional<PortTarget> ResolvePortName(const QString &name)
{
    const std::optional<int> n = ComNumber(name);
    if (!n)
        return std::nullopt;
    const QString file = AliasFile(*n);
    const PortSystem::Alias alias = PortSystem::ReadAlias(file);
    if (alias.exists) {
        // An alias that exists but has a problem ends the search; going on to the system's device
        // could open another port than the one the user set.
        if (!alias.problem.isEmpty())
            return PortTarget{QDir::toNativeSeparators(file), file, std::nullopt, alias.problem};
        // A link to a device keeps its meaning; any other alias text is a network port or nothing.
        if (alias.linkTarget.isEmpty() || LooksLikeNetworkPort(alias.text))
            return NetworkTarget(alias.text, file);
        return PortTarget{alias.linkTarget, file, std::nullopt, {}};
    }
    // Asked only when there is no alias, so a user's alias for a number overrides the system's
    // device.
    if (const auto device = PortSystem::DeviceOfNumber(*n))
        return PortTarget{*device, {}, std::nullopt, {}};
    return std::nullopt;
}

// No alias is looked up here: "COM7" passed in comes back as the device "COM7".
PortTarget DeviceTarget(const QString &device)
{
    if (LooksLikeNetworkPort(device))
        return NetworkTarget(device, {});
    return PortTarget{device, {}, std::nullopt, {}};
}

QString DescribePort(const QString &name)
{
    const auto target = ResolvePortName(name);
    if (!target)
        return name + QLatin1String(" = no such port");
    // Avoids "COM7 = COM7"; presence is not checked on this path.
    if (target->device == name)
        return name;
    if (target->network)
        return name + QLatin1String(" = ") + target->device + QLatin1String(" (network port)");
    if (!target->problem.isEmpty())
        return name + QLatin1String(" = ") + target->device + QLatin1String(" (no network port: ") + target->problem
            + QLatin1Char(')');
    // Asked the way the system answers for a port: a COM port of Windows is no file.
    const bool present = PortPresent(target->device);
    // Handed over as a function, so the port lookup is made only if DescribeLocal calls it. It
    // captures by reference and must not be kept beyond this call.
    const auto systemWords = [&] {
        // ComNumber surely has a value here, as ResolvePortName gives no target without one.
        const QSerialPortInfo info(QStringLiteral("COM%1").arg(*ComNumber(name)));
        if (info.isNull())
            return QString();
        QStringList about{info.description()};
        if (info.hasVendorIdentifier() && info.hasProductIdentifier())
            about << QStringLiteral("%1:%2")
                         .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                         .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
        // A missing description would otherwise leave a stray comma before the identifiers, which
        // are padded to four hex digits: 0x403 reads "0403".
        about.removeAll(QString());
        return about.join(QLatin1String(", "));
    };
    return PortSystem::DescribeLocal(name, target->device, present, systemWords);
}

} // namespace ostra
