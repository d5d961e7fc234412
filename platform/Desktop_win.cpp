#include "Desktop.h"

namespace ostra {

bool DisplayPresent()
{
    // A Windows session always has its desktop.
    return true;
}

void KeepSharedSettingsInMemory(const QString &)
{
    // These settings are the registry here, which no path moves, and the dialog writes them as it
    // closes whatever the program says.
}

} // namespace ostra
