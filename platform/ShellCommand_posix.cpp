#include "ShellCommand.h"

#include <csignal>
#include <unistd.h>

namespace ostra {

const char *const ShellCommand::Name = "/bin/sh";
const char *const ShellCommand::Invocation = "/bin/sh -c";
const int ShellCommand::NotFoundCode = 127;
const int ShellCommand::CannotRunCode = 126;

QString ShellCommand::VariableReference(const QString &name)
{
    return QLatin1Char('$') + name;
}

QString ShellCommand::DecodeOutput(const QByteArray &bytes)
{
    return QString::fromLocal8Bit(bytes);
}

struct ShellCommand::Group {};

ShellCommand::ShellCommand(QProcess &process) : m_process(process)
{
    // Its own process group: a time-out or an interrupt ends what it started too, and the
    // terminal's Ctrl-C reaches only this program, which then decides.
    // What this program ignores for itself (a reader gone, a report at its size limit) is no business
    // of the command's.
    m_process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
    });
}

ShellCommand::~ShellCommand() = default;

void ShellCommand::start(const QString &command)
{
    m_process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
}

void ShellCommand::killAll()
{
    const qint64 pid = m_process.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    m_process.kill();
}

} // namespace ostra
