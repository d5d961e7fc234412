#include "PortPresence.h"

#include <QHash>

#include <windows.h>

namespace ostra {

PortNode PortNodeOf(const QString &path)
{
    // A COM port is a name in the system's device namespace, not a file: ask for its target.
    QString name = path;
    if (name.startsWith(QLatin1String("\\\\.\\")))
        name = name.mid(4);
    PortNode node;
    wchar_t target[512];
    if (::QueryDosDeviceW(reinterpret_cast<const wchar_t *>(name.utf16()), target, 512) != 0) {
        node.present = true;
        // The target (\Device\Serial0, \Device\VCP0, ...) tells one adapter from the next.
        node.device = qHash(QString::fromWCharArray(target));
    }
    return node;
}

} // namespace ostra
