#include "StationApp.h"

#include "Artwork.h"

#include <QApplication>
#include <QMessageBox>
#include <QSettings>

#include <cstdio>

namespace station {

void InitApplication()
{
    QApplication::setApplicationName(QStringLiteral("ostra-station"));
    QApplication::setApplicationVersion(QStringLiteral(OSTRA_VERSION));
#ifndef Q_OS_WIN
    // The file dialogs keep their state in the settings all Qt programs share; this program reads no
    // settings and writes nothing but the report, so that state stays in memory (no folder can exist
    // under a file). On Windows those settings are the registry, which no path moves, and the dialog
    // writes them as it closes whatever the program says.
    for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
        QSettings::setPath(QSettings::NativeFormat, scope, QStringLiteral("/dev/null/ostra-station"));
#endif
    QApplication::setApplicationDisplayName(QStringLiteral("Ostra Station"));
    QApplication::setWindowIcon(ostra::ProgramIcon());
    QApplication::setDesktopFileName(QStringLiteral("ostra-station"));
}

bool PrintHelpOrVersion(const CommandLine &line)
{
    if (line.text.isEmpty())
        return false;
    std::fputs(qPrintable(line.text), stdout);
    std::fflush(stdout);
    return true;
}

std::optional<int> ReadArguments(const QStringList &arguments, StationSetup &setup)
{
    const CommandLine line = ReadCommandLine(arguments);
    if (PrintHelpOrVersion(line))
        return 0;
    if (!line.error.isEmpty()) {
        std::fprintf(stderr, "ostra-station: %s\nUsage: %s\n", qPrintable(line.error), qPrintable(Synopsis()));
        std::fflush(stderr);
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Ostra Station"),
                        QStringLiteral("The command line is wrong: %1.").arg(line.error), QMessageBox::Ok);
        box.setInformativeText(QStringLiteral("Usage: %1").arg(Synopsis()));
        box.exec();
        return 2;
    }
    setup = line.setup;
    return std::nullopt;
}

} // namespace station
