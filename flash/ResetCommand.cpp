#include "ResetCommand.h"

#include <QProcessEnvironment>

namespace flash {

namespace {

// Output lines longer than this are cut: a command that prints without end must not fill memory.
constexpr qsizetype LongestLine = 4096;

} // namespace

ResetCommand::ResetCommand(QObject *parent) : QObject(parent), m_process(this), m_shell(m_process)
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
    m_partial[0].clear();
    m_partial[1].clear();
    m_timedOut = false;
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
    QByteArray &partial = m_partial[channel == QProcess::StandardError ? 1 : 0];
    partial += m_process.readAll();
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = partial.indexOf('\n', from);
        const bool cut = end < 0 && partial.size() - from > LongestLine;
        if (end < 0 && !cut && !(flush && from < partial.size()))
            break;
        const qsizetype stop = end >= 0 ? end : cut ? from + LongestLine : partial.size();
        QByteArray line = partial.mid(from, stop - from);
        if (line.endsWith('\r'))
            line.chop(1);
        from = end >= 0 ? end + 1 : stop;
        if (m_running && onOutput)
            onOutput(QString::fromLocal8Bit(line), channel == QProcess::StandardError);
    }
    partial.remove(0, from);
}

void ResetCommand::ended(int code, QProcess::ExitStatus status)
{
    readLines(QProcess::StandardOutput, true);
    readLines(QProcess::StandardError, true);
    if (!m_running)
        return;
    m_running = false;
    m_limit.stop();
    Result r;
    r.code = code;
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
