#pragma once
// Who each unit is and what its image carries: where its ID comes from, what is written into its
// image, and what a report already holds that a unit must not repeat. The command line, the station's
// window and a profile all describe it with one IdentitySetup; ApplyIdentity turns that into what a
// station's runs share (the ID source, the image plan) before any port opens.

#include "FlashSettings.h"

#include "UnitPatch.h"

#include "StoreUrl.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace store {
class ScannerIdSource;
}

namespace flash {

// Store: a counter of the line's store, `file` its name (`--id-counter store:NAME`).
enum class IdFrom { None, Counter, List, Scanner, Store };

struct IdentitySetup {
    IdFrom from = IdFrom::None;
    QString file;                         // the counter's or the list's; the store's counter's name
    std::optional<std::uint64_t> start;   // a counter made anew starts here (1 when absent; a store's
                                          // counter unknown to the store is refused without it)
    std::optional<std::uint64_t> step;    // the counter's step (its file's own when absent)
    QString pattern;                      // a scanned code must match it whole; empty: any
    bool allowRepeat = false;             // an ID recorded as updated may go to a unit again
    QStringList patches;                  // --patch AT,FORMAT, as given
    QStringList crcs;                     // --crc ALG,FROM-TO,AT[,le|be], as given
    bool isEmpty() const { return from == IdFrom::None && patches.isEmpty() && crcs.isEmpty(); }
};

// Every value of `setup` checked, as the command line reads them: empty, or a usage error's words.
QString CheckIdentity(const IdentitySetup &setup);

struct Identity {
    std::shared_ptr<store::IdSource> ids;            // absent for IdFrom::None
    std::shared_ptr<store::ScannerIdSource> scanner; // the same object, for a scanner
    QStringList lost;                                // IDs a process that died had reserved: said once
};

// `--id-counter store:NAME` read into `setup`: true when `value` names a store's counter.
bool ReadStoreCounter(const QString &value, IdentitySetup &setup);

// Opens the ID source (taking its file's lock; the report at `reportPath`, when given, says which IDs
// are recorded as updated) and lays out the image plan over the checked content in `s`, which gets
// both; also the image's digest when it is the same for every unit. Empty on success, else why not.
// With the line's `store`: IDs from a counter of the store (IdFrom::Store), and an ID the store has
// as updated or committed refused as one the report records (read at the start).
QString ApplyIdentity(const IdentitySetup &setup, const QString &reportPath, const std::optional<store::StoreTarget> &store,
                      FlashSettings &s, Identity &identity);
inline QString ApplyIdentity(const IdentitySetup &setup, const QString &reportPath, FlashSettings &s, Identity &identity)
{
    return ApplyIdentity(setup, reportPath, std::nullopt, s, identity);
}

} // namespace flash
