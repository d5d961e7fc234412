#pragma once
// A station's own reset: a command that switches the device's power or reset line (a USB hub's port
// power, a relay board), run through the system's shell (ShellCommand.h) with the port in its
// environment. It runs beside the event loop, never blocking it; its output comes line by line.

#include "ShellCommand.h"

#include "OutputLines.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace flash {

class ResetCommand : public QObject {
    Q_OBJECT
public:
    enum class End { Done, NotFound, CannotRun, Failed, Signalled, CannotStart, TimedOut };
    struct Result {
        End end = End::Done;
        int code = 0;     // exit status, or the signal's number
        QString reason;   // why it could not start
    };

    explicit ResetCommand(QObject *parent = nullptr);
    ~ResetCommand() override;  // a command still running is killed, with everything it started

    // `command` is the shell's text as the person gave it; the port and the device reach it only
    // through OSTRA_PORT and OSTRA_DEVICE. Longer than `limit`: killed.
    void start(const QString &command, const QString &port, const QString &device, std::chrono::milliseconds limit);
    bool isRunning() const { return m_running; }
    // Kills it and everything it started, at once; nothing is reported for it.
    void kill();

    // Its lines, up to OutputLines' budget; at its end, how many more there were, once.
    std::function<void(const QString &line, bool isError)> onOutput;
    std::function<void(const Result &)> onFinished;

private:
    void readLines(QProcess::ProcessChannel channel, bool flush);
    void ended(int code, QProcess::ExitStatus status);
    void killGroup();

    QProcess m_process;
    ostra::ShellCommand m_shell;
    QTimer m_limit;
    bool m_running = false;
    bool m_timedOut = false;
    OutputLines m_output;
};

} // namespace flash
