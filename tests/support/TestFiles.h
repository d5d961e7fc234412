#pragma once
// Files and port aliases in the tests' throw-away folders.

#include <QByteArray>
#include <QString>

// Writes `content` to `path` (its folder made first, the file truncated); false when it cannot.
bool WriteFile(const QString &path, const QByteArray &content);
// The same for a fixture the test cannot do without: stops the test program when it fails.
QString WriteFixture(const QString &path, const QByteArray &content = ":00000001FF\r\n");

// The alias of COMn in the ports folder ($XDG_CONFIG_HOME/ostra-bootloader/ports/comN; on
// Windows %APPDATA%\ostra-bootloader\ports\comN-url.txt).
QString AliasPath(int n);
// "COMn" opens `device` from now on: a link, on Windows a one-line file.
bool PointAlias(int n, const QString &device);
// Every alias gone, the ports folder too.
void ClearAliases();

// The lock file QSerialPort takes for a device, wherever it is; empty when there is none.
QString LockFileOf(const QString &device);
// A lock left by a process that is gone. Its owner can be root, whom another user (a test run as
// nobody) may not overrule in the sticky lock folder: the open would fail as if the port were busy.
void ClearStaleLock(const QString &device);
