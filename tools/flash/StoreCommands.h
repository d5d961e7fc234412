#pragma once
// ostra-flash's questions to the line's store: --history ID (every unit with that ID, newest
// first) and --yield (the line's counts and yield, --by station, port, hour or file, --since a
// time), as a table on stdout or as JSON Lines with --json; and the options that name the store.

#include "Options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <optional>

namespace flash {

struct StoreOptions {
    QCommandLineOption store, history, yield, since, by, json;
};
// Adds --store, --history, --yield, --since, --by and --json to the parser.
StoreOptions AddStoreOptions(QCommandLineParser &parser);
// Reads them into the options: --history and --yield become the command. The exit status of a
// usage error, else nullopt.
std::optional<int> ReadStoreOptions(const QCommandLineParser &parser, const StoreOptions &given,
                                    const QStringList &files, Options &options);

// --history ID: 0 when the store has a unit with that ID, 1 when it has none, 2 when the store
// cannot be asked.
int HistoryCommand(const Options &options);
// --yield: 0, or 2 when the store cannot be asked.
int YieldCommand(const Options &options);

} // namespace flash
