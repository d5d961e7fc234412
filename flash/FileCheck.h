#pragma once
// A firmware file as a station admits it before any port opens: read once, checked (as the repacker
// will read it, when it repacks) and hashed, the hash of the very content that was checked. The one
// admission of ostra-flash and of the station's window; each says the verdict in its own way.

#include "FileFacts.h"

#include "HexCheck.h"
#include "SystemError.h"

#include <QString>

#include <cstddef>
#include <optional>

namespace flash {

enum class Admission {
    Clean,       // every record can be sent: what a run sends is `facts`' content
    Faulty,      // the check found faults: nothing is to be sent
    Unsettled,   // clean, but rewritten during every read (a build writing it): not to be sent
    Unreadable,  // the file cannot be read: `error` says why
};

struct FileAdmission {
    Admission verdict = Admission::Unreadable;
    QString path;                    // as given
    int repackData = 0;              // the check's repacking: 0, or 1 to 25 data bytes a record
    int attempts = 0;                // reads taken
    ostra::THexCheck check;          // but for Unreadable
    // What was read, but for Unreadable: its size, stamp and SHA-256, and (Clean only) its content.
    std::optional<FileFacts> facts;
    ostra::SystemError error;        // Unreadable: the system's reason (code 0 where it gives none)

    bool clean() const { return verdict == Admission::Clean; }
};

// A file rewritten between its check and its hash is read and checked again, `attempts` times in all
// at most. Keeps `keepFaults` faults at most (all are counted). Never throws.
FileAdmission AdmitFile(const QString &path, int repackData, std::size_t keepFaults, int attempts = 3);

} // namespace flash
