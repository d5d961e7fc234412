/*
 * Status lines, notices and plain remarks all pass through say(), which writes the log before it
 * calls the listener; progress() does both itself. Two remembered kinds drop repeats: status()
 * compares with the last one shown, notice() with the one said immediately before.
 */
#include "RunVoice.h"

#include "Trace.h"

using namespace ostra;

namespace flash {

void RunVoice::say(Severity severity, const QString &text, std::optional<TStatusKind> status, bool own)
{
    QString t = text;
    // The pair goes first, else its "\r" would become a second line end: "a\r\nb\rc" gives
    // "a\nb\nc".
    t.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // A text without a status clears this, so an Updated notice after it is said.
    m_statusJustSaid = status;
    note(t);
    if (listener)
        listener->message(severity, t, own);
}

void RunVoice::note(const QString &text) const
{
    if (trace)
        trace->note(text);
}

void RunVoice::status(TStatusKind kind, const QString &text)
{
    Severity severity = Severity::Info;
    switch (kind) {
    case TStatusKind::Loaded:
    case TStatusKind::Aborted:
        return;
    case TStatusKind::OpenFailed:
        severity = Severity::Error;
        break;
    case TStatusKind::Opened:
    case TStatusKind::Connected:
    case TStatusKind::BootMode:
    case TStatusKind::Updated:
        break;
    }
    // Setting the text the line already shows changes nothing for the person watching.
    if (m_lastStatus == kind)
        return;
    // Loaded and Aborted returned earlier and leave this alone: Opened, Loaded, Opened says Opened
    // once.
    m_lastStatus = kind;
    say(severity, text, kind);
}

void RunVoice::notice(TNoticeKind kind, const QString &text)
{
    Severity severity = Severity::Notice;
    switch (kind) {
    case TNoticeKind::PleaseReset:
        break;
    case TNoticeKind::Updated:
        // The window has a status bar and notices; a listener has one place for both.
        if (m_statusJustSaid == TStatusKind::Updated)
            return;
        break;
    case TNoticeKind::OpenFailed:
    case TNoticeKind::TooLong:
    case TNoticeKind::FileError:
    case TNoticeKind::PortError:
    case TNoticeKind::Stopped:
        severity = Severity::Error;
        break;
    }
    say(severity, text);
}

void RunVoice::progress(std::int64_t bytes, int percent, const FlashFigures &figures)
{
    Texts::Loaded(m_progressText, bytes, percent);
    // m_lastStatus stays, so progress does not make an unchanged status be said again.
    m_statusJustSaid.reset();
    note(m_progressText);
    if (listener)
        listener->progress(m_progressText, figures);
}

} // namespace flash
