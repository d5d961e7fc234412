#include "FileCheck.h"

namespace flash {

FileAdmission AdmitFile(const QString &path, int repackData, std::size_t keepFaults, int attempts)
{
    FileAdmission out;
    out.path = path;
    out.repackData = repackData;
    try {
        for (;;) {
            ++out.attempts;
            const std::optional<FileStamp> before = StampOf(path);
            FileFacts facts = ReadFileFacts(path);
            // The bytes checked are the bytes hashed, and the bytes a run sends; a file too big to
            // keep is checked from the disk.
            out.check = facts.content ? ostra::CheckHexContent(facts.content, path, keepFaults, repackData)
                                      : ostra::CheckHexFile(path, keepFaults, repackData);
            out.facts = std::move(facts);
            if (!out.check.clean()) {
                // Its facts are shown; its bytes are never sent.
                out.facts->content.reset();
                out.verdict = Admission::Faulty;
                return out;
            }
            // Rewritten while it was read: its bytes may be of two versions.
            const std::optional<FileStamp> after = StampOf(path);
            if (!before || !out.facts->stamp || (*before == *out.facts->stamp && (!after || *after == *before))) {
                out.verdict = Admission::Clean;
                return out;
            }
            if (out.attempts >= attempts) {
                out.facts->content.reset();
                out.verdict = Admission::Unsettled;
                return out;
            }
        }
    } catch (const ostra::EHexFile &e) {
        out.verdict = Admission::Unreadable;
        out.check = {};
        out.facts.reset();
        out.error = ostra::SystemError{e.Code() > 0 ? e.Code() : 0, e.Reason()};
    }
    return out;
}

} // namespace flash
