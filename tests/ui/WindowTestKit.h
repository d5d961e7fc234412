#pragma once
// What the window tests share: files and port aliases in throw-away folders, and typing into a
// field as an operator does.

#include "PortNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QWidget>

namespace kit {

inline QString writeFile(const QString &path, const QByteArray &content = ":00000001FF\r\n")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(content);
    return path;
}

// "COMn" opens `device` from now on.
inline bool alias(int n, const QString &device)
{
    QDir().mkpath(ostra::PortsFolder());
    const QString link = ostra::PortsFolder() + QStringLiteral("/com%1").arg(n);
    QFile::remove(link);
    return QFile::link(device, link);
}

inline void clearAliases()
{
    QDir(ostra::PortsFolder()).removeRecursively();
}

// Focus, select all, and type the text key by key (an empty text just clears the field).
inline void typeInto(QWidget *field, const QString &text)
{
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
}

} // namespace kit
