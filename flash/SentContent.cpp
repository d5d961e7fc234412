#include "SentContent.h"

#include "UpdateController.h"

namespace flash {

std::uint64_t SentContent::framesToSend() const
{
    if (m_frames)
        return *m_frames;
    if (!m_check)
        return 0;
    // A check made without repacking knows nothing of the repacked frames (and a clean file has one
    // at least: its end record).
    return m_repacked ? m_check->repackedFrames : m_check->records;
}

std::int64_t SentContent::bytesToSend() const
{
    if (m_bytes)
        return *m_bytes;
    if (!m_check)
        return 0;
    return std::int64_t(m_repacked ? m_check->repackedFrameBytes : m_check->frameBytes);
}

int SentContent::percentOf(std::int64_t sent, int controllerPercent) const
{
    if ((m_repacked || m_bytes) && bytesToSend() > 0)
        return ostra::ProgressPercent(sent, bytesToSend());
    return controllerPercent;
}

bool SentContent::changed(std::uint64_t framesSent, const std::function<QByteArray()> &takenDigest)
{
    if (framesToSend() > 0 && framesSent != framesToSend())
        return true;
    if (!m_facts)
        return false;
    if (!m_changed) {
        // The records may all be there and still be others. What the sender took from the file it
        // opened is compared with what the check took, and nothing else: the name may lead elsewhere
        // by now, or nowhere.
        const QByteArray taken = takenDigest();
        m_changed = taken.isEmpty() || taken.toHex() != m_facts->takenSha256;
    }
    return *m_changed;
}

} // namespace flash
