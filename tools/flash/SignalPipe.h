#pragma once
// SIGINT, SIGTERM and SIGHUP delivered into the event loop, through a pipe written by the handler.
// The handlers are the program's, not a run's: one of these for the whole program.

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace flash {

class SignalPipe : public QObject {
    Q_OBJECT
public:
    SignalPipe();
    ~SignalPipe() override;

    // The system's handling again: a second Ctrl-C ends the program at once.
    static void RestoreDefaults();

Q_SIGNALS:
    void raised(int signal);

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace flash
