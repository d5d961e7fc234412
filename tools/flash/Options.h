#pragma once
// ostra-flash's command line, read into what the program does.

#include "Console.h"
#include "FlashSettings.h"
#include "Profile.h"
#include "Station.h"
#include "UnitIdentity.h"
#include "StoreQueries.h"
#include "StoreUrl.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace flash {

enum class Command { Flash, Check, ListPorts, History, Yield };

struct Options {
    Command command = Command::Flash;
    FlashSettings settings;        // the file and the limits, for every port; the check is added before the run
    QList<StationPort> ports;      // --port, in the order given
    bool checkFirst = true;        // without --no-check a faulty file never reaches the port
    bool quiet = false;
    Console::Style style = Console::Style::Plain;
    bool json = false;
    std::optional<QString> log;    // --log FILE
    std::optional<QString> report; // --report FILE
    IdentitySetup identity;        // --id-*, --patch, --crc
    QString operatorName;          // --operator NAME; empty: the login name
    std::optional<Profile> profile;  // --profile FILE: the setup above comes from it
    // The line's store (--store) and what is asked of it (StoreCommands.h).
    std::optional<store::StoreTarget> store;
    QString historyId;             // --history ID
    QDateTime since;               // --yield --since; invalid: every unit
    store::YieldBy yieldBy = store::YieldBy::Line;
    bool rowsAsJson = false;       // --json
};

// Reads the arguments (the program's name first). Returns the exit status when nothing more is to
// be done: the help or version was printed, or the usage error said.
std::optional<int> ParseOptions(const QStringList &arguments, Options &options);

} // namespace flash
