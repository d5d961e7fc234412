/*
 * Runs a station's reset command for the unit under way and turns its failure into the facts of a
 * stop. start() marks the unit as served until newUnit() clears the mark, so a failed command is
 * not due again for the same unit.
 */
#include "UnitReset.h"

#include "PortNames.h"

namespace flash {

UnitReset::UnitReset(const FlashSettings &s, RunVoice &voice)
    : m_text(s.resetCommand), m_port(s.port), m_portIsPath(s.portIsPath), m_limit(s.resetCommandLimit), m_voice(voice)
{
    m_command.onOutput = [this](const QString &line, bool isError) {
        m_voice.note(QStringLiteral("reset command: ") + line);
        if (m_voice.listener)
            m_voice.listener->commandOutput(line, isError);
    };
}

void UnitReset::start(const QString &devicePath)
{
    m_started = true;
    m_voice.note(QStringLiteral("reset command started"));
    // Where the port opened; before it did, the path given, or where its COM name points.
    QString device = devicePath;
    // A name that resolves to nothing leaves the device empty, and the command is started all the
    // same.
    if (device.isEmpty()) {
        if (m_portIsPath)
            device = m_port;
        else if (const auto target = ostra::ResolvePortName(m_port))
            device = target->device;
    }
    m_command.start(m_text, m_port, device, m_limit);
}

StopFacts UnitReset::failed(const ResetCommand::Result &r, StopFacts f) const
{
    f.stop = Stop::ResetCommand;
    f.commandEnd = r.end;
    f.commandCode = r.code;
    f.commandReason = r.reason;
    f.command = m_text;
    f.limit = m_limit;
    return f;
}

} // namespace flash
