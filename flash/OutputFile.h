#pragma once
// The files a run writes for the operator to keep (the record of every unit, the trace): regular
// files only. A FIFO nobody reads would hold the open for ever; a FIFO's reader or a device would
// take the lines away, and they would be kept nowhere.

#include <QString>

namespace flash {

#ifdef Q_OS_UNIX
// Opens `path` for writing, made if missing, with `flags` added (O_APPEND or O_TRUNC); never waits.
// The descriptor (blocking, closed on exec), or -1 with the reason in `why`: the system's, with
// its number, or what the file is instead of a regular one.
int OpenOutputFile(const QString &path, int flags, QString &why);
#endif

} // namespace flash
