#pragma once
// A station's own reset as a run gives it to its units: at most once a unit, told the port as given
// and the device it opens as; its lines logged and passed on to the run's listener as they come; and
// a command that failed, as the facts of a stop. What follows its end is the run's.

#include "FlashSettings.h"
#include "ResetCommand.h"
#include "RunTexts.h"
#include "RunVoice.h"

#include <QString>

#include <chrono>
#include <functional>

namespace flash {

class UnitReset {
public:
    UnitReset(const FlashSettings &settings, RunVoice &voice);

    // Told when a command that started has ended (not when it was killed).
    void onFinished(std::function<void(const ResetCommand::Result &)> ended) { m_command.onFinished = std::move(ended); }
    bool isRunning() const { return m_command.isRunning(); }
    void kill() { m_command.kill(); }

    // Whether it is yet to run for the unit under way.
    bool due() const { return !m_text.isEmpty() && !m_started; }
    // Starts it for the unit under way; `devicePath`: where the port opened, empty before it did.
    void start(const QString &devicePath);
    void newUnit() { m_started = false; }

    // The facts of the stop that `result`, a command's failure, makes, on those of the unit (`facts`).
    StopFacts failed(const ResetCommand::Result &result, StopFacts facts) const;

private:
    ResetCommand m_command;
    const QString m_text;
    const QString m_port;
    const bool m_portIsPath;
    const std::chrono::milliseconds m_limit;
    RunVoice &m_voice;
    bool m_started = false;  // for the unit under way
};

} // namespace flash
