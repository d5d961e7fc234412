/*
 * Turns the command line into an Options value, or ends the run early with an exit status.
 * ParseOptions is the entry: TakeRepack first strips --repack from a copy of the words,
 * QCommandLineParser reads the rest, and then each value goes through a small parser that has a
 * matching error text. Faults leave through Usage, which prints one line and yields the status to
 * return. The order matters: commands that need no file or port return first, and a profile is
 * compared with the typed options before its values replace them. The last tests therefore look at
 * the merged result.
 */
#include "Options.h"

#include "ConsoleSignals.h"
#include "ConsoleText.h"
#include "ExitCode.h"
#include "PortReport.h"
#include "PortSystem.h"
#include "ShellCommand.h"
#include "StoreCommands.h"

#include "HexRepacker.h"
#include "IdOptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <cmath>
#include <limits>

namespace flash {

namespace {

// The text is one format string whose %1 takes the interrupt line from ConsoleSignals. Any other
// percent sign followed by a digit in the text would count as a place marker for arg() as well.
// The statuses described here have to stay in step with the constants that are returned, such as
// ExitUsage and ExitUpdated.
QString ExitStatusHelp()
{
    return QStringLiteral(
        "Exit status:\n"
        "  0    the device was updated (with --check: the file is clean)\n"
        "  1    the device did not take the file (a line too long for a frame, the same frame\n"
        "       refused --retries times), or the check found faults (nothing was sent then)\n"
        "  2    usage error, or the file cannot be read\n"
        "  3    port error: the port cannot be opened, or the link was lost\n"
        "  4    time-out: no bootloader mode within --reset-timeout, or no answer within --timeout,\n"
        "       or the reset command ran longer than 30 s\n"
        "  130  %1\n"
        "With several ports: 0 when every port ended updated, else the status of the first port,\n"
        "in the order given, that did not. With --repeat a port ends updated once it has updated\n"
        "--count devices. A missing or failing reset command is 2, a record that cannot be written\n"
        "to the --report file 2.\n"
        "--history: 0 when the store has a unit with the ID, 1 when it has none; with --history\n"
        "and --yield 2 when the store cannot be asked.\n")
        .arg(QLatin1String(ostra::ConsoleSignals::InterruptedHelp));
}

// What PORT is here comes first (PortSystem::PortNamesHelp).
const char *const MoreHelp =
    "A network port is a serial server's (ser2net's): tcp://HOST:PORT carries the line's bytes\n"
    "as they are (the server's configuration sets 115200n81); rfc2217://HOST:PORT is Telnet\n"
    "with COM port control (RFC 2217), which sets the line and has it confirmed. HOST is a\n"
    "name or an address ([ADDRESS] for IPv6), PORT 1-65535. Opening waits up to 5 s; a\n"
    "failure names the host and port and what to check. Give --port several times to flash\n"
    "a device on each port at once, from the same file.\n"
    "Reset (power-cycle) the device when asked. Texts the window would show go to\n"
    "stderr; data (--list-ports, --check, --progress json) to stdout.\n";

// Prints the message on stderr and hands back ExitUsage, so a caller can report and leave in a
// single return statement. In functions that return std::optional<int>, that value becomes an
// engaged optional, which means "stop with this status". The message often quotes what was typed,
// so it passes through Printable before it reaches the terminal.
int Usage(const QString &message)
{
    ostra::WriteStream(ostra::StdStream::Err, QStringLiteral("ostra-flash: %1 (see --help)\n").arg(Printable(message)));
    return ExitUsage;
}

// Seconds as given on the command line: a plain number from 0 to MaxSeconds, fractions allowed.
constexpr int MaxSeconds = 10'000'000;
// Reads seconds and stores them as whole milliseconds; false means the text was refused. A zero
// means "wait for ever" to the settings, so it has to be written as zero and must not come out of
// rounding. "1.5" gives 1500 ms, while "0.0004" is 0.4 ms, rounds to 0 and is refused by the last
// line. In that case out has already been overwritten, so callers must not use it after false.
bool ParseSeconds(const QString &text, std::chrono::milliseconds &out)
{
    bool ok = false;
    const double s = text.toDouble(&ok);
    if (!ok || !std::isfinite(s) || s < 0 || s > MaxSeconds)
        return false;
    out = std::chrono::milliseconds(std::llround(s * 1000));
    return s == 0 || out.count() > 0;
}

// The error text that goes with ParseSeconds. The typed text is filled in last because each arg()
// call works on the result of the one before: a "%2" inside the typed text would otherwise be
// replaced by the limit.
QString SecondsWanted(const QString &option, const QString &given)
{
    return QStringLiteral("%1 wants seconds from 0 to %2, not \"%3\"").arg(option).arg(MaxSeconds).arg(given);
}

// A whole number from `least` up to what an int holds (the station's window takes no more): out of
// that range it is refused, never cut down to fit.
std::optional<int> ParseWhole(const QString &text, int least)
{
    // The number is read into a type wider than int, so the range test sees the real value: with a
    // 32-bit int, "3000000000" is read in full, found above 2147483647 and refused. Text that
    // overflows even qlonglong clears ok and ends the same way. After the test the cast to int
    // cannot change the value.
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    if (!ok || n < least || n > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(n);
}

// The error text for ParseWhole; least must be the same number that was passed there, or the
// message names a range other than the one applied. As in SecondsWanted, the typed text is filled
// in last.
QString WholeWanted(const QString &option, int least, const QString &given)
{
    return QStringLiteral("%1 wants a whole number from %2 to %3, not \"%4\"")
        .arg(option)
        .arg(least)
        .arg(std::numeric_limits<int>::max())
        .arg(given);
}

// --repack takes an optional value, which the parser has no form for: "--repack" and "--repack=N"
// are taken out here, before it reads the rest. A size given as a word of its own would be read
// as a file name; it is refused rather than guessed at.
std::optional<int> TakeRepack(QStringList &arguments, int &repackData)
{
    const QString flag = QStringLiteral("--repack");
    // Index 0 is the program's name, so the search starts at 1. The loop head has no increment: i
    // moves on only past a word that is kept, since removing one brings the next word to the same
    // index. When the option is repeated the last one wins, so "--repack=10 --repack" ends with
    // MaxData.
    for (qsizetype i = 1; i < arguments.size();) {
        const QString &a = arguments[i];
        // After a bare "--" the parser takes every word as a file name, so a file called
        // "--repack" can still be given there and must stay in the list.
        if (a == QLatin1String("--"))
            break;
        if (a == flag) {
            // A number right after a bare --repack is most likely a size written without the
            // equals sign. It is refused unless a file of that name exists: "--repack 16" is an
            // error, but with a file named "16" in the current directory the word stays and is
            // later read as the firmware file.
            if (i + 1 < arguments.size()) {
                const QString &next = arguments[i + 1];
                bool number = false;
                next.toInt(&number);
                if (number && !QFileInfo::exists(next))
                    return Usage(QStringLiteral("the size goes with the option: --repack=%1, not --repack %1").arg(next));
            }
            repackData = ostra::THexPacker::MaxData;
        } else if (a.startsWith(flag + QLatin1Char('='))) {
            // What follows the equals sign must be a whole number in range. "--repack=" leaves an
            // empty value, which toInt rejects, so it is an error and does not count as the bare
            // form. Zero is refused too, because ParseOptions uses 0 for "no repacking asked for".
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
    // No value means the run goes on. repackData is written only where the option was found, so
    // the caller has to set it to 0 beforehand.
    return std::nullopt;
}

// Whether a --store value names the same store as a profile's.
bool SameStore(const store::StoreTarget &given, const QString &profiles)
{
    // The profile's text is parsed in the same way as a typed --store value and the parts are
    // compared, so two spellings that parse to the same parts count as one store. A profile value
    // that does not parse counts as different; its problem text is dropped here.
    QString problem;
    const auto other = store::ParseStoreUrl(profiles, &problem);
    return other && other->kind == given.kind && other->path == given.path && other->user == given.user
        && other->host == given.host && other->port == given.port && other->database == given.database
        && other->sslmode == given.sslmode;
}

// A --port value into the settings: empty when it names a port, else the usage error.
QString ReadPort(const QString &text, FlashSettings &s)
{
    // NamePort sorts the text into a name, a path flag and a problem. The first two are copied
    // into s before the problem is looked at, so s is meaningful only when the returned text is
    // empty.
    const NamedPort named = NamePort(text);
    s.port = named.port;
    s.portIsPath = named.isPath;
    if (named.problem.isEmpty())
        return {};
    if (named.network) {
        // A password given by mistake is not written back out.
        const QString shown = text.contains(QLatin1Char('@')) ? QString() : QStringLiteral(" \"%1\"").arg(text);
        // Both texts go into one arg() call, which fills the markers in a single pass, so a
        // percent sequence in the typed port or in the problem is left as it is. Chained calls
        // would scan the inserted text again.
        return QStringLiteral("--port%1 is no network port: %2; write tcp://HOST:PORT or rfc2217://HOST:PORT")
            .arg(shown, named.problem);
    }
    QString message = QStringLiteral("--port wants COMn (n from 1 to 999, no leading zero), a device path such as "
                                     "%1, or a network port tcp://HOST:PORT or rfc2217://HOST:PORT, not \"%2\"")
                          .arg(QLatin1String(ostra::PortSystem::ExampleDevicePath), text);
    // A guess is added only when PortSystem has one for the typed text; the port is refused all
    // the same, and the guess is never used in its place.
    if (const QString guess = ostra::PortSystem::DeviceGuess(text); !guess.isEmpty())
        message += QStringLiteral("; did you mean %1?").arg(guess);
    return message;
}

} // namespace

// Fills o from the words given, program name first. An engaged result is the exit status to end
// with, after help, version or an error; nullopt means o is ready and o.command says what to run.
// On an engaged result o may be half filled, since fields are written as they are read. Later
// steps rely on earlier ones: the ports are collected before --log counts them, and the profile is
// merged after the typed options are parsed.
std::optional<int> ParseOptions(const QStringList &given, Options &o)
{
    // TakeRepack removes words from the list, so it works on a copy and the caller's list stays
    // whole.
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
                                  QStringLiteral("Serial port: COMn, a device path such as %1, or a network "
                                                 "port tcp://HOST:PORT or rfc2217://HOST:PORT. Required unless "
                                                 "--list-ports or --check. Give it several times to flash several devices at "
                                                 "once.")
                                      .arg(QLatin1String(ostra::PortSystem::ExampleDevicePath)),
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
    // The defaults of the options with a value are text, and p.value() returns them when the
    // option is absent. They pass through the same parsers as typed values, so a default changed
    // here must also be one that ParseSeconds or ParseWhole accepts. isSet() stays false for a
    // default, and the --repeat rule below depends on that difference.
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
    const QCommandLineOption idCounter(QStringLiteral("id-counter"),
                                       QStringLiteral("Give each unit the next number of the counter in FILE (a small text "
                                                      "file, made at --id-start when absent), reserved before its first "
                                                      "byte goes out, used once it is updated, given again once it failed. "
                                                      "store:NAME: the counter NAME of the line's store (--store), "
                                                      "across every station; made at --id-start when the store has none."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption idStart(QStringLiteral("id-start"),
                                     QStringLiteral("The counter's first number, when its file is made (default 1)."),
                                     QStringLiteral("N"));
    const QCommandLineOption idStep(QStringLiteral("id-step"),
                                    QStringLiteral("The counter's step (default: its file's own, 1 in a new one)."),
                                    QStringLiteral("K"));
    const QCommandLineOption idList(QStringLiteral("id-list"),
                                    QStringLiteral("Give each unit the next ID of FILE, one a line, each once; what was "
                                                   "given is kept beside it in FILE.used."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption allowRepeatId(QStringLiteral("allow-repeat-id"),
                                           QStringLiteral("Give an ID that the report records as updated to a unit again "
                                                          "(a board flashed again on purpose)."));
    const QCommandLineOption patch(QStringLiteral("patch"),
                                   QStringLiteral("Write the unit's ID into its image at address AT as FORMAT: le16, "
                                                  "le32, le64, be16, be32, be64, dec:N, hex:N, text:N or mac. The file "
                                                  "stays as it is; the records that carry the bytes are sent changed."),
                                   QStringLiteral("AT,FORMAT"));
    const QCommandLineOption crc(QStringLiteral("crc"),
                                 QStringLiteral("After the ID, write the checksum (crc32 or crc16) of the image's bytes "
                                                "FROM-TO (both included, gaps as 0xFF) at AT, little-endian unless be."),
                                 QStringLiteral("ALG,FROM-TO,AT[,le|be]"));
    const QCommandLineOption profileOption(QStringLiteral("profile"),
                                           QStringLiteral("Take the firmware file (and the SHA-256 it must have), the "
                                                          "mode and count, the report, the reset command, repacking, "
                                                          "the IDs and what is written into the image from the "
                                                          "production profile FILE. Options beside it may not say "
                                                          "otherwise."),
                                           QStringLiteral("FILE"));
    const QCommandLineOption operatorName(QStringLiteral("operator"),
                                          QStringLiteral("Who flashes, for the report (default: the login name)."),
                                          QStringLiteral("NAME"));
    // Each option has to be in this list to be known to the parser: one left out would be refused
    // as unknown when typed, and isSet() would report it as not set. Help and version were added
    // by their own calls above.
    for (const QCommandLineOption *option : {&port, &listPorts, &check, &noCheck, &repack, &resetTimeout, &timeout, &retries,
                                             &repeat, &count, &report, &resetCommand, &idCounter, &idStart, &idStep, &idList,
                                             &allowRepeatId, &patch, &crc, &profileOption, &operatorName, &progress, &quiet, &log})
        p.addOption(*option);
    const StoreOptions storeOptions = AddStoreOptions(p);
    p.addPositionalArgument(QStringLiteral("FILE.hex"), QStringLiteral("The firmware file."));

    // parse() reports a fault and returns, whereas process() would print and exit the program by
    // itself. That is why help and version are handled by hand below. An unknown option is noticed
    // first, so it gives a usage error even beside --help.
    if (!p.parse(arguments))
        return Usage(p.errorText());
    if (p.isSet(help)) {
        Out(p.helpText() + QLatin1Char('\n') + ostra::PortSystem::PortNamesHelp() + QLatin1String(MoreHelp)
            + QLatin1Char('\n') + ExitStatusHelp());
        return ExitUpdated;
    }
    if (p.isSet(version)) {
        Out(QStringLiteral("ostra-flash %1\n").arg(QCoreApplication::applicationVersion()));
        return ExitUpdated;
    }

    o.quiet = p.isSet(quiet);
    const QStringList files = p.positionalArguments();
    // Listing comes before the tests for a file and a port because it needs neither. It returns at
    // once, so the values of other options beside it are not examined here.
    if (p.isSet(listPorts)) {
        if (!files.isEmpty())
            return Usage(QStringLiteral("--list-ports takes no file"));
        o.command = Command::ListPorts;
        return std::nullopt;
    }
    // The store options may complete the command by themselves: a history or yield request leaves
    // two lines further on, before a firmware file or --port is demanded. They are read with the
    // list of files because that list is already known at this point.
    if (const auto done = ReadStoreOptions(p, storeOptions, files, o))
        return done;
    if (o.command == Command::History || o.command == Command::Yield)
        return std::nullopt;
    // The profile is read before the files are counted, since it can supply the firmware file. At
    // this point it is only stored; comparing and merging wait until the typed options have been
    // parsed.
    if (p.isSet(profileOption)) {
        Profile profile;
        if (const QString why = ReadProfile(p.value(profileOption), profile); !why.isEmpty())
            return Usage(why);
        o.profile = profile;
    }
    // No file is accepted only with a profile, and more than one is refused in either case: two
    // files give "one firmware file at a time, not 2".
    if (files.size() > 1 || (files.isEmpty() && !o.profile))
        return Usage(files.isEmpty() ? QStringLiteral("no firmware file given")
                                     : QStringLiteral("one firmware file at a time, not %1").arg(files.size()));
    if (p.isSet(check) && p.isSet(noCheck))
        return Usage(QStringLiteral("--check and --no-check exclude each other"));

    if (repackData && p.isSet(noCheck))
        return Usage(QStringLiteral("--repack and --no-check exclude each other: a file is repacked only once checked"));

    // s refers to the settings inside o, so what is written through it below is already in the
    // result. The profile can be dereferenced for the file name because the count test above lets
    // an empty list through only when a profile was read.
    FlashSettings &s = o.settings;
    s.file = files.isEmpty() ? o.profile->file : files.first();
    s.repackData = repackData;
    // A check sends nothing, so it leaves here with the file and the repack size, before --port is
    // required and before the options about the run are read.
    if (p.isSet(check)) {
        o.command = Command::Check;
        return std::nullopt;
    }

    if (!p.isSet(port))
        return Usage(QStringLiteral("--port is required (--list-ports shows the ports present)"));
    // Kept index for index with o.ports, so that the message about two names for one device can
    // quote both as they were typed. Both lists must be appended to together.
    QStringList typed;  // as given, beside o.ports
    for (const QString &text : p.values(port)) {
        // ReadPort writes into a settings object, and this one is a scratch copy for a single
        // port. The names are collected in o.ports; s.port is not set in this function.
        FlashSettings named;
        if (const QString why = ReadPort(text, named); !why.isEmpty())
            return Usage(why);
        const StationPort sp{named.port, named.portIsPath};
        // Two runs on one device would fight over it, whatever the names they came by.
        const QString key = DeviceKey(sp.port, sp.isPath);
        // Each new port is compared with all those accepted so far. An equal name gives the
        // shorter message, "given twice". Different names with an equal DeviceKey, for instance a
        // COM number and the path of the same device, give the message that quotes both and names
        // the device.
        for (qsizetype i = 0; i < o.ports.size(); ++i) {
            const StationPort &earlier = o.ports[i];
            if (earlier.port == sp.port)
                return Usage(QStringLiteral("--port %1 is given twice").arg(text));
            if (DeviceKey(earlier.port, earlier.isPath) == key)
                return Usage(QStringLiteral("--port %1 and --port %2 are the same device (%3)")
                                 .arg(typed[i], text, DeviceOfPort(earlier.port, earlier.isPath)));
        }
        o.ports << sp;
        typed << text;
    }
    if (!ParseSeconds(p.value(resetTimeout), s.resetTimeout))
        return Usage(SecondsWanted(QStringLiteral("--reset-timeout"), p.value(resetTimeout)));
    // A count implies repeating, so s.repeat is set before the reset time-out is settled. The
    // count starts at 1 because "stop after 0 devices" would have no meaning, whereas --retries
    // accepts 0 as "no limit".
    s.repeat = p.isSet(repeat) || p.isSet(count);
    if (p.isSet(count)) {
        const auto n = ParseWhole(p.value(count), 1);
        if (!n)
            return Usage(WholeWanted(QStringLiteral("--count"), 1, p.value(count)));
        s.count = *n;
    }
    // One device after another: the next one comes when it comes.
    if (s.repeat && !p.isSet(resetTimeout))
        s.resetTimeout = std::chrono::milliseconds(0);
    // A command of nothing but spaces is refused, but one that passes is kept exactly as typed,
    // spaces included. The comparison with a profile's command further down is therefore an exact
    // one.
    if (p.isSet(resetCommand)) {
        s.resetCommand = p.value(resetCommand);
        if (s.resetCommand.trimmed().isEmpty())
            return Usage(QStringLiteral("--reset-command wants a command"));
    }
    if (p.isSet(report))
        o.report = p.value(report);
    if (!ParseSeconds(p.value(timeout), s.frameTimeout))
        return Usage(SecondsWanted(QStringLiteral("--timeout"), p.value(timeout)));
    const auto retried = ParseWhole(p.value(retries), 0);
    if (!retried)
        return Usage(WholeWanted(QStringLiteral("--retries"), 0, p.value(retries)));
    s.retries = *retried;
    // The style starts from whether stderr is a terminal; bar and plain override that. Both auto
    // and json keep the detected style, because the JSON events go to stdout beside the progress
    // on stderr and do not replace it.
    const QString mode = p.value(progress);
    o.style = Console::StderrIsTerminal() ? Console::Style::Bar : Console::Style::Plain;
    if (mode == QLatin1String("bar"))
        o.style = Console::Style::Bar;
    else if (mode == QLatin1String("plain"))
        o.style = Console::Style::Plain;
    else if (mode != QLatin1String("auto") && mode != QLatin1String("json"))
        return Usage(QStringLiteral("--progress is auto, bar, plain or json, not \"%1\"").arg(mode));
    o.json = mode == QLatin1String("json");
    // Set here because the tests on --patch and on a profile that repacks both ask for it further
    // down.
    o.checkFirst = !p.isSet(noCheck);
    if (p.isSet(log)) {
        // The ports have been collected by now, so their number is final. One trace file cannot
        // serve several runs, and the option is refused before o.log is set.
        if (o.ports.size() > 1)
            return Usage(QStringLiteral("--log traces one port; give it with a single --port"));
        o.log = p.value(log);
    }

    IdentitySetup &id = o.identity;
    if (p.isSet(idCounter) && p.isSet(idList))
        return Usage(QStringLiteral("--id-counter and --id-list exclude each other"));
    if (p.isSet(idCounter)) {
        // ReadStoreCounter gets the first look at the value and fills id itself when it names a
        // counter of the store. When it returns false the value is taken as the path of a counter
        // file. A list given with --id-list has no store form.
        if (!ReadStoreCounter(p.value(idCounter), id)) {
            id.from = IdFrom::Counter;
            id.file = p.value(idCounter);
        }
    } else if (p.isSet(idList)) {
        id.from = IdFrom::List;
        id.file = p.value(idList);
    }
    // The start and the step are written only when typed, so an absent option leaves what
    // IdentitySetup holds by default. The checks come from the store code and return an empty text
    // when the number is accepted.
    if (p.isSet(idStart)) {
        std::uint64_t n = 0;
        if (const QString why = store::CheckIdStart(p.value(idStart), &n); !why.isEmpty())
            return Usage(why);
        id.start = n;
    }
    if (p.isSet(idStep)) {
        std::uint64_t n = 0;
        if (const QString why = store::CheckIdStep(p.value(idStep), &n); !why.isEmpty())
            return Usage(why);
        id.step = n;
    }
    id.allowRepeat = p.isSet(allowRepeatId);
    id.patches = p.values(patch);
    id.crcs = p.values(crc);
    if (const QString why = CheckIdentity(id); !why.isEmpty())
        return Usage(why);
    if (!id.isEmpty() && !o.checkFirst && !id.patches.isEmpty())
        return Usage(QStringLiteral("--patch and --no-check exclude each other: an ID is written only into a checked file"));
    if (p.isSet(operatorName)) {
        o.operatorName = p.value(operatorName).trimmed();
        if (o.operatorName.isEmpty())
            return Usage(QStringLiteral("--operator wants a name"));
    }
    if (o.profile) {
        // What the profile sets, an option beside it may repeat but not change.
        const Profile &pr = *o.profile;
        // Gives the complaint for one option, or an empty text when it was not typed or says the
        // same as the profile. With a profile count of 50, typing --count 50 passes, --count 60 is
        // refused, and so is --repeat alone, because its mode is Repeat and not Count.
        const auto differs = [&](bool given, bool same, const QString &what) {
            return given && !same ? QStringLiteral("%1 says otherwise than the profile %2 (%3)").arg(what, pr.name, pr.path)
                                  : QString();
        };
        const ProfileMode mode = !s.repeat ? ProfileMode::Once : s.count > 0 ? ProfileMode::Count : ProfileMode::Repeat;
        // One typed ID option is enough to have the whole ID setup compared, not just that option.
        // With a profile that has both a patch and a checksum, typing the same --patch alone is
        // refused, since the typed list of checksums is empty and the profile's is not.
        const bool idGiven = p.isSet(idCounter) || p.isSet(idList) || p.isSet(idStart) || p.isSet(idStep)
            || p.isSet(allowRepeatId) || p.isSet(patch) || p.isSet(crc);
        const IdentitySetup &pid = pr.identity;
        // For a store counter the file field holds a name, which is compared as it stands.
        // Otherwise it is a path, and both sides are made absolute first: "ids.txt" typed in /line
        // equals "/line/ids.txt". Looking at the kind of a alone is enough because the caller has
        // already found both kinds equal.
        const auto sameFile = [](const IdentitySetup &a, const IdentitySetup &b) {
            return a.from == IdFrom::Store ? a.file == b.file
                                           : QFileInfo(a.file).absoluteFilePath() == QFileInfo(b.file).absoluteFilePath();
        };
        const bool sameIds = id.from == pid.from && sameFile(id, pid)
            && id.start == pid.start && id.step == pid.step && id.allowRepeat == pid.allowRepeat && id.patches == pid.patches
            && id.crcs == pid.crcs;
        // The complaints are looked at in the order listed and the first that is not empty ends
        // the run, so a command line with several differences shows one at a time. The typed file
        // and report are made absolute and then compared with the profile's text as it stands.
        for (const QString &why :
             {differs(!files.isEmpty(), QFileInfo(s.file).absoluteFilePath() == pr.file, QStringLiteral("the firmware file")),
              differs(p.isSet(repeat) || p.isSet(count), mode == pr.mode && (mode != ProfileMode::Count || s.count == pr.count),
                      QStringLiteral("--repeat or --count")),
              differs(p.isSet(report), QFileInfo(p.value(report)).absoluteFilePath() == pr.report, QStringLiteral("--report")),
              differs(p.isSet(resetCommand), s.resetCommand == pr.resetCommand, QStringLiteral("--reset-command")),
              differs(repackData > 0, repackData == pr.repackData, QStringLiteral("--repack")),
              differs(idGiven, sameIds, QStringLiteral("the ID options")),
              differs(o.store.has_value(), !pr.store.isEmpty() && SameStore(*o.store, pr.store), QStringLiteral("--store"))})
            if (!why.isEmpty())
                return Usage(why);
        // From here the profile's values take the place of the typed ones. Typed options have just
        // been found equal, so overwriting them changes nothing that the operator asked for.
        s.file = pr.file;
        s.repackData = pr.repackData;
        // With neither option typed, the mode comes from the profile: Count with 20 gives repeat
        // and a count of 20, while Repeat gives a count of 0. The reset time-out has to be settled
        // again, because s.repeat was still false when the same rule was applied above. A typed
        // --reset-timeout stands in both places.
        if (!p.isSet(repeat) && !p.isSet(count)) {
            s.repeat = pr.mode != ProfileMode::Once;
            s.count = pr.mode == ProfileMode::Count ? pr.count : 0;
            if (s.repeat && !p.isSet(resetTimeout))
                s.resetTimeout = std::chrono::milliseconds(0);
        }
        if (!pr.report.isEmpty())
            o.report = pr.report;
        s.resetCommand = pr.resetCommand;
        id = pid;
        if (!pr.store.isEmpty()) {
            QString problem;
            // Parsed again into o.store, so the run uses the profile's own target. Here the
            // problem text is needed, unlike in SameStore, because a profile whose store cannot be
            // parsed ends the run.
            o.store = store::ParseStoreUrl(pr.store, &problem);
            if (!o.store)
                return Usage(QStringLiteral("the profile %1: \"store\" %2").arg(pr.name, problem));
        }
        // The earlier test of --repack against --no-check saw only the typed size. The profile may
        // have brought a size of its own since then, so the rule is applied again to the merged
        // value.
        if (s.repackData && !o.checkFirst)
            return Usage(QStringLiteral("the profile %1 repacks, which --no-check does not allow").arg(pr.name));
    }
    // The tests on the store come after the merge because the counter, the store and the report
    // may each have come from the command line or from the profile. For a store counter the file
    // field is the counter's name, which is why the message puts it after "store:".
    if (o.identity.from == IdFrom::Store && !o.store)
        return Usage(QStringLiteral("--id-counter store:%1 takes IDs from the line's store: give it with --store")
                         .arg(o.identity.file));
    // The record reaches the store from the local disk only: the report first, its queue beside it.
    if (o.store && !o.report)
        return Usage(QStringLiteral("--store sends each unit's record after the report has it on the disk: give "
                                    "--report FILE (the records that wait for the store are kept beside it, in "
                                    "FILE.store-queue)"));
    return std::nullopt;
}

} // namespace flash
