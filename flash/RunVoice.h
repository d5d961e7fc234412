#pragma once
// What a run says, to its listener and its log, each text once with its line ends made "\n". The
// window has a status line and notices; a listener has one stream of messages for both, so a status
// kind stands for one text (the same kind again changes nothing for the person watching) and the
// notice "Device updated" that repeats the status just said is said once.

#include "FlashListener.h"

#include "UpdateController.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace flash {

class Trace;

class RunVoice {
public:
    // Neither owned; either may be unset.
    FlashListener *listener = nullptr;
    Trace *trace = nullptr;

    // `status`: the text is that status line's. `own`: the run's own remark.
    void say(Severity severity, const QString &text, std::optional<ostra::TStatusKind> status = {}, bool own = false);
    void sayOwn(Severity severity, const QString &text) { say(severity, text, std::nullopt, true); }
    // For the log alone.
    void note(const QString &text) const;

    // A status line the controller set, outside an end: said unless the line shows it already.
    // Loaded and Aborted are not said (progress and the end tell them).
    void status(ostra::TStatusKind kind, const QString &text);
    // A notice the controller showed, outside an end.
    void notice(ostra::TNoticeKind kind, const QString &text);
    // A frame was accepted: the status line's progress text, with the figures behind it.
    void progress(std::int64_t bytes, int percent, const FlashFigures &figures);
    // The controller is asked again: whatever status it sets next is said, the same as before or not.
    void statusAnew() { m_lastStatus.reset(); }

private:
    std::optional<ostra::TStatusKind> m_lastStatus;      // the status line as last shown
    std::optional<ostra::TStatusKind> m_statusJustSaid;  // that status, while nothing else has been said since
    QString m_progressText;
};

} // namespace flash
