#include "TestFiles.h"

#include "PortNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool WriteFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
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
    return ostra::PortsFolder() + QStringLiteral("/com%1").arg(n);
}

bool PointAlias(int n, const QString &device)
{
    QDir().mkpath(ostra::PortsFolder());
    const QString link = AliasPath(n);
    QFile::remove(link);
    return QFile::link(device, link);
}

void ClearAliases()
{
    QDir(ostra::PortsFolder()).removeRecursively();
}
