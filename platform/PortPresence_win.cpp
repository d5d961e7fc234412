#include "PortPresence.h"

#include <QHash>

#include <windows.h>

namespace ostra {

namespace {

// "COM7" of "\\.\COM7" or "//./COM7"; the text itself otherwise.
QString NamespaceName(const QString &path)
{
    if (path.startsWith(QLatin1String("\\\\.\\")) || path.startsWith(QLatin1String("//./")))
        return path.mid(4);
    return path;
}

} // namespace

PortNode PortNodeOf(const QString &path)
{
    // A COM port is a name in the system's device namespace, not a file: ask for its target.
    const QString name = NamespaceName(path);
    PortNode node;
    wchar_t target[512];
    if (::QueryDosDeviceW(reinterpret_cast<const wchar_t *>(name.utf16()), target, 512) != 0) {
        node.present = true;
        // The target (\Device\Serial0, \Device\VCP0, ...) tells one adapter from the next.
        node.device = qHash(QString::fromWCharArray(target));
    }
    return node;
}

bool PortPresent(const QString &path)
{
    if (PortNodeOf(path).present)
        return true;
    // Not every port is a name there (Wine's linked COM ports are not): an open attempt without
    // access says whether it is there. A port another program holds is there too; only "not
    // found" means gone.
    const QString name = NamespaceName(path);
    const bool bareName = !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char('/'));
    const QString device = bareName ? QLatin1String("\\\\.\\") + name : path;
    const HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t *>(device.utf16()), 0, 0, nullptr, OPEN_EXISTING,
                                   0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return true;
    }
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_BAD_UNIT
        && error != ERROR_DEV_NOT_EXIST && error != ERROR_INVALID_NAME && error != ERROR_BAD_PATHNAME;
}

} // namespace ostra
