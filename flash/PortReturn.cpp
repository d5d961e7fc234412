/*
 * Decides whether a failed line means the port itself has gone, and brings such a port back into
 * use. A failure given to keep(), with the texts held for it, stays until confirm() gets an answer
 * from the watch other than Unsure; that answer uses up both, so each failure is settled once. For
 * a port that went, awaitBack() sets what to look for, reopen() tries once per call, and back() or
 * notBack() ends the wait.
 */
#include "PortReturn.h"

#include "PortReport.h"

#include <utility>

namespace flash {

QString PortReturn::device() const
{
    if (!m_port.DevicePath().isEmpty())
        return m_port.DevicePath();
    return m_watch.device().isEmpty() ? m_given : m_watch.device();
}

void PortReturn::newUnit()
{
    m_failed.reset();
    m_held.clear();
}

bool PortReturn::mayBeGone(const ostra::TUpdateOutcome &end, bool transferBegan) const
{
    return end.end == ostra::TUpdateEnd::PortError && !transferBegan && m_watch.watchable();
}

std::optional<PortReturn::Confirmed> PortReturn::confirm(Clock::time_point now)
{
    if (!m_failed)
        return std::nullopt;
    const PortWatch::Seen seen = m_watch.confirm(now);
    // The failure is copied here, not taken, so the next call can ask the watch again.
    if (seen == PortWatch::Seen::Unsure)
        return Confirmed{seen, *m_failed};
    Confirmed found{seen, *std::exchange(m_failed, std::nullopt)};
    const QList<Held> held = std::exchange(m_held, {});
    if (seen == PortWatch::Seen::StillThere) {
        // Still there: the line itself failed, as the controller told it.
        for (const Held &h : held)
            m_voice.say(Severity::Error, h.text, h.status);
        return found;
    }
    for (const Held &h : held)
        m_voice.note(h.text);
    m_voice.sayOwn(Severity::Info, PortGoneText(m_watch.device(), m_limit));
    return found;
}

void PortReturn::awaitBack()
{
    m_watch.awaitBack(m_port.DevicePath().isEmpty() ? m_given : m_port.DevicePath());
    m_voice.sayOwn(Severity::Info, PortAwaitedText(m_watch.device(), m_limit));
}

void PortReturn::reopen(const QString &name, std::function<void()> back)
{
    // With the port absent or an opening under way this call does nothing; the caller has to call
    // again.
    if (PortWatch::whereNow(m_given, m_isPath).isEmpty() || m_port.Opening())
        return;
    // The callback uses this object, which must still exist when the answer comes.
    m_opener.open(name, [this, back = std::move(back)](const std::optional<ostra::EComPort> &error) {
        if (error) {
            // Often only for a moment: the system is still setting up the new node's permissions.
            m_watch.reopenError = error;
            return;
        }
        back();
    });
}

void PortReturn::back()
{
    m_watch.reopenError.reset();
    m_voice.sayOwn(Severity::Info, PortBackText(m_port.DevicePath()));
}

StopFacts PortReturn::notBack(StopFacts f) const
{
    f.device = m_isPath ? m_given : m_watch.device();
    f.limit = m_limit;
    return f;
}

QString PortReturn::lastAttempt() const
{
    if (!m_watch.reopenError)
        return {};
    return QStringLiteral("; the last attempt to open it said:\n") + ExplainOpenError(*m_watch.reopenError, m_given);
}

} // namespace flash
