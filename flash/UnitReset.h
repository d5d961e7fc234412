#pragma once
// A station's own reset as a run gives it to its units: at most once a unit, told the port as given
// and the device it opens as; and a command that failed, as the facts of a stop.

#include "FlashSettings.h"
#include "ResetCommand.h"
#include "RunTexts.h"

#include <QString>

#include <chrono>

namespace flash {

class UnitReset {
public:
    explicit UnitReset(const FlashSettings &settings)
        : m_text(settings.resetCommand), m_port(settings.port), m_portIsPath(settings.portIsPath),
          m_limit(settings.resetCommandLimit)
    {
    }

    // Its process: its lines and its end come from there.
    ResetCommand &command() { return m_command; }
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
    bool m_started = false;  // for the unit under way
};

} // namespace flash
