#pragma once
// Whether the firmware file on the disk is still the one a station checked. What a run sends is the
// content it checked, whatever becomes of the file; but a file changed under a running station means
// somebody meant another firmware, and no unit is to be taken with the old one unnoticed.

#include "FileFacts.h"

#include <QString>

#include <mutex>
#include <optional>

namespace flash {

class FileGuard {
public:
    explicit FileGuard(FileFacts facts);

    // Empty while the file is as checked, else why not, in the station's words; once changed, it
    // stays so. Cheap while the file's stamp is as checked: its content is read only when the stamp
    // moved (the same bytes written again, a touch, change nothing). Safe from any thread.
    QString changed();

    // The words for a file changed on the disk.
    static QString ChangedText();

private:
    std::mutex m_lock;
    FileFacts m_facts;
    std::optional<FileStamp> m_seen;  // the stamp last found with the checked content
    QString m_verdict;
};

} // namespace flash
