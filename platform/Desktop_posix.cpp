#include "Desktop.h"

#include <QSettings>
#include <QStringList>

namespace ostra {

namespace {

// Whether Qt's platform plugin of this name finds what it draws on.
bool PluginHasDisplay(const QString &plugin)
{
    const QString name = plugin.section(QLatin1Char(':'), 0, 0).trimmed();
    if (name == QLatin1String("xcb"))
        return !qEnvironmentVariableIsEmpty("DISPLAY");
    if (name.startsWith(QLatin1String("wayland")))
        return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    // offscreen, minimal, vnc, linuxfb, eglfs: they draw without a display server.
    return !name.isEmpty();
}

} // namespace

bool DisplayPresent()
{
    const QString chosen = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (chosen.isEmpty())
        return PluginHasDisplay(QStringLiteral("xcb")) || PluginHasDisplay(QStringLiteral("wayland"));
    // A list is tried in its order until one plugin starts.
    for (const QString &plugin : chosen.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (PluginHasDisplay(plugin))
            return true;
    return false;
}

void KeepSharedSettingsInMemory(const QString &program)
{
    // No folder can exist under a file: nothing is found there, nothing written.
    for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
        QSettings::setPath(QSettings::NativeFormat, scope, QLatin1String("/dev/null/") + program);
}

} // namespace ostra
