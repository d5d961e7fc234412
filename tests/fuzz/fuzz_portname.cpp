// Any text as a port name, given on the command line or as a comN link's target: a network port is
// taken only as it is shown again (its URL reads back to the same port), a host the system would
// read as an IPv4 address only in the form that names that address, never a user name or password;
// what is shown of a refused URL does not depend on its user info; a link is refused or taken as the
// same text named outright; a URL never becomes a path; and nothing crashes or hangs.

#include "PortNames.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Fail(const char *what, const QString &text)
{
    std::fprintf(stderr, "fuzz_portname: %s: \"%s\"\n", what, text.toUtf8().constData());
    std::abort();
}

bool Same(const ostra::NetworkPort &a, const ostra::NetworkPort &b)
{
    return a.kind == b.kind && a.host == b.host && a.port == b.port;
}

// The ports folder of this process: comN links are made there.
const QString &Folder()
{
    static const QString folder = [] {
        const QString config = QDir::tempPath() + QStringLiteral("/ostra-fuzz-portname-%1").arg(::getpid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        QDir().mkpath(ostra::PortsFolder());
        static const QString removed = config;
        std::atexit([] { QDir(removed).removeRecursively(); });
        return ostra::PortsFolder();
    }();
    return folder;
}

void CheckAccepted(const QString &text, const ostra::NetworkPort &port)
{
    if (text.contains(u'@') || port.Url().contains(u'@'))
        Fail("user info taken", text);
    if (port.port == 0)
        Fail("port 0 taken", text);
    QString why;
    const auto again = ostra::ParseNetworkPort(port.Url(), &why);
    if (!again || !Same(*again, port) || again->Url() != port.Url())
        Fail("the URL shown does not read back to the same port", text);
    const QByteArray host = port.host.toLatin1();
    if (port.host.contains(u':')) {
        in6_addr v6{};
        if (::inet_pton(AF_INET6, host.constData(), &v6) != 1)
            Fail("an IPv6 host the system does not read", text);
        return;
    }
    // The system's own reader of IPv4 addresses, which takes "127.1", "0x7f.0.0.1", "010.0.0.1":
    // whatever it reads must be written as the address it reads.
    in_addr v4{};
    if (::inet_aton(host.constData(), &v4) != 0) {
        char canonical[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
        if (host != canonical)
            Fail("a host taken that the system reads as another address", text);
    }
}

// What is shown for a URL with user info must not depend on it: the same text with the part
// before the last "@" (after the scheme) overwritten shows the same.
void CheckUserInfoHidden(const QString &text)
{
    const qsizetype at = text.lastIndexOf(u'@');
    if (at < 0)
        return;
    const qsizetype slashes = text.indexOf(QLatin1String("://"));
    const qsizetype colon = text.indexOf(u':');
    qsizetype from = 0;
    if (slashes >= 0 && slashes + 3 <= at)
        from = slashes + 3;
    else if (colon >= 0 && colon + 1 <= at)
        from = colon + 1;
    // Of the same length, so that a reason about the length stays the same.
    const QString other = text.left(from) + QString(at - from, u'x') + text.mid(at);
    if (other == text)
        return;
    const ostra::PortTarget a = ostra::DeviceTarget(text);
    const ostra::PortTarget b = ostra::DeviceTarget(other);
    if (a.network || a.device != b.device || a.problem != b.problem)
        Fail("what is shown depends on the user info", text);
}

// The same text as a comN link's target: refused or taken as it is named outright.
void CheckLink(const QString &text, const ostra::PortTarget &direct)
{
    const QByteArray target = QFile::encodeName(text);
    if (target.isEmpty() || target.contains('\0') || target.size() > 4000)
        return;
    const QByteArray link = QFile::encodeName(Folder() + QStringLiteral("/com1"));
    ::unlink(link.constData());
    if (::symlink(target.constData(), link.constData()) != 0)
        return;
    const auto viaLink = ostra::ResolvePortName(QStringLiteral("COM1"));
    ::unlink(link.constData());
    if (!viaLink)
        Fail("a link that resolves to nothing", text);
    // A link's target read back may differ in encoding only where the text was no valid UTF-8.
    if (QFile::decodeName(target) != text)
        return;
    if (viaLink->device != direct.device || viaLink->problem != direct.problem
        || viaLink->network.has_value() != direct.network.has_value()
        || (direct.network && !Same(*viaLink->network, *direct.network)))
        Fail("a link taken other than the same text named outright", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Folder();
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    if (const auto n = ostra::ComNumber(text)) {
        if (*n < 1 || *n > 999 || QStringLiteral("COM%1").arg(*n) != text)
            Fail("a COM number other than the name says", text);
    }

    QString why;
    const auto port = ostra::ParseNetworkPort(text, &why);
    if (port) {
        if (!ostra::LooksLikeNetworkPort(text))
            Fail("a network port not known as one", text);
        CheckAccepted(text, *port);
    } else if (why.isEmpty()) {
        Fail("refused without a reason", text);
    }

    const ostra::PortTarget direct = ostra::DeviceTarget(text);
    if (ostra::LooksLikeNetworkPort(text)) {
        // A network port or nothing: never a path.
        if (direct.network.has_value() == !direct.problem.isEmpty())
            Fail("a URL that is neither a network port nor refused", text);
        if (direct.network && (!port || !Same(*direct.network, *port) || direct.device != port->Url()))
            Fail("a URL named outright taken other than it reads", text);
        CheckUserInfoHidden(text);
        CheckLink(text, direct);
    } else if (direct.network || direct.device != text) {
        Fail("a path taken as something else", text);
    }
    return 0;
}
