/*
 * Takes the lock beside an ID file and, when that is refused, puts the refusal into words for the
 * operator: who holds the lock, or the system's error.
 */
#include "IdFileLock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSysInfo>

namespace store {

QString TakeIdFileLock(ostra::FileLock &lock, const QString &file, const QString &what)
{
    const QString program = QCoreApplication::applicationName();
    // Handed over with the lock request as the holder's own words; a process refused later quotes
    // such a text from refused->holder. A program without a name leaves its brackets out.
    const QString who = QStringLiteral("process %1%2 on %3, since %4\n")
                            .arg(QCoreApplication::applicationPid())
                            .arg(program.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(program))
                            .arg(QSysInfo::machineHostName())
                            .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    const QString lockPath = file + QStringLiteral(".lock");
    const auto refused = lock.take(lockPath, who.toUtf8());
    if (!refused)
        return {};
    // Two refusals differ here: another process has the lock, which the operator can settle, or
    // locking itself failed.
    if (refused->held)
        return QStringLiteral("%1 is in use by %2: one station at a time takes IDs from it; stop that one, or give "
                              "this one a file of its own")
            .arg(what,
                 refused->holder.isEmpty() ? QStringLiteral("another process")
                                           : QString::fromUtf8(refused->holder));
    return QStringLiteral("%1 cannot be locked (%2): %3").arg(what, lockPath, ostra::WithCode(refused->error));
}

} // namespace store
