/*
 * Passes what happens in a run on to two outputs, the console for people and JSON events for
 * programs. Changes of state, resends and a port going or coming back are told in JSON alone,
 * messages and command output on the console alone; progress, the store's state and the end go to
 * both.
 */
#include "Terminal.h"

#include "TComPort.h"

namespace flash {

// The console and the JSON writer are held by reference and must outlive this object.
Terminal::Terminal(Console &console, JsonEvents &json, const QString &port, std::function<QString()> deviceOf)
    : m_console(console), m_json(json), m_port(port), m_deviceOf(std::move(deviceOf))
{
}

// The device is asked for anew with each message, as it can change during a run; whatever
// m_deviceOf captured must live as long.
QStringList Terminal::names() const
{
    QStringList n{m_port};
    if (m_deviceOf)
        n << m_deviceOf();
    return n;
}

void Terminal::stateChanged(const FlashFigures &f) { m_json.write("state", m_port, f); }

void Terminal::message(Severity severity, const QString &text, bool own)
{
    const QString shown = own ? OwnRemark(text) : text;
    if (severity == Severity::Error)
        m_console.error(shown, names());
    else
        m_console.say(shown, names());
}

void Terminal::message(Severity severity, const QString &text)
{
    message(severity, text, true);
}

void Terminal::storeState(const store::SinkState &state)
{
    m_json.writeStore(state);
    // Every change is an event, but the console hears only those for which said() returns a line.
    // A store that answers while its queue is full still counts as an error.
    if (const QString line = m_store.said(state); !line.isEmpty())
        message(state.reachable && !state.full() ? Severity::Info : Severity::Error, line, true);
}

void Terminal::progress(const QString &text, const FlashFigures &f)
{
    m_json.write("progress", m_port, f);
    m_console.progress(text, f);
}

void Terminal::resent(const FlashFigures &f) { m_json.write("resend", m_port, f); }

void Terminal::portGone(const QString &, const FlashFigures &f) { m_json.write("port-gone", m_port, f); }

void Terminal::portBack(const QString &, const FlashFigures &f) { m_json.write("port-back", m_port, f); }

void Terminal::commandOutput(const QString &line, bool isError)
{
    const QString text = Printable(m_port) + QLatin1String(": ") + Printable(line);
    if (isError)
        m_console.error(text);
    else
        m_console.say(text);
}

void Terminal::ended(const FlashOutcome &o)
{
    m_json.writeResult("end", m_port, o.figures, ResultName(o.result), o.exitCode, Told(o));
    m_console.settle();
    if (o.result == FlashResult::Updated)
        m_console.say(Summary(o));
}

QString Terminal::Summary(const FlashOutcome &o)
{
    const FlashFigures &f = o.figures;
    // A run too short to measure gives a rate of 0 instead of a division by zero. For 1960 bytes
    // in 0.35 s it is 5600 bytes/s; at 115200 baud the share below would be 48.6.
    const double rate = f.seconds > 0 ? double(f.bytes) / f.seconds : 0;
    constexpr auto Baud = ostra::TComPort::BaudRate;
    // 8 data bits, a start and a stop bit.
    const double share = rate * 10 * 100 / Baud;
    // A pseudo-terminal is no line and knows no baud rate.
    const QString ofLine = share <= 100
        ? QStringLiteral("%1% of the %2 baud line").arg(share, 0, 'f', 1).arg(Baud)
        : QStringLiteral("faster than a %1 baud line carries, so no real one").arg(Baud);
    // Repacked, the frames are not the file's records: both are named.
    const QString repacked = f.repackData > 0 && f.records > 0
        ? QStringLiteral(" (the file's %1 records, repacked into records of at most %2 data bytes)")
              .arg(f.records)
              .arg(f.repackData)
        : QString();
    // Each arg() fills the lowest marker left, so the calls must follow the numbers. The percent
    // sign inside ofLine is followed by a space and is not taken for a marker.
    return OwnRemark(QStringLiteral("%1 frames%2, %3 bytes in %4 s: %5 bytes/s, %6; %7 resend%8"))
        .arg(f.frame)
        .arg(repacked)
        .arg(f.bytes)
        .arg(f.seconds, 0, 'f', 2)
        .arg(qRound64(rate))
        .arg(ofLine)
        .arg(f.resends)
        .arg(f.resends == 1 ? "" : "s");
}

} // namespace flash
