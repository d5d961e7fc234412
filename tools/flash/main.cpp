// ostra-flash: loads a firmware file into a device through its serial-port bootloader, with the
// window's controller, feeder and link, from a terminal or a script.

#include "Commands.h"
#include "Options.h"
#include "Terminal.h"

#include "ExitCode.h"
#include "FlashRun.h"
#include "SignalPipe.h"
#include "Trace.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

using namespace flash;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ostra-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OSTRA_VERSION));
#ifdef Q_OS_UNIX
    // A reader of --progress json that goes away must not kill the update half way.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    Options options;
    if (const auto done = ParseOptions(QCoreApplication::arguments(), options))
        return *done;
    if (options.command == Command::ListPorts)
        return ListPortsCommand(options);
    if (options.command == Command::Check)
        return CheckCommand(options);
    // The file is checked before the port is opened: a faulty file never reaches the device.
    if (const auto refused = CheckBeforeSending(options))
        return *refused;

    Trace trace;
    if (options.log) {
        if (const QString why = trace.open(*options.log); !why.isEmpty()) {
            std::fprintf(stderr, "ostra-flash: cannot write the log %s: %s\n", qPrintable(*options.log),
                         qPrintable(why));
            return ExitUsage;
        }
    }

    Console console(options.style, options.quiet);
    JsonEvents json(options.json);
    Terminal terminal(console, json);
    FlashRun run(std::move(options.settings));
    run.setListener(&terminal);
    run.setTrace(&trace);
    // The handlers are the program's, not a run's.
    const auto Handled = {SIGINT, SIGTERM, SIGHUP};
    std::unique_ptr<QSocketNotifier> signals;
    if (ostra::SignalPipe::Install(Handled)) {
        signals = std::make_unique<QSocketNotifier>(ostra::SignalPipe::ReadEnd(), QSocketNotifier::Read);
        QObject::connect(signals.get(), &QSocketNotifier::activated, &run, [&run, Handled] {
            const std::vector<int> caught = ostra::SignalPipe::Take();
            if (caught.empty())
                return;
            // A second Ctrl-C ends the program at once.
            ostra::SignalPipe::Restore(Handled);
            run.interrupt(caught.front());
        });
    }
    QObject::connect(&run, &FlashRun::finished, &app, [](const FlashOutcome &outcome) {
        QCoreApplication::exit(outcome.exitCode);
    });
    run.start();
    const int code = app.exec();
    ostra::SignalPipe::Restore(Handled);

    if (const QString logError = trace.close(); !logError.isEmpty())
        std::fprintf(stderr, "ostra-flash: the log %s is incomplete: %s\n", qPrintable(*options.log),
                     qPrintable(logError));
    return code;
}
