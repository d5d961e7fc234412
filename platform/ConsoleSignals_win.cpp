#include "ConsoleSignals.h"

#include <QMetaObject>
#include <QPointer>

#include <csignal>

#include <windows.h>

namespace ostra {

const char *const ConsoleSignals::InterruptedHelp = "interrupted by Ctrl-C or Ctrl-Break, or the console window closed";

namespace {

// Set before the handler is, read by the system's thread that calls it.
QPointer<QObject> g_context;
std::function<void(int)> g_onStop;

BOOL WINAPI OnControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        break;
    default:
        return FALSE;  // log-off and shut-down: the default
    }
    QMetaObject::invokeMethod(g_context.data(), [] { g_onStop(SIGINT); }, Qt::QueuedConnection);
    // Once this returns from a close, the system ends the process: wait here instead, while the
    // program winds down (the system allows a few seconds), until it ends this thread with itself.
    if (event == CTRL_CLOSE_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

} // namespace

bool ConsoleSignals::Catch(QObject *context, std::function<void(int)> onStop)
{
    g_context = context;
    g_onStop = std::move(onStop);
    return SetConsoleCtrlHandler(OnControl, TRUE) != 0;
}

void ConsoleSignals::Release()
{
    SetConsoleCtrlHandler(OnControl, FALSE);
}

void ConsoleSignals::IgnoreWriteSignals() {}

} // namespace ostra
