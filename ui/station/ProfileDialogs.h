#pragma once
// The profile's dialogs of the station's window: its lock's password, and the setup saved as a
// profile (a name, a file, and a password to lock it with, typed twice).

class QWidget;

namespace station {

class StationSession;

// Unlocks the profile's setup with its password when locked; locks it again when not.
void AskUnlock(QWidget *parent, StationSession &session);
// The setup saved as a profile, as the dialog's fields say; nothing when cancelled.
void AskSaveProfile(QWidget *parent, StationSession &session);

} // namespace station
