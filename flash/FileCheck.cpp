#include "FileCheck.h"

namespace flash {

CheckedFile CheckAndHash(const QString &path, int repackData, std::size_t keepFaults, int attempts)
{
    CheckedFile out;
    for (int attempt = 1;; ++attempt) {
        const std::optional<FileStamp> before = StampOf(path);
        FileFacts facts = ReadFileFacts(path);
        if (facts.content) {
            // The bytes checked are the bytes hashed, and the bytes a run sends.
            out.check = ostra::CheckHexContent(facts.content, path, keepFaults, repackData);
        } else {
            out.check = ostra::CheckHexFile(path, keepFaults, repackData);
        }
        if (!out.check.clean()) {
            out.facts.reset();
            return out;
        }
        // Rewritten while it was read (a build writing it just then): its bytes may be of two versions.
        const std::optional<FileStamp> after = StampOf(path);
        out.facts = std::move(facts);
        if (!before || !out.facts->stamp || (*before == *out.facts->stamp && (!after || *after == *before)))
            return out;
        if (attempt >= attempts) {
            out.unsettled = true;
            return out;
        }
    }
}

} // namespace flash
