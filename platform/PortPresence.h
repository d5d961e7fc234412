#pragma once
// Whether a port's node is there, and which node it is: a pseudo-terminal's number, or an adapter's
// name, is soon given to another device, so "the same name" is not "the same port".

#include <QString>
#include <QtGlobal>

namespace ostra {

struct PortNode {
    bool present = false;
    quint64 device = 0;   // what the node stands for (st_rdev on POSIX; 0 where the system says nothing)
    quint64 inode = 0;
    qint64 changedNs = 0;  // the node's last change, only compared
    bool operator==(const PortNode &) const = default;
};

// The node a device path names now; present false when it names nothing. Asked the way the system
// answers for a port: a file's status on POSIX; on Windows the device namespace, where a COM port
// is no file (the file calls fail on it with error 87 whether it is there or not).
PortNode PortNodeOf(const QString &path);

inline bool PortPresent(const QString &path)
{
    return PortNodeOf(path).present;
}

} // namespace ostra
