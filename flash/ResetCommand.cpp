#include "ResetCommand.h"

#include <QProcessEnvironment>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

namespace flash {

namespace {

constexpr int ShellNotFound = 127;
constexpr int ShellCannotRun = 126;

} // namespace

ResetCommand::ResetCommand(QObject *parent) : QObject(parent), m_process(this)
{
    m_limit.setSingleShot(true);
    m_limit.setTimerType(Qt::PreciseTimer);
    connect(&m_limit, &QTimer::timeout, this, [this] {
        m_timedOut = true;
        killGroup();
    });
    connect(&m_process, &QProcess::readyReadStandardOutput, this,
            [this] { readLines(QProcess::StandardOutput, false); });
    connect(&m_process, &QProcess::readyReadStandardError, this,
            [this] { readLines(QProcess::StandardError, false); });
    connect(&m_process, &QProcess::finished, this, &ResetCommand::ended);
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || !m_running)
            return;
        m_running = false;
        m_limit.stop();
        if (onFinished)
            onFinished({End::CannotStart, 0, m_process.errorString()});
    });
#ifdef Q_OS_UNIX
    // Its own process group: a time-out or an interrupt ends what it started too, and the
    // terminal's Ctrl-C reaches only this program, which then decides.
    // What this program ignores for itself (a reader gone, a report at its size limit) is no business
    // of the command's.
    m_process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
    });
#endif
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
    m_running = true;
    if (limit.count() > 0)
        m_limit.start(limit);
    m_process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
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
    const qint64 pid = m_process.processId();
#ifdef Q_OS_UNIX
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
#endif
    m_process.kill();
}

void ResetCommand::readLines(QProcess::ProcessChannel channel, bool flush)
{
    m_process.setReadChannel(channel);
    m_output.take(m_process.readAll(), channel == QProcess::StandardError, flush,
                  [this](const QByteArray &line, bool isError) {
                      if (m_running && onOutput)
                          onOutput(QString::fromLocal8Bit(line), isError);
                  });
}

void ResetCommand::ended(int code, QProcess::ExitStatus status)
{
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
    if (m_timedOut)
        r.end = End::TimedOut;
    else if (status == QProcess::CrashExit)
        r.end = End::Signalled;
    else if (code == ShellNotFound)
        r.end = End::NotFound;
    else if (code == ShellCannotRun)
        r.end = End::CannotRun;
    else if (code != 0)
        r.end = End::Failed;
    if (onFinished)
        onFinished(r);
}

} // namespace flash
