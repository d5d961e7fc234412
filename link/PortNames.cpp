#include "PortNames.h"
#include "PortsFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSerialPortInfo>
#include <QStandardPaths>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace ostra {

namespace {

constexpr qsizetype MaxUrlLength = 300;  // a 253-character host name and the rest

bool IsSchemeText(QStringView s)
{
    if (s.isEmpty() || !((s[0] >= u'a' && s[0] <= u'z') || (s[0] >= u'A' && s[0] <= u'Z')))
        return false;
    for (QChar c : s)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'+' && c != u'-' && c != u'.')
            return false;
    return true;
}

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
        if (!plain || !parsed.setAddress(address) || parsed.protocol() != QAbstractSocket::IPv6Protocol)
            return no(QStringLiteral("not an IPv6 address in the brackets"));
        port.host = address.toLower();
        const QStringView after = rest.mid(close + 1);
        if (!after.startsWith(u':'))
            return no(QStringLiteral("the port number is missing: write [ADDRESS]:PORT"));
        portText = after.mid(1);
    } else {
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
    port.port = quint16(portText.toInt());
    return port;
}

std::optional<int> ComNumber(const QString &name)
{
    if (!name.startsWith(QLatin1String("COM")) || name.size() < 4 || name.size() > 6)
        return std::nullopt;
    const QStringView digits = QStringView(name).mid(3);
    if (digits.front() == u'0')
        return std::nullopt;
    int n = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        n = n * 10 + (c.unicode() - u'0');
    }
    return n;
}

QString PortsFolder()
{
#ifdef Q_OS_WIN
    // A user's settings live under %APPDATA% (the roaming profile).
    QString appData = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
    if (appData.isEmpty())
        appData = QDir::homePath() + QLatin1String("/AppData/Roaming");
    return appData + QLatin1String("/ostra-bootloader/ports");
#else
    return QString::fromStdString(
        PortsFolderOf(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString(), QDir::homePath().toStdString()));
#endif
}

QString AliasFile(int n)
{
#ifdef Q_OS_WIN
    return PortsFolder() + QLatin1String("/com") + QString::number(n) + QLatin1String("-url.txt");
#else
    return PortsFolder() + QLatin1String("/com") + QString::number(n);
#endif
}

std::optional<QString> TableDevice(int n)
{
    struct Range { int first, last; const char *prefix; };
    static constexpr Range table[] = {
        {1, 32, "/dev/ttyS"}, {33, 64, "/dev/ttyUSB"}, {65, 96, "/dev/ttyACM"}, {97, 99, "/dev/ttyAMA"}};
    for (const Range &r : table)
        if (n >= r.first && n <= r.last)
            return QLatin1String(r.prefix) + QString::number(n - r.first);
    return std::nullopt;
}

std::optional<int> TableNumber(const QString &device)
{
    for (int n = 1; n <= 99; ++n)
        if (TableDevice(n) == device)
            return n;
    return std::nullopt;
}

std::optional<PortTarget> ResolvePortName(const QString &name)
{
    const std::optional<int> n = ComNumber(name);
    if (!n)
        return std::nullopt;
    const QString link = AliasFile(*n);
#ifdef Q_OS_WIN
    // The system names its ports itself. An alias is a file whose first line is a network port (a
    // link would need rights a user seldom has); the port itself goes through the device
    // namespace, which also reaches COM10 and above.
    QFile alias(link);
    if (alias.open(QIODevice::ReadOnly))
        return NetworkTarget(QString::fromUtf8(alias.readLine(MaxUrlLength + 2)).trimmed(), link);
    return PortTarget{QLatin1String("\\\\.\\") + name, {}, std::nullopt, {}};
#else
    const QFileInfo info(link);
    if (info.isSymLink()) {
        // The link's own text: a URL is no path, and must not be made one relative to the folder.
        std::error_code ec;
        const auto raw = std::filesystem::read_symlink(std::filesystem::path(QFile::encodeName(link).toStdString()), ec);
        const QString text = ec ? QString() : QFile::decodeName(QByteArray::fromStdString(raw.string()));
        if (LooksLikeNetworkPort(text))
            return NetworkTarget(text, link);
        return PortTarget{info.symLinkTarget(), link, std::nullopt, {}};
    }
    if (const auto device = TableDevice(*n))
        return PortTarget{*device, {}, std::nullopt, {}};
    return std::nullopt;
#endif
}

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
    if (target->device == name)
        return name;
    if (target->network)
        return name + QLatin1String(" = ") + target->device + QLatin1String(" (network port)");
    if (!target->problem.isEmpty())
        return name + QLatin1String(" = ") + target->device + QLatin1String(" (no network port: ") + target->problem
            + QLatin1Char(')');
#ifdef Q_OS_WIN
    // The device namespace is no folder to look in; the system's port list knows its ports.
    const QSerialPortInfo info(name);
    if (info.isNull())
        return name + QLatin1String(" (not present)");
    QStringList about{info.description()};
    if (info.hasVendorIdentifier() && info.hasProductIdentifier())
        about << QStringLiteral("%1:%2")
                     .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                     .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
    about.removeAll(QString());
    const QString said = about.isEmpty() ? QString() : QLatin1String(": ") + about.join(QLatin1String(", "));
    return name + QLatin1String(" (present") + said + QLatin1Char(')');
#else
    const bool present = QFileInfo::exists(target->device);
    return name + QLatin1String(" = ") + target->device
        + (present ? QLatin1String(" (present)") : QLatin1String(" (not present)"));
#endif
}

} // namespace ostra
