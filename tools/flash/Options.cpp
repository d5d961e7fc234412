#include "Options.h"

#include "ExitCode.h"
#include "PortReport.h"
#include "ShellCommand.h"
#include "StoreCommands.h"

#include "HexRepacker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <cmath>
#include <cstdio>

namespace flash {

namespace {

const char *const ExitStatusHelp =
    "Exit status:\n"
    "  0    the device was updated (with --check: the file is clean)\n"
    "  1    the device did not take the file (a line too long for a frame, the same frame\n"
    "       refused --retries times), or the check found faults (nothing was sent then)\n"
    "  2    usage error, or the file cannot be read\n"
    "  3    port error: the port cannot be opened, or the link was lost\n"
    "  4    time-out: no bootloader mode within --reset-timeout, or no answer within --timeout,\n"
    "       or the reset command ran longer than 30 s\n"
    "  130  interrupted by Ctrl-C (128+N for another signal N, such as 143 for SIGTERM)\n"
    "With several ports: 0 when every port ended updated, else the status of the first port,\n"
    "in the order given, that did not. With --repeat a port ends updated once it has updated\n"
    "--count devices. A missing or failing reset command is 2, a record that cannot be written\n"
    "to the --report file 2.\n"
    "--history: 0 when the store has a unit with the ID, 1 when it has none; with --history\n"
    "and --yield 2 when the store cannot be asked.\n";

const char *const MoreHelp =
    "PORT is \"COMn\", resolved as the window does: the link comN in\n"
    "$XDG_CONFIG_HOME/ostra-bootloader/ports (default ~/.config/...), whose target is a device\n"
    "or a network port's URL; else COM1-32 are /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31,\n"
    "COM65-96 /dev/ttyACM0-31, COM97-99 /dev/ttyAMA0-2. A device path is opened as given.\n"
    "A network port is a serial server's (ser2net's): tcp://HOST:PORT carries the line's bytes\n"
    "as they are (the server's configuration sets 115200n81); rfc2217://HOST:PORT is Telnet\n"
    "with COM port control (RFC 2217), which sets the line and has it confirmed. HOST is a\n"
    "name or an address ([ADDRESS] for IPv6), PORT 1-65535. Opening waits up to 5 s; a\n"
    "failure names the host and port and what to check. Give --port several times to flash\n"
    "a device on each port at once, from the same file.\n"
    "Reset (power-cycle) the device when asked. Texts the window would show go to\n"
    "stderr; data (--list-ports, --check, --progress json) to stdout.\n";

int Usage(const QString &message)
{
    std::fprintf(stderr, "ostra-flash: %s (see --help)\n", qPrintable(Printable(message)));
    return ExitUsage;
}

// Seconds as given on the command line: a plain non-negative number, fractions allowed.
bool ParseSeconds(const QString &text, std::chrono::milliseconds &out)
{
    bool ok = false;
    const double s = text.toDouble(&ok);
    if (!ok || !std::isfinite(s) || s < 0 || s > 1e7)
        return false;
    out = std::chrono::milliseconds(std::llround(s * 1000));
    return s == 0 || out.count() > 0;
}

// --repack takes an optional value, which the parser has no form for: "--repack" and "--repack=N"
// are taken out here, before it reads the rest. A size given as a word of its own would be read
// as a file name; it is refused rather than guessed at.
std::optional<int> TakeRepack(QStringList &arguments, int &repackData)
{
    const QString flag = QStringLiteral("--repack");
    for (qsizetype i = 1; i < arguments.size();) {
        const QString &a = arguments[i];
        if (a == QLatin1String("--"))
            break;
        if (a == flag) {
            if (i + 1 < arguments.size()) {
                const QString &next = arguments[i + 1];
                bool number = false;
                next.toInt(&number);
                if (number && !QFileInfo::exists(next))
                    return Usage(QStringLiteral("the size goes with the option: --repack=%1, not --repack %1").arg(next));
            }
            repackData = ostra::THexPacker::MaxData;
        } else if (a.startsWith(flag + QLatin1Char('='))) {
            const QString value = a.mid(flag.size() + 1);
            bool ok = false;
            const int n = value.toInt(&ok);
            if (!ok || n < 1 || n > ostra::THexPacker::MaxData)
                return Usage(QStringLiteral("--repack=N wants N, the data bytes a record holds at most, from 1 to %1, "
                                            "not \"%2\"")
                                 .arg(ostra::THexPacker::MaxData)
                                 .arg(value));
            repackData = n;
        } else {
            ++i;
            continue;
        }
        arguments.removeAt(i);
    }
    return std::nullopt;
}

// A --port value into the settings: empty when it names a port, else the usage error.
QString ReadPort(const QString &text, FlashSettings &s)
{
    const NamedPort named = NamePort(text);
    s.port = named.port;
    s.portIsPath = named.isPath;
    if (named.problem.isEmpty())
        return {};
    if (named.network) {
        // A password given by mistake is not written back out.
        const QString shown = text.contains(QLatin1Char('@')) ? QString() : QStringLiteral(" \"%1\"").arg(text);
        return QStringLiteral("--port%1 is no network port: %2; write tcp://HOST:PORT or rfc2217://HOST:PORT")
            .arg(shown, named.problem);
    }
    QString message = QStringLiteral("--port wants COMn (n from 1 to 999, no leading zero), a device path such as "
                                     "/dev/ttyUSB0, or a network port tcp://HOST:PORT or rfc2217://HOST:PORT, not \"%1\"")
                          .arg(text);
    const QString guess = QStringLiteral("/dev/") + text;
    if (!text.isEmpty() && QFileInfo::exists(guess))
        message += QStringLiteral("; did you mean %1?").arg(guess);
    return message;
}

} // namespace

std::optional<int> ParseOptions(const QStringList &given, Options &o)
{
    QStringList arguments = given;
    int repackData = 0;
    if (const auto done = TakeRepack(arguments, repackData))
        return done;
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Loads a firmware file (Intel HEX) into a device through its serial-port bootloader, sending\n"
        "the same bytes as the window."));
    const QCommandLineOption help = p.addHelpOption();
    const QCommandLineOption version = p.addVersionOption();
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")},
                                  QStringLiteral("Serial port: COMn, a device path such as /dev/ttyUSB0, or a network "
                                                 "port tcp://HOST:PORT or rfc2217://HOST:PORT. Required unless "
                                                 "--list-ports or --check. Give it several times to flash several devices at "
                                                 "once."),
                                  QStringLiteral("PORT"));
    const QCommandLineOption listPorts(QStringLiteral("list-ports"),
                                       QStringLiteral("List the serial ports present (COM number, device, description, "
                                                      "VID:PID, serial number, USB latency timer) and the alias links "
                                                      "of the ports folder (network ports among them), one a line, "
                                                      "and exit."));
    const QCommandLineOption check(QStringLiteral("check"),
                                   QStringLiteral("Only check the file: print every line the device would refuse or "
                                                  "the tool would stop at, as FILE:LINE: reason; send nothing."));
    const QCommandLineOption noCheck(QStringLiteral("no-check"),
                                     QStringLiteral("Send the file as the window would, without checking it first "
                                                    "(by default a faulty file is refused before the port opens)."));
    // Never parsed here (see TakeRepack): it is listed for the help alone.
    const QCommandLineOption repack(QStringLiteral("repack"),
                                    QStringLiteral("Send the data records merged and split into records of up to 25 "
                                                   "data bytes (--repack=N: up to N, 1-25), each a valid record with "
                                                   "its checksum, to the same addresses: fewer, fuller frames, so fewer "
                                                   "turnarounds of the line. The file is checked first; not with "
                                                   "--no-check."));
    const QCommandLineOption resetTimeout(QStringLiteral("reset-timeout"),
                                          QStringLiteral("Give up when the device is not in bootloader mode S seconds "
                                                         "after the port opened (default 120, with --repeat 0; 0 "
                                                         "waits for ever)."),
                                          QStringLiteral("S"), QStringLiteral("120"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Give up when the frame sent has had no answer for S seconds "
                                                    "(default 10; 0 waits for ever)."),
                                     QStringLiteral("S"), QStringLiteral("10"));
    const QCommandLineOption retries(QStringLiteral("retries"),
                                     QStringLiteral("Give up when the device refuses the same frame N times in a row "
                                                    "(default 10; 0 resends for ever, as the window does)."),
                                     QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption progress(QStringLiteral("progress"),
                                      QStringLiteral("auto (default): one live line with a bar on a terminal, plain "
                                                     "lines otherwise; bar; plain; json: in addition one JSON object "
                                                     "per event on stdout (event, state, bytes, percent, frame, "
                                                     "frames, line, resends, elapsed)."),
                                      QStringLiteral("MODE"), QStringLiteral("auto"));
    const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")}, QStringLiteral("Print only errors."));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Write a timestamped trace of every byte sent and received, in hex, "
                                                "to FILE (a regular file, overwritten)."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption repeat(QStringLiteral("repeat"),
                                    QStringLiteral("After each device await the next one on the same port (the port "
                                                   "stays open), until --count or Ctrl-C. A failed device is "
                                                   "recorded and the next one awaited."));
    const QCommandLineOption count(QStringLiteral("count"),
                                   QStringLiteral("Stop each port after N updated devices (implies --repeat)."),
                                   QStringLiteral("N"));
    const QCommandLineOption report(QStringLiteral("report"),
                                    QStringLiteral("Append a record of every device (unit) to FILE (a regular file), one "
                                                   "JSON object a line: start, end, port, device, usb, serial, file, sha256, result, "
                                                   "exit, frames, bytes, resends, seconds, message."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption resetCommand(QStringLiteral("reset-command"),
                                          QStringLiteral("Reset the device with CMD, run by %1 with OSTRA_PORT "
                                                         "and OSTRA_DEVICE set, after the port opens and, with "
                                                         "--repeat, after each device. One that fails or runs longer "
                                                         "than 30 s ends the port's run.")
                                              .arg(QLatin1String(ostra::ShellCommand::Invocation)),
                                          QStringLiteral("CMD"));
    for (const QCommandLineOption *option : {&port, &listPorts, &check, &noCheck, &repack, &resetTimeout, &timeout, &retries,
                                             &repeat, &count, &report, &resetCommand, &progress, &quiet, &log})
        p.addOption(*option);
    const StoreOptions storeOptions = AddStoreOptions(p);
    p.addPositionalArgument(QStringLiteral("FILE.hex"), QStringLiteral("The firmware file."));

    if (!p.parse(arguments))
        return Usage(p.errorText());
    if (p.isSet(help)) {
        Out(p.helpText() + QLatin1Char('\n') + QLatin1String(MoreHelp) + QLatin1Char('\n')
            + QLatin1String(ExitStatusHelp));
        return ExitUpdated;
    }
    if (p.isSet(version)) {
        Out(QStringLiteral("ostra-flash %1\n").arg(QCoreApplication::applicationVersion()));
        return ExitUpdated;
    }

    o.quiet = p.isSet(quiet);
    const QStringList files = p.positionalArguments();
    if (p.isSet(listPorts)) {
        if (!files.isEmpty())
            return Usage(QStringLiteral("--list-ports takes no file"));
        o.command = Command::ListPorts;
        return std::nullopt;
    }
    if (const auto done = ReadStoreOptions(p, storeOptions, files, o))
        return done;
    if (o.command == Command::History || o.command == Command::Yield)
        return std::nullopt;
    if (files.size() != 1)
        return Usage(files.isEmpty() ? QStringLiteral("no firmware file given")
                                     : QStringLiteral("one firmware file at a time, not %1").arg(files.size()));
    if (p.isSet(check) && p.isSet(noCheck))
        return Usage(QStringLiteral("--check and --no-check exclude each other"));

    if (repackData && p.isSet(noCheck))
        return Usage(QStringLiteral("--repack and --no-check exclude each other: a file is repacked only once checked"));

    FlashSettings &s = o.settings;
    s.file = files.first();
    s.repackData = repackData;
    if (p.isSet(check)) {
        o.command = Command::Check;
        return std::nullopt;
    }

    if (!p.isSet(port))
        return Usage(QStringLiteral("--port is required (--list-ports shows the ports present)"));
    for (const QString &text : p.values(port)) {
        FlashSettings named;
        if (const QString why = ReadPort(text, named); !why.isEmpty())
            return Usage(why);
        const StationPort sp{named.port, named.portIsPath};
        for (const StationPort &earlier : o.ports)
            if (earlier.port == sp.port)
                return Usage(QStringLiteral("--port %1 is given twice").arg(text));
        o.ports << sp;
    }
    if (!ParseSeconds(p.value(resetTimeout), s.resetTimeout))
        return Usage(QStringLiteral("--reset-timeout wants seconds (0 or more), not \"%1\"").arg(p.value(resetTimeout)));
    s.repeat = p.isSet(repeat) || p.isSet(count);
    if (p.isSet(count)) {
        bool counted = false;
        s.count = p.value(count).toLong(&counted);
        if (!counted || s.count < 1)
            return Usage(QStringLiteral("--count wants a whole number, 1 or more, not \"%1\"").arg(p.value(count)));
    }
    // One device after another: the next one comes when it comes.
    if (s.repeat && !p.isSet(resetTimeout))
        s.resetTimeout = std::chrono::milliseconds(0);
    if (p.isSet(resetCommand)) {
        s.resetCommand = p.value(resetCommand);
        if (s.resetCommand.trimmed().isEmpty())
            return Usage(QStringLiteral("--reset-command wants a command"));
    }
    if (p.isSet(report))
        o.report = p.value(report);
    if (!ParseSeconds(p.value(timeout), s.frameTimeout))
        return Usage(QStringLiteral("--timeout wants seconds (0 or more), not \"%1\"").arg(p.value(timeout)));
    bool ok = false;
    s.retries = p.value(retries).toInt(&ok);
    if (!ok || s.retries < 0)
        return Usage(QStringLiteral("--retries wants a whole number, 0 or more, not \"%1\"").arg(p.value(retries)));
    const QString mode = p.value(progress);
    o.style = Console::StderrIsTerminal() ? Console::Style::Bar : Console::Style::Plain;
    if (mode == QLatin1String("bar"))
        o.style = Console::Style::Bar;
    else if (mode == QLatin1String("plain"))
        o.style = Console::Style::Plain;
    else if (mode != QLatin1String("auto") && mode != QLatin1String("json"))
        return Usage(QStringLiteral("--progress is auto, bar, plain or json, not \"%1\"").arg(mode));
    o.json = mode == QLatin1String("json");
    o.checkFirst = !p.isSet(noCheck);
    if (p.isSet(log)) {
        if (o.ports.size() > 1)
            return Usage(QStringLiteral("--log traces one port; give it with a single --port"));
        o.log = p.value(log);
    }
    return std::nullopt;
}

} // namespace flash
