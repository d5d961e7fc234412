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
    // Exit codes by which the shell says the command never ran: not found; found but not runnable
    // (-1 where the shell has no such code).
    static const int NotFoundCode;
    static const int CannotRunCode;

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
