/*
 * Writes test files, points COM aliases at devices and finds the lock files of serial devices. The
 * alias functions work in the folder PortNames.h gives.
 */
#include "TestFiles.h"

#include "PortNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

bool WriteFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // QFile buffers, so a full disk may show itself at flush() rather than at write(); success
    // needs both.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size() && f.flush();
}

QString WriteFixture(const QString &path, const QByteArray &content)
{
    if (!WriteFile(path, content))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QString AliasPath(int n)
{
    return ostra::AliasFile(n);
}

bool PointAlias(int n, const QString &device)
{
    QDir().mkpath(ostra::PortsFolder());
    const QString link = AliasPath(n);
    // symlink() fails when the name exists, so the old alias goes first. Removing a link leaves
    // its device alone.
    QFile::remove(link);
#ifdef Q_OS_WIN
    // Windows' aliases are files of one line.
    return WriteFile(link, device.toUtf8() + "\r\n");
#else
    // The text as it stands, as ln -s makes it: Qt would clean a network port's "//" as a path's.
    return ::symlink(QFile::encodeName(device).constData(), QFile::encodeName(link).constData()) == 0;
#endif
}

void ClearAliases()
{
    QDir(ostra::PortsFolder()).removeRecursively();
}

QString LockFileOf(const QString &device)
{
    // "/dev/pts/5" becomes "pts_5", looked for as "/var/lock/LCK..pts_5" and then in the other
    // folders; the first that exists is returned.
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char *dir : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp", "/var/tmp",
                            "/var/lock/lockdev", "/run/lock"}) {
        const QString path = QLatin1String(dir) + QLatin1String("/LCK..") + name;
        if (QFile::exists(path))
            return path;
    }
    return {};
}

void ClearStaleLock(const QString &device)
{
    if (const QString lock = LockFileOf(device); !lock.isEmpty())
        QFile::remove(lock);
}
