// ostra-flash: loads a firmware file into a device through its serial-port bootloader, with the
// window's controller, feeder and link, from a terminal or a script; on several ports at once, and
// one device after another, as a production station.

#include "Commands.h"
#include "Options.h"
#include "StationView.h"
#include "StoreCommands.h"
#include "Terminal.h"

#include "ExitCode.h"
#include "ConsoleSignals.h"
#include "ProcessEnd.h"
#include "Station.h"
#include "StoreSchema.h"
#include "Trace.h"

#include <QCoreApplication>

#include <memory>
#include <vector>

using namespace flash;

namespace {

int Run(int argc, char *argv[])
{
    // Qt's own poll() dispatcher, not GLib's: GLib's bookkeeping over every source costs time on
    // every answer. With all ports in one loop it made a gang of 32's turnaround 1.4 times as long;
    // with a loop a port it costs 5-15 % more CPU a frame. Set by the caller, it is left as it is.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ostra-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OSTRA_VERSION));
    // A reader of --progress json that goes away must not kill the update half way; a report at
    // the size limit is an error to tell, not a reason to die with half a line in it.
    ostra::ConsoleSignals::IgnoreWriteSignals();

    Options options;
    if (const auto done = ParseOptions(QCoreApplication::arguments(), options))
        return *done;
    if (options.command == Command::ListPorts)
        return ListPortsCommand(options);
    if (options.command == Command::Check)
        return CheckCommand(options);
    if (options.command == Command::History)
        return HistoryCommand(options);
    if (options.command == Command::Yield)
        return YieldCommand(options);
    // The file is checked before any port is opened: a faulty file never reaches a device.
    if (const auto refused = CheckBeforeSending(options))
        return *refused;
    if (options.profile && options.settings.facts) {
        if (const QString why = CheckProfileDigest(*options.profile, options.settings.facts->sha256); !why.isEmpty()) {
            Err(QStringLiteral("ostra-flash: %1\n").arg(Printable(why)));
            return ExitUsage;
        }
    }

    Trace trace;
    if (options.log) {
        if (const QString why = trace.open(*options.log); !why.isEmpty()) {
            Err(QStringLiteral("ostra-flash: cannot write the log %1: %2\n").arg(*options.log, why));
            return ExitUsage;
        }
    }

    // The line's store answers before any port opens (its tables made for a new one): a station
    // whose records would only pile up, or whose units could take no ID, is better not started.
    RecordContext context = RecordContext::OfThisProcess();
    if (options.store) {
        if (const auto f = store::CheckStore(*options.store, context.station, context.program)) {
            Err(QStringLiteral("ostra-flash: the line's store %1 does not answer, so no unit started: %2\n")
                    .arg(Printable(options.store->shown()), Printable(f->message())));
            return ExitUsage;
        }
    }

    // Who each unit is, and what its image carries: the ID source opened (its lock taken) and the
    // image laid out before any port opens.
    Identity identity;
    if (const QString why = ApplyIdentity(options.identity, options.report.value_or(QString()), options.store,
                                          options.settings, identity);
        !why.isEmpty()) {
        Err(QStringLiteral("ostra-flash: %1\n").arg(Printable(why)));
        return ExitUsage;
    }
    if (!identity.lost.isEmpty())
        Err(QStringLiteral("ostra-flash: %1: IDs reserved by a process that ended before its units did, never given "
                           "again: %2\n")
                .arg(Printable(identity.ids->describe()), Printable(identity.lost.join(u' '))));

    Station station(options.settings, options.ports);
    if (!options.operatorName.isEmpty())
        context.operatorName = options.operatorName;
    if (options.profile) {
        context.profile = options.profile->name;
        context.profileSha256 = options.profile->profileSha256;
    }
    station.setRecordContext(context);
    if (options.report) {
        if (const QString why = station.openReport(*options.report); !why.isEmpty()) {
            Err(QStringLiteral("ostra-flash: cannot open the report %1: %2\n").arg(*options.report, why));
            return ExitUsage;
        }
    }
    if (options.store) {
        if (const QString why = station.openStore(*options.store); !why.isEmpty()) {
            Err(QStringLiteral("ostra-flash: %1\n").arg(Printable(why)));
            return ExitUsage;
        }
    }

    Console console(options.style, options.quiet);
    JsonEvents json(options.json);
    // One port, one device: the terminal as it always was. Otherwise a row per port.
    std::unique_ptr<Terminal> terminal;
    std::unique_ptr<StationView> view;
    if (station.size() == 1 && !options.settings.repeat) {
        terminal = std::make_unique<Terminal>(console, json, station.portOf(0), [&station] { return station.deviceOf(0); });
        station.setRunListener(0, terminal.get());
        station.setListener(terminal.get());
    } else {
        view = std::make_unique<StationView>(station, options.style == Console::Style::Bar, options.quiet, json);
        // Rows are drawn ten times a second; JSON readers get every event.
        if (!options.json)
            station.setProgressInterval(std::chrono::milliseconds(50));
        station.setListener(view.get());
    }
    station.setTrace(&trace);

    // The handlers are the program's, not a run's.
    ostra::ConsoleSignals::Catch(&station, [&station](int signal) {
        // A second Ctrl-C ends the program at once.
        ostra::ConsoleSignals::Release();
        station.interrupt(signal);
    });
    QObject::connect(&station, &Station::finished, &app, [](int code) { QCoreApplication::exit(code); });
    station.start();
    const int code = app.exec();
    ostra::ConsoleSignals::Release();
    if (view)
        view->finish();
    if (station.hasStore() && !options.quiet) {
        const store::SinkState st = station.storeState();
        Err(QStringLiteral("ostra-flash: store %1: %2 delivered in this run, %3 waiting in %4\n")
                .arg(Printable(options.store->shown()))
                .arg(st.delivered)
                .arg(st.waiting)
                .arg(Printable(station.storeQueuePath())));
    }

    if (const QString logError = trace.close(); !logError.isEmpty())
        Err(QStringLiteral("ostra-flash: the log %1 is incomplete: %2\n").arg(*options.log, logError));
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    // Everything of the run, the application included, is undone inside Run().
    return ostra::EndProcess(Run(argc, argv));
}
