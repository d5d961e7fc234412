// ostra-station: the production station's window. The command line fills the setup (and may
// start it), so that a bench's shortcut opens its own station ready to go.

#include "StationApp.h"
#include "StationWindow.h"

#include <QApplication>

#include <cstring>

int main(int argc, char *argv[])
{
    // The help and the version are printed without a window system.
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--version")) {
            QStringList arguments;
            for (int j = 0; j < argc; ++j)
                arguments << QString::fromLocal8Bit(argv[j]);
            if (station::PrintHelpOrVersion(station::ReadCommandLine(arguments)))
                return 0;
            break;
        }
    // Qt's own poll() dispatcher, as the command line uses: GLib's bookkeeping costs every port's
    // loop time on every answer. Set by the caller, it is left as it is.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    station::InitApplication();
    station::StationSetup setup;
    if (const auto done = station::ReadArguments(QApplication::arguments(), setup))
        return *done;
    station::StationWindow window;
    window.preload(setup);
    window.show();
    return app.exec();
}
