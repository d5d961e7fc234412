/*
 * Translates the update controller's callbacks into run events, unit endings and spoken texts.
 * Texts arrive through StatusSet and NoticeShown and go to the voice, while UpdateEnded settles
 * how the unit ends. The two paths ask the same questions, whether the file changed and whether
 * the port may be gone, so that what is said agrees with the outcome. Frame callbacks feed the
 * limits and the unit's timing, and a refused frame can end the unit by itself.
 */
#include "ControllerReports.h"

#include "HexRepacker.h"
#include "PortNames.h"
#include "PortOpener.h"
#include "PortReport.h"
#include "SystemError.h"

using namespace ostra;

namespace flash {

ControllerReports::ControllerReports(RunControl &run, const FlashSettings &settings, RunVoice &voice, UnitSoFar &unit,
                                     Limits &limits, SentContent &content, PortReturn &comeback,
                                     const TUpdateController &ctl)
    : m_run(run), m_s(settings), m_portName(ControllerPortName(settings.port, settings.portIsPath)), m_voice(voice),
      m_unit(unit), m_limits(limits), m_content(content), m_comeback(comeback), m_ctl(ctl)
{
}

// --- the operator surface ---------------------------------------------------------------------

QString ControllerReports::PortNumberText()
{
    const auto n = ComNumber(m_portName);
    return n ? QString::number(*n) : QString();
}

// --- what the controller reports ----------------------------------------------------------------

void ControllerReports::StateChanged(TUpdateState state)
{
    // The event comes before the listener is told, so the figures it gets are read after the run
    // has handled it.
    if (state == TUpdateState::Transferring && m_run.phase() == RunPhase::AwaitingDevice)
        m_run.on(RunEvent::BootMode);
    if (m_voice.listener)
        m_voice.listener->stateChanged(m_run.figures());
}

void ControllerReports::StatusSet(TStatusKind kind, const QString &text, const TUpdateOutcome *end)
{
    // Once a frame: nothing more than this test on that path.
    if (kind == TStatusKind::Loaded)
        return;  // drawn from the frame's figures
    // An Aborted without an outcome falls through and is said as an ordinary status.
    if (kind == TStatusKind::Aborted && end) {
        endText(text, kind, *end);
        return;
    }
    if (kind == TStatusKind::Connected || kind == TStatusKind::BootMode)
        deviceSpoke();
    if (kind == TStatusKind::Connected)
        m_unit.prompted = true;
    // The kind is tested first, so the file comparison is made for Updated alone.
    if (kind == TStatusKind::Updated && changedSinceCheck())
        return;  // it was not: the outcome says what happened
    m_voice.status(kind, text);
}

void ControllerReports::deviceSpoke()
{
    // Only the first sign of life is stamped: BootMode after Connected leaves the earlier time
    // standing.
    if (!m_unit.spokeAt.isValid())
        m_unit.spokeAt = QDateTime::currentDateTimeUtc();
}

void ControllerReports::NoticeShown(TNoticeKind kind, const QString &text, const TUpdateOutcome *end)
{
    const bool endsUnit = kind == TNoticeKind::TooLong || kind == TNoticeKind::FileError
        || kind == TNoticeKind::PortError || kind == TNoticeKind::Stopped;
    if (endsUnit && end) {
        endText(text, std::nullopt, *end);
        return;
    }
    if (kind == TNoticeKind::Updated && changedSinceCheck())
        return;
    m_voice.notice(kind, text);
}

void ControllerReports::endText(const QString &text, std::optional<TStatusKind> status, const TUpdateOutcome &end)
{
    // Saying it now could report an error for a port that merely went away with its device, so the
    // text waits in m_comeback.
    if (m_comeback.mayBeGone(end, m_unit.transferBegan)) {
        m_comeback.hold(text, status);
        return;
    }
    // A stop's words are the stopper's: the run's own when the run stopped it.
    const auto *ending = std::any_cast<UnitEnding>(&end.stop);
    // The cast gives null when the stop carries no UnitEnding, and the text is then not marked as
    // the run's own. A text with a status is never marked so either.
    m_voice.say(Severity::Error, text, status, !status && ending && ending->own);
}

void ControllerReports::linkLost(const TUpdateOutcome &outcome)
{
    StopFacts f = m_run.facts(Stop::LinkLost);
    f.reason = outcome.message;
    // Without a positive code the outcome's message stands as the reason; with one, the system's
    // text fills in for an empty reason.
    if (outcome.code > 0)
        f.reason = ostra::WithCode({outcome.code, outcome.reason.isEmpty() ? SystemErrorText(outcome.code) : outcome.reason});
    f.device = outcome.device.isEmpty() ? m_s.port : outcome.device;
    f.advice = ExplainLostLink(f.device);
    m_run.endUnit(f, false, {});
}

// The file the check read is not the file that went out: the device has something else.
bool ControllerReports::changedSinceCheck()
{
    // The digest is handed over as a callable, leaving it to changed() whether to ask the feeder
    // for it.
    return m_content.changed(m_unit.sent.frame, [this] { return m_ctl.Feeder().HexFile().takenDigest(); });
}

void ControllerReports::FrameSent(const TLineFrame &, std::uint64_t, bool resend)
{
    // One clock reading serves both, so the limits and the unit's figures agree on when the frame
    // went out.
    const auto now = Clock::now();
    m_limits.sent(resend, now);
    m_unit.sent.sent(resend, now);
    if (resend && m_voice.listener)
        m_voice.listener->resent(m_run.figures());
}

void ControllerReports::FrameRefused(const TLineFrame &, std::uint64_t)
{
    // An empty result means no limit is reached yet, and the unit goes on.
    const auto why = m_limits.refused();
    if (!why)
        return;
    StopFacts f = m_run.facts(*why);
    f.count = m_limits.refusedInRow();
    m_run.endUnit(f, false, {});
}

void ControllerReports::FrameAccepted(const TProgress &progress)
{
    // Moves forward with each accepted frame, until UpdateEnded sets the final time.
    m_unit.sent.end = Clock::now();
    m_voice.progress(progress.bytes, m_content.percentOf(progress.bytes, progress.percent), m_run.figures());
}

void ControllerReports::UpdateEnded(const TUpdateOutcome &outcome)
{
    // An ending that arrives when no unit is under way is dropped, so it cannot end a unit a
    // second time.
    if (!UnitUnderWay(m_run.phase()))
        return;
    m_unit.sent.end = Clock::now();
    switch (outcome.end) {
    case TUpdateEnd::Updated:
        // StatusSet and NoticeShown held back the success text on this same test, so the unit must
        // end here with the reason.
        if (changedSinceCheck()) {
            StopFacts f = m_run.facts(Stop::FileChanged);
            f.file = m_s.file;
            f.sha256 = m_content.sha256();
            m_run.endUnit(f, false, {});
            return;
        }
        m_run.unitEndsTold(UnitEnding{FlashResult::Updated, ExitUpdated, outcome.message, false, false});
        return;
    case TUpdateEnd::TooLong: {
        StopFacts f = m_run.facts(Stop::TooLong);
        f.line = outcome.line;
        // The limit named depends on the path the data took: repacked records have their own
        // maximum length.
        f.maxLine = f.repacked ? THexRepacker::MaxRecordLine : THexFeeder::MaxLineLength;
        m_run.endUnit(f, false, {});
        return;
    }
    case TUpdateEnd::FileError: {
        m_unit.errorCode = outcome.code;
        // A message that is the reason alone does not name the file; the terminal has room to.
        StopFacts f = m_run.facts(Stop::FileError);
        f.what = !outcome.messageNamesFile && !outcome.file.isEmpty()
            ? QStringLiteral("\"%1\": %2").arg(outcome.file, outcome.message)
            : outcome.message;
        m_run.endUnit(f, false, {});
        return;
    }
    case TUpdateEnd::PortError:
        m_unit.errorCode = outcome.code;
        // The same test as in endText, so a held text and a kept outcome go together. The outcome
        // is stored before the event, so it is already there when the run reacts to Gone.
        if (m_comeback.mayBeGone(outcome, m_unit.transferBegan)) {
            m_comeback.keep(outcome);
            m_run.on(RunEvent::Gone);
            return;
        }
        linkLost(outcome);
        return;
    case TUpdateEnd::Stopped:
        // Whoever stopped the unit attached its ending, which is passed on unchanged; a stop
        // without one counts as an interrupt with the bare base code, 128.
        if (const auto *ending = std::any_cast<UnitEnding>(&outcome.stop)) {
            m_run.unitEndsTold(*ending);
            return;
        }
        m_run.unitEndsTold(UnitEnding{FlashResult::Interrupted, ExitSignalBase, outcome.message, false, true});
        return;
    }
}

} // namespace flash
