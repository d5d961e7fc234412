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

// The node a device path names now; present false when it names nothing.
PortNode PortNodeOf(const QString &path);

} // namespace ostra
