#pragma once
// The lock that keeps a counter or a list to one process at a time: FILE.lock beside the file, held
// as long as the source is open, let go by the system when the process ends however it ends.

#include "FileLock.h"

#include <QString>

namespace store {

// Empty when taken, else words naming `what` ("the counter file /x/serial.txt") and who holds it
// (its process number, program and host, as it wrote them) or the system's reason.
QString TakeIdFileLock(ostra::FileLock &lock, const QString &file, const QString &what);

} // namespace store
