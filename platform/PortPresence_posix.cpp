/*
 * Identifies a port's node by stat(), which follows links; when that fails, the node stays not
 * present.
 */
#include "PortPresence.h"

#include <QFile>

#include <sys/stat.h>

namespace ostra {

PortNode PortNodeOf(const QString &path)
{
    PortNode node;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return node;
    node.present = true;
    node.device = quint64(st.st_rdev);
    node.inode = quint64(st.st_ino);
    // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
    node.changedNs = qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return node;
}

bool PortPresent(const QString &path)
{
    return PortNodeOf(path).present;
}

} // namespace ostra
