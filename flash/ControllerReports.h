#pragma once
// What the update controller tells a run, turned into the run's events and words; and the operator
// surface the controller writes its texts to, which a run shows through its listener instead. Every
// text the controller tells is passed on once, as it comes: only a port error's, while it is found out
// whether the port went with the device, is held until then. The run owns these reports; they move
// its phase and end its unit only through the run (RunControl).

#include "FlashSettings.h"
#include "Limits.h"
#include "PortReturn.h"
#include "RunControl.h"
#include "RunVoice.h"
#include "SentContent.h"

#include "UpdateController.h"

#include <QString>

namespace flash {

class ControllerReports : public ostra::IOperatorSurface, public ostra::IUpdateObserver {
public:
    // `ctl`: the controller whose reports these are; it is made after them, since it writes to their
    // surface, and is not touched before it reports.
    ControllerReports(RunControl &run, const FlashSettings &settings, RunVoice &voice, UnitSoFar &unit,
                      Limits &limits, SentContent &content, PortReturn &comeback, const ostra::TUpdateController &ctl);

    // What the controller opens and names: "COMn", or a path (or URL) that has no COM number as it stands.
    const QString &portName() const { return m_portName; }
    // The line failed and the port is still there: the unit ends with the system's words for it.
    void linkLost(const ostra::TUpdateOutcome &outcome);

    // The operator surface: the texts come to the observer below with their meaning.
    QString PortNumberText() override;
    QString PortName() override { return m_portName; }
    QString FilePath() override { return m_s.file; }
    void SetStatus(const QString &) override {}
    void ShowNotice(const QString &) override {}
    void SetConnectEnabled(bool) override {}
    void SetBrowseEnabled(bool) override {}

    // What the controller reports.
    void StateChanged(ostra::TUpdateState state) override;
    void StatusSet(ostra::TStatusKind kind, const QString &text, const ostra::TUpdateOutcome *end) override;
    void NoticeShown(ostra::TNoticeKind kind, const QString &text, const ostra::TUpdateOutcome *end) override;
    void LinkOpenFailed(const ostra::EComPort &error) override { m_unit.openError = error; }
    void FrameSent(const ostra::TLineFrame &frame, std::uint64_t line, bool resend) override;
    void FrameAccepted(const ostra::TProgress &progress) override;
    void FrameRefused(const ostra::TLineFrame &frame, std::uint64_t line) override;
    void UpdateEnded(const ostra::TUpdateOutcome &outcome) override;

private:
    using Clock = std::chrono::steady_clock;

    // A text the controller told at `end`: said, or held while the port's going is confirmed.
    void endText(const QString &text, std::optional<ostra::TStatusKind> status, const ostra::TUpdateOutcome &end);
    void deviceSpoke();
    bool changedSinceCheck();

    RunControl &m_run;
    const FlashSettings &m_s;
    const QString m_portName;
    RunVoice &m_voice;
    UnitSoFar &m_unit;
    Limits &m_limits;
    SentContent &m_content;
    PortReturn &m_comeback;
    const ostra::TUpdateController &m_ctl;
};

} // namespace flash
