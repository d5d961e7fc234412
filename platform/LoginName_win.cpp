/*
 * Gives the account's name, or the value of USERNAME when the system call fails.
 */
#include "LoginName.h"

#include <windows.h>

namespace ostra {

QString LoginName()
{
    wchar_t name[257];
    DWORD size = DWORD(sizeof name / sizeof name[0]);
    // On success size counts the ending null, hence size - 1.
    if (GetUserNameW(name, &size) && size > 0)
        return QString::fromWCharArray(name, int(size - 1));
    return qEnvironmentVariable("USERNAME");
}

} // namespace ostra
