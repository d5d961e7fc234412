#include "FileCheck.h"

namespace flash {

CheckedFile CheckAndHash(const QString &path, int repackData, std::size_t keepFaults, int attempts)
{
    CheckedFile out;
    for (int attempt = 1;; ++attempt) {
        const std::optional<FileStamp> before = StampOf(path);
        out.check = ostra::CheckHexFile(path, keepFaults, repackData);
        if (!out.check.clean()) {
            out.facts.reset();
            return out;
        }
        out.facts = ReadFileFacts(path);
        if (!before || !out.facts->stamp || *before == *out.facts->stamp)
            return out;
        if (attempt >= attempts) {
            out.unsettled = true;
            return out;
        }
    }
}

} // namespace flash
