#pragma once
// What the windows need of the desktop they run on: whether there is one to show a window on, and
// the settings all Qt programs of a user share, which Qt's file dialogs read when made and write
// back when they go.

#include <QString>

namespace ostra {

// Whether a window can be shown: Qt's platform plugin has a display to talk to (or draws without
// one, as offscreen does). Asked before any application object is made, since a plugin that finds
// no display ends the program.
bool DisplayPresent();

// The windows read no settings and write nothing but what the operator asks for, so where the
// system lets them, the shared settings' state stays in memory. Call once, before any dialog is
// made; `program` names the place nothing is written to.
void KeepSharedSettingsInMemory(const QString &program);

} // namespace ostra
