// ostra-station: the production station's window. The command line fills the setup (and may
// start it), so that a bench's shortcut opens its own station ready to go.

#include "StationApp.h"
#include "StationWindow.h"

#include "ConsoleText.h"
#include "Desktop.h"
#include "ProcessEnd.h"

#include <QApplication>

namespace {

int Run(int argc, char *argv[])
{
    // Read before any window system is asked for: the help, the version and a usage error need
    // none, and a platform plugin that finds no display ends the program on the spot.
    const station::CommandLine line =
        station::ReadCommandLine(station::WithoutToolkitOptions(ostra::ProgramArguments(argc, argv)));
    if (station::PrintHelpOrVersion(line))
        return 0;
    if (!line.error.isEmpty()) {
        if (!ostra::DisplayPresent()) {
            station::TellUsageError(line.error);
            return 2;
        }
        QApplication app(argc, argv);
        station::InitApplication();
        station::TellUsageError(line.error);
        return 2;
    }
    // Qt's own poll() dispatcher, as the command line uses: GLib's bookkeeping costs every port's
    // loop time on every answer. Set by the caller, it is left as it is.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    station::InitApplication();
    station::StationWindow window;
    window.preload(line.setup);
    window.show();
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // The window, its session and the store's threads are undone inside Run().
    return ostra::EndProcess(Run(argc, argv));
}
