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

// The node a device path names now; present false when it names nothing, or nothing the system
// can tell apart (on Windows a COM port that is no name in the device namespace, as Wine's linked
// ports: it can be opened, but not told from the next device).
PortNode PortNodeOf(const QString &path);

// Whether a port is there now, asked the way the system answers for a port: a file's status on
// POSIX; on Windows its name in the device namespace, else an open attempt without access (a COM
// port is no file there: the file calls fail on it with error 87 whether it is there or not).
bool PortPresent(const QString &path);

} // namespace ostra
