#include "PortNames.h"
#include "PortsFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace ostra {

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
    return QString::fromStdString(
        PortsFolderOf(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString(), QDir::homePath().toStdString()));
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
#ifdef Q_OS_WIN
    if (name.isEmpty())
        return std::nullopt;
    return PortTarget{name, {}};
#else
    const std::optional<int> n = ComNumber(name);
    if (!n)
        return std::nullopt;
    const QString link = PortsFolder() + QLatin1String("/com") + QString::number(*n);
    const QFileInfo info(link);
    if (info.isSymLink())
        return PortTarget{info.symLinkTarget(), link};
    if (const auto device = TableDevice(*n))
        return PortTarget{*device, {}};
    return std::nullopt;
#endif
}

QString DescribePort(const QString &name)
{
    const auto target = ResolvePortName(name);
    if (!target)
        return name + QLatin1String(" = no such port");
    if (target->device == name)
        return name;
    const bool present = QFileInfo::exists(target->device);
    return name + QLatin1String(" = ") + target->device
        + (present ? QLatin1String(" (present)") : QLatin1String(" (not present)"));
}

} // namespace ostra
