#pragma once
// What a station is set up with, as the operator (or the command line) gives it. It grows with the
// station: whatever a run is made from is here, and the session turns it into the engine's settings.

#include "Profile.h"
#include "Station.h"
#include "UnitIdentity.h"

#include <QList>
#include <QString>

#include <optional>

namespace station {

enum class Mode { Once, Repeat, Count };

struct StationSetup {
    QList<flash::StationPort> ports;  // in the order given
    QString file;
    Mode mode = Mode::Once;
    long count = 0;                   // with Mode::Count
    QString report;                   // empty: none
    QString resetCommand;             // empty: none
    int repackData = 0;               // 0: records as they stand
    bool start = false;               // start once the file is found clean
    flash::IdentitySetup identity;    // where the units' IDs come from, what goes into their images
    QString operatorName;             // for the records; empty: the login name
    QString store;                    // the line's store as typed (--store); empty: none
    // The profile the setup was taken from, as read; kept while the setup is still the profile's.
    std::optional<flash::Profile> profile;
};

flash::ProfileMode ProfileModeOf(Mode mode);
Mode ModeOfProfile(flash::ProfileMode mode);
// The profile's setup laid over `setup` (whose ports, operator and start stay as they are).
void TakeProfile(const flash::Profile &profile, StationSetup &setup);
// Whether what `setup` would run is what `profile` says (paths compared as absolute ones).
bool RunsProfile(const StationSetup &setup, const flash::Profile &profile);
// What is wrong with the store as set up (its URL, a report to queue beside, IDs from a store that
// is not given), in a usage error's words; empty when nothing is. `target` gets the store when one.
QString StoreProblem(const StationSetup &setup, std::optional<store::StoreTarget> *target = nullptr);
// The store as the operator may see it: without its user, nor anything that may be a password.
QString ShownStore(const QString &typed);

// The profile that describes `setup`, as it would be written (no lock, no digest).
flash::Profile ProfileOf(const StationSetup &setup, const QString &name);

} // namespace station
