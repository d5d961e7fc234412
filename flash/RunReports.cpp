// The controller's reports, turned into what the run's listener is told; and the operator surface
// the controller writes its texts to, which a run shows through its listener instead. Every text the
// controller tells is passed on once, as it comes: only a port error's, while it is found out whether
// the port went with the device, is held until then.

#include "FlashRun.h"

#include "HexRepacker.h"
#include "PortNames.h"
#include "Trace.h"

using namespace ostra;

namespace flash {

// --- the operator surface ---------------------------------------------------------------------

QString FlashRun::PortNumberText()
{
    const auto n = ComNumber(m_portName);
    return n ? QString::number(*n) : QString();
}

QString FlashRun::FilePath() { return m_s.file; }

void FlashRun::say(Severity severity, const QString &text, std::optional<TStatusKind> status, bool own)
{
    QString t = text;
    t.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    m_statusJustSaid = status;
    if (m_trace)
        m_trace->note(t);
    if (m_listener)
        m_listener->message(severity, t, own);
}

// --- what the controller reports ----------------------------------------------------------------

void FlashRun::StateChanged(TUpdateState state)
{
    if (state == TUpdateState::Transferring && m_phase == RunPhase::AwaitingDevice)
        on(RunEvent::BootMode);
    if (m_listener)
        m_listener->stateChanged(figures());
}

void FlashRun::StatusSet(TStatusKind kind, const QString &text, const TUpdateOutcome *end)
{
    // Once a frame: nothing more than this test on that path.
    if (kind == TStatusKind::Loaded)
        return;  // drawn from the frame's figures
    if (kind == TStatusKind::Aborted && end) {
        endText(text, kind, *end);
        return;
    }
    showStatus(kind, text);
}

void FlashRun::showStatus(TStatusKind kind, const QString &text)
{
    if (kind == TStatusKind::Connected || kind == TStatusKind::BootMode)
        deviceSpoke();
    Severity severity = Severity::Info;
    switch (kind) {
    case TStatusKind::Loaded:
    case TStatusKind::Aborted:
        return;
    case TStatusKind::Opened:
        break;
    case TStatusKind::OpenFailed:
        severity = Severity::Error;
        break;
    case TStatusKind::Connected:
        m_unit.prompted = true;
        break;
    case TStatusKind::Updated:
        if (changedSinceCheck())
            return;  // it was not: the outcome says what happened
        break;
    case TStatusKind::BootMode:
        break;
    }
    // Setting the text the line already shows changes nothing for the person watching.
    if (m_lastStatus == kind)
        return;
    m_lastStatus = kind;
    say(severity, text, kind);
}

void FlashRun::deviceSpoke()
{
    if (!m_unit.spokeAt.isValid())
        m_unit.spokeAt = QDateTime::currentDateTimeUtc();
}

void FlashRun::NoticeShown(TNoticeKind kind, const QString &text, const TUpdateOutcome *end)
{
    Severity severity = Severity::Notice;
    switch (kind) {
    case TNoticeKind::PleaseReset:
        break;
    case TNoticeKind::Updated:
        if (changedSinceCheck())
            return;
        break;
    case TNoticeKind::OpenFailed:
        severity = Severity::Error;
        break;
    case TNoticeKind::TooLong:
    case TNoticeKind::FileError:
    case TNoticeKind::PortError:
    case TNoticeKind::Stopped:
        if (end) {
            endText(text, std::nullopt, *end);
            return;
        }
        severity = Severity::Error;
        break;
    }
    // The window has a status bar and notices; a listener has one place for both, where a notice
    // that repeats the status line just said would say it twice.
    if (kind == TNoticeKind::Updated && m_statusJustSaid == TStatusKind::Updated)
        return;
    say(severity, text);
}

void FlashRun::endText(const QString &text, std::optional<TStatusKind> status, const TUpdateOutcome &end)
{
    if (mayBeGone(end)) {
        m_unit.held.append(Held{text, status});
        return;
    }
    // A stop's words are the stopper's: the run's own when the run stopped it.
    const auto *ending = std::any_cast<Ending>(&end.stop);
    say(Severity::Error, text, status, !status && ending && ending->own);
}

bool FlashRun::mayBeGone(const TUpdateOutcome &outcome) const
{
    // A device that powers its own USB port takes the port with it when switched off; whether that
    // is what happened is known only once the node is seen gone. A port that is no node of the file
    // system cannot be watched so.
    return outcome.end == TUpdateEnd::PortError && !m_unit.transferBegan && m_watch.watchable();
}

void FlashRun::LinkOpenFailed(const EComPort &error)
{
    m_unit.openError = error;
}

void FlashRun::FrameSent(const TLineFrame &, std::uint64_t, bool resend)
{
    const auto now = Clock::now();
    m_limits.sent(resend, now);
    if (!resend) {
        if (++m_unit.frame == 1)
            m_unit.transferStart = now;
        return;
    }
    ++m_unit.resends;
    if (m_listener)
        m_listener->resent(figures());
}

void FlashRun::FrameRefused(const TLineFrame &, std::uint64_t)
{
    const auto why = m_limits.refused();
    if (!why)
        return;
    StopFacts f = facts(*why);
    f.count = m_limits.refusedInRow();
    endUnit(f);
}

void FlashRun::FrameAccepted(const TProgress &progress)
{
    m_unit.transferEnd = Clock::now();
    Texts::Loaded(m_progressText, progress.bytes, m_content.percentOf(progress.bytes, progress.percent));
    m_statusJustSaid.reset();
    if (m_trace)
        m_trace->note(m_progressText);
    if (m_listener)
        m_listener->progress(m_progressText, figures());
}

void FlashRun::UpdateEnded(const TUpdateOutcome &outcome)
{
    if (!UnitUnderWay(m_phase))
        return;
    m_unit.transferEnd = Clock::now();
    switch (outcome.end) {
    case TUpdateEnd::Updated:
        if (changedSinceCheck()) {
            StopFacts f = facts(Stop::FileChanged);
            f.file = m_s.file;
            f.sha256 = m_content.sha256();
            endUnit(f);
            return;
        }
        unitEndsTold(Ending{FlashResult::Updated, ExitUpdated, outcome.message, false, false});
        return;
    case TUpdateEnd::TooLong: {
        StopFacts f = facts(Stop::TooLong);
        f.line = outcome.line;
        f.maxLine = m_repacker ? THexRepacker::MaxRecordLine : THexFeeder::MaxLineLength;
        endUnit(f);
        return;
    }
    case TUpdateEnd::FileError: {
        m_unit.errorCode = outcome.code;
        // A message that is the reason alone does not name the file; the terminal has room to.
        StopFacts f = facts(Stop::FileError);
        f.what = !outcome.messageNamesFile && !outcome.file.isEmpty()
            ? QStringLiteral("\"%1\": %2").arg(outcome.file, outcome.message)
            : outcome.message;
        endUnit(f);
        return;
    }
    case TUpdateEnd::PortError:
        m_unit.errorCode = outcome.code;
        if (mayBeGone(outcome)) {
            m_unit.gone = outcome;
            on(RunEvent::Gone);
            return;
        }
        linkLost(outcome);
        return;
    case TUpdateEnd::Stopped:
        if (const auto *ending = std::any_cast<Ending>(&outcome.stop)) {
            unitEndsTold(*ending);
            return;
        }
        unitEndsTold(Ending{FlashResult::Interrupted, ExitSignalBase, outcome.message, false, true});
        return;
    }
}

} // namespace flash
