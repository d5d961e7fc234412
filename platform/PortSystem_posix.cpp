#include "PortSystem.h"

#include "PortsFolder.h"
#include "SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace ostra::PortSystem {

namespace {

// COM numbers without an alias: the ports on the board, then the USB adapters, the devices with a
// USB port of their own, and the ARM boards' own.
struct Range {
    int first, last;
    const char *prefix;
};
constexpr Range Table[] = {{1, 32, "/dev/ttyS"}, {33, 64, "/dev/ttyUSB"}, {65, 96, "/dev/ttyACM"}, {97, 99, "/dev/ttyAMA"}};

} // namespace

const bool CaseBlindNames = false;
const char *const ExampleDevicePath = "/dev/ttyUSB0";

std::optional<QString> DeviceOfNumber(int n)
{
    for (const Range &r : Table)
        if (n >= r.first && n <= r.last)
            return QLatin1String(r.prefix) + QString::number(n - r.first);
    return std::nullopt;
}

std::optional<int> NumberOfDevice(const QString &device)
{
    for (int n = 1; n <= 99; ++n)
        if (DeviceOfNumber(n) == device)
            return n;
    return std::nullopt;
}

bool IsDevicePath(const QString &text)
{
    // Only a path the port opens as it stands: it puts any other name under /dev, so "COM1/../x"
    // or "pts/0" would open a device nobody named.
    return text.startsWith(QLatin1Char('/')) || text.startsWith(QLatin1String("./"))
        || text.startsWith(QLatin1String("../"));
}

QString DeviceKey(const QString &device)
{
    // A node not there now (an adapter unplugged) is compared by where its links lead, with "."
    // and ".." taken out: the system's own answer needs the node.
    QString path = QFileInfo(device).absoluteFilePath();
    for (int hop = 0; hop < 40; ++hop) {
        const QFileInfo info(path);
        if (const QString canonical = info.canonicalFilePath(); !canonical.isEmpty())
            return canonical;
        if (!info.isSymLink())
            break;
        path = info.symLinkTarget();
    }
    return QDir::cleanPath(path);
}

QString AliasFolder()
{
    return QString::fromStdString(
        PortsFolderOf(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString(), QDir::homePath().toStdString()));
}

QString AliasFileName(int n)
{
    return QLatin1String("com") + QString::number(n);
}

std::optional<int> AliasNumber(const QString &fileName)
{
    if (!fileName.startsWith(QLatin1String("com")))
        return std::nullopt;
    return NumberOfDigits(QStringView(fileName).mid(3));
}

Alias ReadAlias(const QString &path)
{
    Alias a;
    const QFileInfo info(path);
    if (!info.isSymLink())
        return a;
    a.exists = true;
    // The link's own text: a URL is no path, and must not be made one relative to the folder.
    std::error_code ec;
    const auto raw = std::filesystem::read_symlink(std::filesystem::path(QFile::encodeName(path).toStdString()), ec);
    a.text = ec ? QString() : QFile::decodeName(QByteArray::fromStdString(raw.string()));
    a.linkTarget = info.symLinkTarget();
    return a;
}

QString ErrorReason(const QString &, const QString &text, const QString &reason, int code)
{
    QString out = reason;
    if (out.isEmpty() && code > 0)
        out = SystemErrorText(code);
    if (out.isEmpty())
        out = text;
    if (code > 0)
        out += QStringLiteral(" (errno %1)").arg(code);
    return out;
}

QString NoPermissionAdvice(const QString &device)
{
    QString group = QFileInfo(device).group();
    if (group.isEmpty() || group == QLatin1String("root") || group == QLatin1String("tty"))
        group = QStringLiteral("dialout");
    return QStringLiteral("Your user may not use this port. Join the %1 group:\n"
                          "    sudo usermod -aG %1 $USER\n"
                          "then log out and in again (or start a shell in the group: newgrp %1).")
        .arg(group);
}

QString NotFoundAdvice()
{
    return {};
}

QString DescribeLocal(const QString &name, const QString &device, bool present, const std::function<QString()> &)
{
    return name + QLatin1String(" = ") + device + (present ? QLatin1String(" (present)") : QLatin1String(" (not present)"));
}

QString PortNamesHelp()
{
    return QStringLiteral("PORT is \"COMn\", resolved as the window does: the link comN in\n"
                          "$XDG_CONFIG_HOME/ostra-bootloader/ports (default ~/.config/...), whose target is a device\n"
                          "or a network port's URL; else COM1-32 are /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31,\n"
                          "COM65-96 /dev/ttyACM0-31, COM97-99 /dev/ttyAMA0-2. A device path is opened as given.\n");
}

QString DeviceGuess(const QString &text)
{
    const QString guess = QStringLiteral("/dev/") + text;
    return !text.isEmpty() && QFileInfo::exists(guess) ? guess : QString();
}

} // namespace ostra::PortSystem
