#pragma once
// A command line run through the system's shell (/bin/sh -c on POSIX, cmd.exe /d /s /c on Windows)
// with everything it starts held together: a process group on POSIX, a job object on Windows, so
// that one kill ends the command and whatever it started.

#include <QProcess>
#include <QString>

#include <memory>

namespace ostra {

class ShellCommand {
public:
    // The shell as a person knows it: "/bin/sh", "cmd.exe".
    static const char *const Name;
    // How it runs a command, for the help: "/bin/sh -c".
    static const char *const Invocation;
    // Exit codes by which the shell says the command never ran: not found; found but not runnable
    // (-1 where the shell has no such code).
    static const int NotFoundCode;
    static const int CannotRunCode;
    // How a command names a variable of its environment: "$OSTRA_PORT", "%OSTRA_PORT%".
    static QString VariableReference(const QString &name);
    // A line the shell (or what it runs) wrote, as text: in the locale's encoding on POSIX; on
    // Windows in the code page cmd.exe writes a pipe in, the console's output code page (the OEM
    // code page where there is no console), not the ANSI code page Qt would take.
    static QString DecodeOutput(const QByteArray &bytes);

    // Sets `process` up for it (call once, before any start).
    explicit ShellCommand(QProcess &process);
    ~ShellCommand();
    ShellCommand(const ShellCommand &) = delete;
    ShellCommand &operator=(const ShellCommand &) = delete;

    // Starts `command` as the person gave it, in a group or job of its own.
    void start(const QString &command);
    // Ends the command and all it started, at once.
    void killAll();

private:
    struct Group;
    QProcess &m_process;
    std::unique_ptr<Group> m_group;
};

} // namespace ostra
