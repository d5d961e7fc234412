/*
 * Runs one shell command at a time beside the event loop: start() launches it, readLines() passes
 * its output on, and ended() turns its exit into a Result. m_running gates the reports: kill()
 * clears it first so that a killed command says nothing, and an ordinary end clears it before
 * onFinished, which may therefore call start() again.
 */
#include "ResetCommand.h"

#include <QProcessEnvironment>

namespace flash {

ResetCommand::ResetCommand(QObject *parent) : QObject(parent), m_process(this), m_shell(m_process)
{
    m_limit.setSingleShot(true);
    m_limit.setTimerType(Qt::PreciseTimer);
    // Only marks and kills; the result comes from ended() once the process has gone.
    connect(&m_limit, &QTimer::timeout, this, [this] {
        m_timedOut = true;
        killGroup();
    });
    connect(&m_process, &QProcess::readyReadStandardOutput, this,
            [this] { readLines(QProcess::StandardOutput, false); });
    connect(&m_process, &QProcess::readyReadStandardError, this,
            [this] { readLines(QProcess::StandardError, false); });
    connect(&m_process, &QProcess::finished, this, &ResetCommand::ended);
    // A command that never started emits no finished(), so its end is told here; a crash is left
    // to ended().
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || !m_running)
            return;
        m_running = false;
        m_limit.stop();
        if (onFinished)
            onFinished({End::CannotStart, 0, m_process.errorString()});
    });
}

ResetCommand::~ResetCommand()
{
    kill();
}

void ResetCommand::start(const QString &command, const QString &port, const QString &device,
                         std::chrono::milliseconds limit)
{
    if (m_running)
        return;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OSTRA_PORT"), port);
    env.insert(QStringLiteral("OSTRA_DEVICE"), device);
    m_process.setProcessEnvironment(env);
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_output.reset();
    m_timedOut = false;
    // Set before the launch, since a failure to start may be signalled from inside it and would be
    // dropped.
    m_running = true;
    if (limit.count() > 0)
        m_limit.start(limit);
    m_shell.start(command);
}

void ResetCommand::kill()
{
    if (!m_running)
        return;
    m_running = false;
    m_limit.stop();
    killGroup();
    m_process.waitForFinished(2000);
}

void ResetCommand::killGroup()
{
    m_shell.killAll();
}

void ResetCommand::readLines(QProcess::ProcessChannel channel, bool flush)
{
    m_process.setReadChannel(channel);
    m_output.take(m_process.readAll(), channel == QProcess::StandardError, flush,
                  [this](const QByteArray &line, bool isError) {
                      // Tested for each line, as onOutput may call kill() between two of them.
                      if (m_running && onOutput)
                          onOutput(ostra::ShellCommand::DecodeOutput(line), isError);
                  });
}

void ResetCommand::ended(int code, QProcess::ExitStatus status)
{
    // Flushed while m_running still holds, or readLines() would drop the last lines.
    readLines(QProcess::StandardOutput, true);
    readLines(QProcess::StandardError, true);
    if (!m_running)
        return;
    if (m_output.held() > 0 && onOutput)
        onOutput(OutputLines::HeldText(m_output.held()), m_output.heldErrors());
    m_running = false;
    m_limit.stop();
    Result r;
    r.code = code;
    // Asked first: the limit's own kill would otherwise read as Signalled.
    if (m_timedOut)
        r.end = End::TimedOut;
    else if (status == QProcess::CrashExit)
        r.end = End::Signalled;
    else if (code == ostra::ShellCommand::NotFoundCode)
        r.end = End::NotFound;
    else if (code == ostra::ShellCommand::CannotRunCode)
        r.end = End::CannotRun;
    else if (code != 0)
        r.end = End::Failed;
    if (onFinished)
        onFinished(r);
}

} // namespace flash
