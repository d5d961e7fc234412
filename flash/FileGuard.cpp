/*
 * Compares the file's current stamp with the last accepted one, falls back to its SHA-256, and
 * latches the first mismatch.
 */
#include "FileGuard.h"

#include "HexLineReader.h"

namespace flash {

FileGuard::FileGuard(FileFacts facts) : m_facts(std::move(facts)), m_seen(m_facts.stamp)
{
}

QString FileGuard::ChangedText()
{
    return QStringLiteral("the firmware file changed on disk after it was checked; the station stopped");
}

QString FileGuard::changed()
{
    std::lock_guard guard(m_lock);
    if (!m_verdict.isEmpty())
        return m_verdict;
    const std::optional<FileStamp> now = StampOf(m_facts.path);
    // Without a stamp from the check this never matches, so the hash decides.
    if (now && m_seen && *now == *m_seen)
        return {};
    bool same = false;
    // No stamp now counts as changed, without a read.
    if (now) {
        try {
            same = ReadFileFacts(m_facts.path, 0).sha256 == m_facts.sha256;
        } catch (const ostra::EHexFile &) {
            // Unreadable now: not the file that was checked, for all anyone can tell.
        }
    }
    if (same) {
        // Spares later calls another hash of the same bytes.
        m_seen = now;
        return {};
    }
    m_verdict = ChangedText();
    return m_verdict;
}

} // namespace flash
