#pragma once
// A firmware file as a station takes it before any port opens: checked (as the repacker will read
// it, when it repacks) and hashed, the hash of the very content that was checked.

#include "FileFacts.h"

#include "HexCheck.h"

#include <QString>

#include <cstddef>
#include <optional>

namespace flash {

struct CheckedFile {
    ostra::THexCheck check;
    std::optional<FileFacts> facts;  // once the check is clean
    bool unsettled = false;          // clean, but rewritten during every attempt: not to be sent
};

// A file rewritten between its check and its hash (a build writing it just then) is checked again,
// `attempts` times in all at most. Throws ostra::EHexFile when the file cannot be read.
CheckedFile CheckAndHash(const QString &path, int repackData, std::size_t keepFaults, int attempts = 3);

} // namespace flash
