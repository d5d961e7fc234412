#pragma once
// Text to and from the console: the program's arguments as the system gives them, and lines for
// standard output and standard error. On POSIX the locale's encoding throughout. On Windows a
// console is written UTF-16 (WriteConsoleW), so that every character shows whatever its code page;
// a file or a pipe gets UTF-8, which the console's code page could not hold (a path of Japanese
// characters came out as question marks).

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ostra {

enum class StdStream { Out, Err };

// Text as the standard streams carry it here: the locale's encoding on POSIX, UTF-8 on Windows.
QByteArray StreamBytes(const QString &text);
// Bytes made by StreamBytes (or UTF-8 of any text on Windows) to stdout or stderr, flushed.
// False when the write failed (a reader that has gone).
bool WriteStream(StdStream stream, const QByteArray &bytes);
inline bool WriteStream(StdStream stream, const QString &text)
{
    return WriteStream(stream, StreamBytes(text));
}

// The program's arguments, its name first, before any application object exists: decoded from
// the locale on POSIX, the wide command line on Windows.
QStringList ProgramArguments(int argc, char *argv[]);

} // namespace ostra
