#pragma once
// What a unit is to send, as the file's check counted it, and whether what went out is what was
// checked: a station runs for hours, and a file changed under it must not count as an update.

#include "FileFacts.h"

#include "HexCheck.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>

namespace flash {

class SentContent {
public:
    // `check` and `facts` are absent when the file was not checked; `repacked`: the frames are the
    // repacker's, not the file's records.
    SentContent(std::optional<ostra::THexCheck> check, std::optional<FileFacts> facts, bool repacked)
        : m_check(std::move(check)), m_facts(std::move(facts)), m_repacked(repacked)
    {
    }

    // What a source of frames other than the check counted sends (a patch adds records): these are
    // the counts then.
    void setCounts(std::uint64_t frames, std::int64_t bytes)
    {
        m_frames = frames;
        m_bytes = bytes;
    }
    // Frames and frame bytes that go on the wire; 0: unknown.
    std::uint64_t framesToSend() const;
    std::int64_t bytesToSend() const;
    std::uint64_t records() const { return m_check ? m_check->records : 0; }
    // The window's percentage is of the file's size; a repacked transfer, which the window never
    // makes, is measured against what it sends.
    int percentOf(std::int64_t sent, int controllerPercent) const;

    // Whether the unit that sent `framesSent` frames sent other content than was checked.
    // `takenDigest` gives the SHA-256 of what the sender took from the file (empty: unknown); asked
    // at most once a unit.
    bool changed(std::uint64_t framesSent, const std::function<QByteArray()> &takenDigest);
    // Another unit: its content is judged anew.
    void newUnit() { m_changed.reset(); }
    // Hex SHA-256 of the file as checked; empty when it was not.
    QString sha256() const { return m_facts ? QString::fromLatin1(m_facts->sha256) : QString(); }

private:
    std::optional<ostra::THexCheck> m_check;
    std::optional<FileFacts> m_facts;
    bool m_repacked;
    std::optional<bool> m_changed;  // by the digest, once found
    std::optional<std::uint64_t> m_frames;
    std::optional<std::int64_t> m_bytes;
};

} // namespace flash
