#pragma once
// The port's going and coming back. A device that powers its own USB port takes the port along when
// switched off: a line that fails before the transfer may be that, known only once its node is seen
// gone, and what the controller told at the failure is held until then. A port that went, or could
// not be opened for the next device, is looked for and opened again once it is there. What is said
// of it goes through the run's voice; the run tells its listener and moves its phase.

#include "FlashSettings.h"
#include "PortOpener.h"
#include "PortWatch.h"
#include "RunTexts.h"
#include "RunVoice.h"

#include "TComPort.h"
#include "UpdateController.h"

#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace flash {

class PortReturn {
public:
    using Clock = std::chrono::steady_clock;

    PortReturn(const FlashSettings &settings, ostra::TComPort &port, PortOpener &opener, RunVoice &voice)
        : m_given(settings.port), m_isPath(settings.portIsPath), m_limit(settings.resetTimeout), m_port(port),
          m_opener(opener), m_voice(voice)
    {
    }

    // The node and USB identity of the port as last opened; where it went.
    const PortWatch &watch() const { return m_watch; }
    // The port's device path as last opened, or where it went, or the port as given.
    QString device() const;
    // The port opened for a unit.
    void opened() { m_watch.opened(m_port.DevicePath(), m_port.IsNetworkPort()); }
    // A new unit: nothing of the last one's failure is held.
    void newUnit();

    // Whether a port error the controller told may be the port going: before the transfer, on a
    // port that is a node of the file system.
    bool mayBeGone(const ostra::TUpdateOutcome &end, bool transferBegan) const;
    // A text the controller told at such an end, held until it is known whether the port went.
    void hold(const QString &text, std::optional<ostra::TStatusKind> status) { m_held.append(Held{text, status}); }
    // The line failed with `end`, then at `now` its going began to be confirmed.
    void keep(const ostra::TUpdateOutcome &end) { m_failed = end; }
    void lineFailed(Clock::time_point now) { m_watch.lineFailed(m_port.DevicePath(), now); }

    struct Confirmed {
        PortWatch::Seen seen;
        ostra::TUpdateOutcome end;  // the controller's, at the failure
    };
    // Whether the port whose line failed went: Unsure for a moment; StillThere, the line itself failed
    // (the held texts said as the errors they are); Gone (the held texts logged, its going said).
    // Nothing while no failure awaits confirming.
    std::optional<Confirmed> confirm(Clock::time_point now);

    // The port could not be opened for the next device: awaited back (said), `error` kept.
    void couldNotOpen(const ostra::EComPort &error) { m_watch.reopenError = error; }
    void awaitBack();
    // Opens it again once it is there; `back` follows when it opened.
    void reopen(const QString &name, std::function<void()> back);
    // It is back: said.
    void back();

    // It did not come back in time: the facts' device and limit, on the unit's `facts`; and what the
    // last attempt to open it said, to follow the words.
    StopFacts notBack(StopFacts facts) const;
    QString lastAttempt() const;

private:
    struct Held {
        QString text;
        std::optional<ostra::TStatusKind> status;
    };

    const QString m_given;
    const bool m_isPath;
    const std::chrono::milliseconds m_limit;  // the reset's, which a port awaited back has too
    ostra::TComPort &m_port;
    PortOpener &m_opener;
    RunVoice &m_voice;
    PortWatch m_watch;
    std::optional<ostra::TUpdateOutcome> m_failed;  // while the port's going is confirmed
    QList<Held> m_held;
};

} // namespace flash
