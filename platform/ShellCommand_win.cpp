#include "ShellCommand.h"

#include <QProcessEnvironment>

#include <windows.h>

namespace ostra {

const char *const ShellCommand::Name = "cmd.exe";
const char *const ShellCommand::Invocation = "cmd.exe /d /s /c";
// cmd.exe's "is not recognized as an internal or external command".
const int ShellCommand::NotFoundCode = 9009;
const int ShellCommand::CannotRunCode = -1;

QString ShellCommand::VariableReference(const QString &name)
{
    return QLatin1Char('%') + name + QLatin1Char('%');
}

QString ShellCommand::DecodeOutput(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {};
    // The shell shares this program's console, if it has one, and writes in its code page.
    UINT codePage = GetConsoleOutputCP();
    if (codePage == 0)
        codePage = GetOEMCP();
    const int length = MultiByteToWideChar(codePage, 0, bytes.constData(), int(bytes.size()), nullptr, 0);
    if (length <= 0)
        return QString::fromLocal8Bit(bytes);
    QString text(length, Qt::Uninitialized);
    MultiByteToWideChar(codePage, 0, bytes.constData(), int(bytes.size()), reinterpret_cast<wchar_t *>(text.data()),
                        length);
    return text;
}

// The job holds the shell from before its first instruction: it starts suspended, joins the job,
// then runs, so nothing it starts can escape. Closing the job's last handle ends them all too.
struct ShellCommand::Group {
    HANDLE job = nullptr;
    PROCESS_INFORMATION *started = nullptr;  // QProcess's own, filled in by its CreateProcess

    ~Group()
    {
        if (job)
            CloseHandle(job);
    }
};

ShellCommand::ShellCommand(QProcess &process) : m_process(process), m_group(std::make_unique<Group>())
{
    Group *group = m_group.get();
    m_process.setCreateProcessArgumentsModifier([group](QProcess::CreateProcessArguments *args) {
        // A process group of its own: the console's Ctrl-C reaches only this program, which then
        // decides (its children ignore Ctrl-C; Ctrl-Break and a time-out still end them).
        args->flags |= CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
        group->started = args->processInformation;
    });
}

ShellCommand::~ShellCommand() = default;

void ShellCommand::start(const QString &command)
{
    if (m_group->job)
        CloseHandle(m_group->job);
    m_group->job = CreateJobObjectW(nullptr, nullptr);
    if (m_group->job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(m_group->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    m_group->started = nullptr;
    QString shell = QProcessEnvironment::systemEnvironment().value(QStringLiteral("ComSpec"));
    if (shell.isEmpty())
        shell = QStringLiteral("cmd.exe");
    m_process.setProgram(shell);
    // /s: the quotes around the command are taken away and nothing else, so the command reaches
    // the shell as it was given. /d: no AutoRun commands of the user's.
    m_process.setNativeArguments(QStringLiteral("/d /s /c \"%1\"").arg(command));
    m_process.setArguments({});
    m_process.start();
    if (PROCESS_INFORMATION *p = m_group->started; p && m_process.state() != QProcess::NotRunning) {
        // Without a job (none could be made, or the system refuses nesting), the shell still runs;
        // a time-out then ends the shell alone.
        if (m_group->job)
            AssignProcessToJobObject(m_group->job, p->hProcess);
        ResumeThread(p->hThread);
    }
}

void ShellCommand::killAll()
{
    if (m_group->job)
        TerminateJobObject(m_group->job, 1);
    m_process.kill();
}

} // namespace ostra
