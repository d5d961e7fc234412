/*
 * Handles the start of the program around the window: it drops the toolkit's words from the
 * command line, names the application, and turns a parsed line into output and an exit status.
 * WithoutToolkitOptions goes first, since the parser in StationOptions would refuse options it
 * doesn't know. ReadArguments then joins the parsing, PrintHelpOrVersion and TellUsageError into
 * one step, and hands over the setup only when the program is to go on. Help goes to stdout and
 * errors to stderr, so a script can tell them apart.
 */
#include "StationApp.h"

#include "Artwork.h"
#include "ConsoleText.h"
#include "Desktop.h"

#include <QApplication>
#include <QMessageBox>

namespace station {

QStringList WithoutToolkitOptions(const QStringList &arguments)
{
    // What QApplication and its platform plugins read from the command line (each with one or two
    // dashes): those taking a value, as the next word or after "=", and those taking none.
    static const QStringList withValue{
        QStringLiteral("platform"),   QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),     QStringLiteral("qwindowgeometry"),    QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"), QStringLiteral("geometry"),         QStringLiteral("title"),
        QStringLiteral("icon"),       QStringLiteral("display"),            QStringLiteral("name"),
        QStringLiteral("visual"),     QStringLiteral("ncols"),              QStringLiteral("session"),
        QStringLiteral("style"),      QStringLiteral("stylesheet"),         QStringLiteral("qmljsdebugger")};
    static const QStringList flags{QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("testability"),
                                   QStringLiteral("nograb"),  QStringLiteral("dograb"),      QStringLiteral("sync"),
                                   QStringLiteral("cmap")};
    QStringList out;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        // From a bare "--" on, the words are copied as they stand, the "--" with them, so that the
        // parser still sees where the options end.
        if (i > 0 && a == QLatin1String("--")) {
            out << arguments.mid(i);
            break;
        }
        if (i == 0 || !a.startsWith(QLatin1Char('-'))) {
            out << a;
            continue;
        }
        // Either "-style=fusion" or "--style=fusion" leaves "style=fusion" here, and the name
        // "style".
        const QString bare = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1);
        const QString name = bare.section(QLatin1Char('='), 0, 0);
        if (withValue.contains(name)) {
            // "-style fusion" drops two words, "-style=fusion" one. As the last word, the option
            // moves i past the end and the loop stops.
            if (!bare.contains(QLatin1Char('=')))
                ++i;  // its value
            continue;
        }
        // Compared whole: "-reverse=1" is no flag and stays for the parser to judge.
        if (flags.contains(bare))
            continue;
        out << a;
    }
    return out;
}

void InitApplication()
{
    QApplication::setApplicationName(QStringLiteral("ostra-station"));
    QApplication::setApplicationVersion(QStringLiteral(OSTRA_VERSION));
    // The file dialogs keep their state in the settings all Qt programs share; this program reads no
    // settings and writes nothing but the report.
    ostra::KeepSharedSettingsInMemory(QStringLiteral("ostra-station"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ostra Station"));
    QApplication::setWindowIcon(ostra::ProgramIcon());
    QApplication::setDesktopFileName(QStringLiteral("ostra-station"));
}

bool PrintHelpOrVersion(const CommandLine &line)
{
    if (line.text.isEmpty())
        return false;
    ostra::WriteStream(ostra::StdStream::Out, line.text);
    return true;
}

void TellUsageError(const QString &error)
{
    ostra::WriteStream(ostra::StdStream::Err,
                       QStringLiteral("ostra-station: %1\nUsage: %2\n").arg(error, Synopsis()));
    // A message box needs a QApplication; without an instance the cast gives null, and stderr has
    // to do.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Ostra Station"),
                    QStringLiteral("The command line is wrong: %1.").arg(error), QMessageBox::Ok);
    box.setInformativeText(QStringLiteral("Usage: %1").arg(Synopsis()));
    box.exec();
}

std::optional<int> ReadArguments(const QStringList &arguments, StationSetup &setup)
{
    const CommandLine line = ReadCommandLine(arguments);
    if (PrintHelpOrVersion(line))
        return 0;
    if (!line.error.isEmpty()) {
        TellUsageError(line.error);
        return 2;
    }
    // Reached only without help, version or error, so on any exit status the caller's setup is
    // untouched.
    setup = line.setup;
    return std::nullopt;
}

} // namespace station
