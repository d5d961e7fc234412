/*
 * Turns the words of the command line into a StationSetup, or into a help or version text, or into
 * an error. ReadCommandLine takes --repack out first, lets the parser split the rest, and then
 * checks the options one group after another, returning at the first problem. A profile is laid
 * over the typed options near the end, and the rules that join several options are checked after
 * that, on the merged setup. A refused line can leave the setup partly filled, so a caller has to
 * look at text and error before using it.
 */
#include "StationOptions.h"

#include "HexRepacker.h"
#include "IdOptions.h"
#include "PortReport.h"
#include "PortSystem.h"
#include "ShellCommand.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include <limits>

namespace station {

// Written by hand and not derived from the parser's options: an option added or changed in
// ReadCommandLine has to be changed here too. Both the help and the usage error show it.
QString Synopsis()
{
    return QStringLiteral("ostra-station [--port P]... [--file F] [--count N | --repeat] [--report R] "
                          "[--reset-command CMD] [--repack[=N]] [--store URL] [--id-counter FILE|store:NAME [--id-start N] [--id-step K] | --id-list FILE | "
                          "--id-scanner [--id-pattern REGEX]] [--allow-repeat-id] [--patch AT,FORMAT]... "
                          "[--crc ALG,FROM-TO,AT[,le|be]]... [--operator NAME] [--profile FILE] [--start]");
}

namespace {

// --repack takes an optional value, which the parser has no form for: it is taken out here first.
// A size given as a word of its own is refused rather than read as something else.
QString TakeRepack(QStringList &arguments, int &repackData)
{
    // An empty return means success, with the --repack words gone from arguments and the size in
    // repackData. When the option comes more than once, the last one holds: "--repack --repack=8"
    // leaves 8.
    const QString flag = QStringLiteral("--repack");
    // Starts behind the program's name and has no step of its own: a removal brings the next word
    // to i, and only a word that stays moves i on.
    for (qsizetype i = 1; i < arguments.size();) {
        const QString a = arguments[i];
        if (a == QLatin1String("--"))
            break;
        if (a == flag) {
            bool number = false;
            if (i + 1 < arguments.size())
                arguments[i + 1].toInt(&number);
            // "--repack 16" would otherwise take the largest size and leave 16 behind as a stray
            // argument, so the message shows the form that works.
            if (number)
                return QStringLiteral("the size goes with the option: --repack=%1, not --repack %1").arg(arguments[i + 1]);
            repackData = ostra::THexPacker::MaxData;
        } else if (a.startsWith(flag + QLatin1Char('='))) {
            // For "--repack=8" the text behind the "=" is "8". An empty one, as in "--repack=",
            // fails toInt and is refused just as 0 is.
            bool ok = false;
            const int n = a.mid(flag.size() + 1).toInt(&ok);
            if (!ok || n < 1 || n > ostra::THexPacker::MaxData)
                return QStringLiteral("--repack=N wants N, the data bytes a record holds at most, from 1 to %1, not \"%2\"")
                    .arg(ostra::THexPacker::MaxData)
                    .arg(a.mid(flag.size() + 1));
            repackData = n;
        } else {
            ++i;
            continue;
        }
        // Taken out so that the parser doesn't meet it: it knows --repack only as an option
        // without a value and would refuse "--repack=8".
        arguments.removeAt(i);
    }
    return {};
}

} // namespace

// On return at most one of text and error is filled; with both empty the setup is complete and
// checked. Nothing is printed here, so the caller can choose between the console and a message
// box.
CommandLine ReadCommandLine(const QStringList &given)
{
    CommandLine out;
    StationSetup &s = out.setup;
    QStringList arguments = given;
    // The parser takes the first word for the program's name, so an empty list is given one.
    if (arguments.isEmpty())
        arguments << QStringLiteral("ostra-station");
    // Comes before the parser and so before the help: "--repack=0 --help" reports the size and
    // shows no help.
    if (const QString why = TakeRepack(arguments, s.repackData); !why.isEmpty()) {
        out.error = why;
        return out;
    }

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "The production station's window: many ports, one device after another on each, a record of every "
        "unit.\nThe options fill the setup; with --start the station starts at once."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the version."));
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")},
                                  QStringLiteral("A port: COMn, a device path such as %1, or a network port "
                                                 "tcp://HOST:PORT or rfc2217://HOST:PORT. Give it once a port, in the "
                                                 "order of the table.")
                                      .arg(QLatin1String(ostra::PortSystem::ExampleDevicePath)),
                                  QStringLiteral("P"));
    const QCommandLineOption file({QStringLiteral("f"), QStringLiteral("file")},
                                  QStringLiteral("The firmware file (Intel HEX)."), QStringLiteral("F"));
    const QCommandLineOption count(QStringLiteral("count"),
                                   QStringLiteral("One device after another, until N devices are updated on each port."),
                                   QStringLiteral("N"));
    const QCommandLineOption repeat(QStringLiteral("repeat"),
                                    QStringLiteral("One device after another on each port, until stopped."));
    const QCommandLineOption report(QStringLiteral("report"),
                                    QStringLiteral("Append a record of every unit to R, one JSON object a line."),
                                    QStringLiteral("R"));
    const QCommandLineOption resetCommand(QStringLiteral("reset-command"),
                                          QStringLiteral("Reset each device with CMD, run by %1 with OSTRA_PORT "
                                                         "and OSTRA_DEVICE set.")
                                              .arg(QLatin1String(ostra::ShellCommand::Invocation)),
                                          QStringLiteral("CMD"));
    // Never parsed here (see TakeRepack): listed for the help alone.
    const QCommandLineOption repack(QStringLiteral("repack"),
                                    QStringLiteral("Send the data records repacked into records of up to 25 data bytes "
                                                   "(--repack=N: up to N, 1-25)."));
    const QCommandLineOption start(QStringLiteral("start"),
                                   QStringLiteral("Start at once, when the file is clean and a port is given."));
    const QCommandLineOption storeOption(QStringLiteral("store"),
                                   QStringLiteral("Send every unit's record on to the line's store at URL (sqlite:PATH or "
                                                  "postgresql://USER@HOST[:PORT]/DB; the password from PGPASSWORD or the "
                                                  "password file), after the report has it; shows the line's totals."),
                                   QStringLiteral("URL"));
    const QCommandLineOption idCounter(QStringLiteral("id-counter"),
                                       QStringLiteral("Give each unit the next number of the counter in FILE (made at "
                                                      "--id-start when absent); store:NAME: the counter NAME of the "
                                                      "line's store (--store), across every station."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption idStart(QStringLiteral("id-start"),
                                     QStringLiteral("The counter's first number, when its file is made (default 1)."),
                                     QStringLiteral("N"));
    const QCommandLineOption idStep(QStringLiteral("id-step"),
                                    QStringLiteral("The counter's step (default: its file's own, 1 in a new one)."),
                                    QStringLiteral("K"));
    const QCommandLineOption idList(QStringLiteral("id-list"),
                                    QStringLiteral("Give each unit the next ID of FILE, one a line, each once."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption idScanner(QStringLiteral("id-scanner"),
                                       QStringLiteral("Each port's row takes its board's ID from a barcode scanner (the "
                                                      "code and Enter typed into the row) before its unit."));
    const QCommandLineOption idPattern(QStringLiteral("id-pattern"),
                                       QStringLiteral("A scanned ID must match REGEX whole (implies --id-scanner)."),
                                       QStringLiteral("REGEX"));
    const QCommandLineOption allowRepeatId(QStringLiteral("allow-repeat-id"),
                                           QStringLiteral("Give an ID that the report records as updated to a unit again."));
    const QCommandLineOption patch(QStringLiteral("patch"),
                                   QStringLiteral("Write the unit's ID into its image at address AT as FORMAT (le16, "
                                                  "le32, le64, be16, be32, be64, dec:N, hex:N, text:N or mac)."),
                                   QStringLiteral("AT,FORMAT"));
    const QCommandLineOption crc(QStringLiteral("crc"),
                                 QStringLiteral("After the ID, write the checksum (crc32 or crc16) of the image's bytes "
                                                "FROM-TO at AT, little-endian unless be."),
                                 QStringLiteral("ALG,FROM-TO,AT[,le|be]"));
    const QCommandLineOption operatorName(QStringLiteral("operator"),
                                          QStringLiteral("Who flashes, for the records (default: the login name)."),
                                          QStringLiteral("NAME"));
    const QCommandLineOption profileOption(QStringLiteral("profile"),
                                           QStringLiteral("Take the setup (the firmware file and the SHA-256 it must have, "
                                                          "mode, report, reset command, repacking, IDs) from the "
                                                          "production profile FILE; a locked one asks for its password "
                                                          "before the setup changes. Options beside it may not say "
                                                          "otherwise."),
                                           QStringLiteral("FILE"));
    // Only options added here are known to the parser: one declared above but left out of this
    // list would be refused as unknown when typed. The help lists them in this order.
    for (const QCommandLineOption *o : {&help, &version, &port, &file, &count, &repeat, &report, &resetCommand, &repack, &storeOption,
                                        &idCounter, &idStart, &idStep, &idList, &idScanner, &idPattern, &allowRepeatId,
                                        &patch, &crc, &operatorName, &profileOption, &start})
        p.addOption(*o);

    // parse() only reports a problem, where process() would print it and end the program itself.
    if (!p.parse(arguments)) {
        out.error = p.errorText();
        return out;
    }
    // Looked at before any value is checked, so "--count x --help" still shows the help. A line
    // the parser couldn't split, such as one ending in "--file" without its value, has already
    // been refused.
    if (p.isSet(help)) {
        // The parser's own first line knows nothing of the ports' order or of --repack=N.
        out.text = QStringLiteral("Usage: %1\n\n").arg(Synopsis()) + p.helpText().section(QLatin1Char('\n'), 1);
        return out;
    }
    if (p.isSet(version)) {
        out.text = QStringLiteral("ostra-station " OSTRA_VERSION "\n");
        return out;
    }
    // No option is positional, so a file name typed alone is refused with a hint and not silently
    // dropped.
    if (!p.positionalArguments().isEmpty()) {
        out.error = QStringLiteral("unexpected argument \"%1\" (the file goes with --file)").arg(p.positionalArguments().first());
        return out;
    }
    // The ID options, read as ostra-flash reads them; the scanner is the window's own.
    const auto ReadIdentity = [&]() -> QString {
        flash::IdentitySetup &id = s.identity;
        // Counts the sources asked for. --id-scanner and --id-pattern are one source between them,
        // since the pattern implies the scanner: both together give 1, while --id-counter with
        // --id-pattern gives 2 and is refused.
        const int sources = int(p.isSet(idCounter)) + int(p.isSet(idList)) + int(p.isSet(idScanner) || p.isSet(idPattern));
        if (sources > 1)
            return QStringLiteral("--id-counter, --id-list and --id-scanner exclude each other");
        // The store's form has to be tried before the file's: the next branch would take
        // "store:NAME" for the name of a file. The call fills id itself when it returns true,
        // which is why this branch is empty.
        if (p.isSet(idCounter) && flash::ReadStoreCounter(p.value(idCounter), id)) {
            // a counter of the line's store, by its name
        } else if (p.isSet(idCounter)) {
            id.from = flash::IdFrom::Counter;
            id.file = p.value(idCounter);
        } else if (p.isSet(idList)) {
            id.from = flash::IdFrom::List;
            id.file = p.value(idList);
        } else if (p.isSet(idScanner) || p.isSet(idPattern)) {
            id.from = flash::IdFrom::Scanner;
            id.pattern = p.value(idPattern);
        }
        // The parser accepts "--id-list=" with nothing behind it, so the empty name is caught
        // here.
        if ((p.isSet(idCounter) || p.isSet(idList)) && id.file.isEmpty())
            return QStringLiteral("--%1 wants a file").arg(p.isSet(idCounter) ? "id-counter" : "id-list");
        // The start and the step are set only when typed; otherwise the setup keeps its own
        // defaults, and a counter's file can keep its own step.
        if (p.isSet(idStart)) {
            std::uint64_t n = 0;
            if (const QString why = store::CheckIdStart(p.value(idStart), &n); !why.isEmpty())
                return why;
            id.start = n;
        }
        if (p.isSet(idStep)) {
            std::uint64_t n = 0;
            if (const QString why = store::CheckIdStep(p.value(idStep), &n); !why.isEmpty())
                return why;
            id.step = n;
        }
        // Filled whatever the source is, even none, so that CheckIdentity judges the whole
        // combination. It has to stay the last step, after every field is in.
        id.allowRepeat = p.isSet(allowRepeatId);
        id.patches = p.values(patch);
        id.crcs = p.values(crc);
        return flash::CheckIdentity(id);
    };
    QStringList typed;  // as given, beside s.ports
    // The values come in the order typed, which becomes the order of s.ports.
    for (const QString &text : p.values(port)) {
        const flash::NamedPort named = flash::NamePort(text);
        if (!named.problem.isEmpty()) {
            // A password given by mistake in a URL is not written back out.
            const QString shown = named.network && text.contains(QLatin1Char('@')) ? QString() : QStringLiteral(" \"%1\"").arg(text);
            out.error = QStringLiteral("--port%1 is %2").arg(shown, named.network ? QStringLiteral("no network port: ") + named.problem
                                                                                      : named.problem);
            return out;
        }
        // Two runs on one device would fight over it, whatever the names they came by.
        const QString key = flash::DeviceKey(named.port, named.isPath);
        // Compares with every port accepted so far. typed[i] holds the word that s.ports[i] came
        // from, so both lists must grow together, as they do at the loop's end.
        for (qsizetype i = 0; i < s.ports.size(); ++i) {
            const flash::StationPort &earlier = s.ports[i];
            // The same name twice gets the shorter message; the key below then catches two
            // different names that lead to one device, and that message names the device as well.
            if (earlier.port == named.port) {
                out.error = QStringLiteral("--port %1 is given twice").arg(text);
                return out;
            }
            if (flash::DeviceKey(earlier.port, earlier.isPath) == key) {
                out.error = QStringLiteral("--port %1 and --port %2 are the same device (%3)")
                                .arg(typed[i], text, flash::DeviceOfPort(earlier.port, earlier.isPath));
                return out;
            }
        }
        s.ports << flash::StationPort{named.port, named.isPath};
        typed << text;
    }
    // An option not given has an empty value too, so isSet tells "--file=" from no --file at all.
    // The report is read the same way below.
    s.file = p.value(file);
    if (p.isSet(file) && s.file.isEmpty()) {
        out.error = QStringLiteral("--file wants a file");
        return out;
    }
    if (p.isSet(count) && p.isSet(repeat)) {
        out.error = QStringLiteral("--count and --repeat exclude each other");
        return out;
    }
    // Without --count or --repeat the mode is left at the setup's default.
    if (p.isSet(count)) {
        // As many as the window's count takes: a larger number is refused, never cut down to fit.
        bool ok = false;
        // Read as 64 bits and then held against int's range: where int has 32 bits, 3000000000
        // parses well but is refused with the limit named.
        const qlonglong n = p.value(count).toLongLong(&ok);
        if (!ok || n < 1 || n > std::numeric_limits<int>::max()) {
            out.error = QStringLiteral("--count wants a whole number from 1 to %1, not \"%2\"")
                            .arg(std::numeric_limits<int>::max())
                            .arg(p.value(count));
            return out;
        }
        // The range check above makes the cast exact, even where long has only 32 bits.
        s.count = long(n);
        s.mode = Mode::Count;
    } else if (p.isSet(repeat)) {
        s.mode = Mode::Repeat;
    }
    s.report = p.value(report);
    if (p.isSet(report) && s.report.isEmpty()) {
        out.error = QStringLiteral("--report wants a file");
        return out;
    }
    // Trimmed only for the test: a command of blanks is refused, but an accepted one keeps its
    // spaces as typed.
    s.resetCommand = p.value(resetCommand);
    if (p.isSet(resetCommand) && s.resetCommand.trimmed().isEmpty()) {
        out.error = QStringLiteral("--reset-command wants a command");
        return out;
    }
    // The URL is only parsed here, for its form; the parsed result is dropped and the setup keeps
    // the text. No connection is tried, so a store that is down doesn't stop the command line.
    if (p.isSet(storeOption)) {
        s.store = p.value(storeOption).trimmed();
        QString problem;
        if (!store::ParseStoreUrl(s.store, &problem)) {
            out.error = QStringLiteral("--store %1").arg(problem);
            return out;
        }
    }
    // Comes before the profile, so that the typed ID options are judged on their own first and an
    // error in them is told as such.
    if (const QString why = ReadIdentity(); !why.isEmpty()) {
        out.error = why;
        return out;
    }
    // Stored trimmed, unlike the reset command, so blanks around the name don't reach the records.
    // A name of blanks alone is refused.
    if (p.isSet(operatorName)) {
        s.operatorName = p.value(operatorName).trimmed();
        if (s.operatorName.isEmpty()) {
            out.error = QStringLiteral("--operator wants a name");
            return out;
        }
    }
    if (p.isSet(profileOption)) {
        flash::Profile profile;
        // A profile that can't be read ends here with its reason, before anything of it reaches
        // the setup.
        if (const QString why = flash::ReadProfile(p.value(profileOption), profile); !why.isEmpty()) {
            out.error = why;
            return out;
        }
        // What the profile sets, an option beside it may repeat but not change.
        const StationSetup given = s;
        // The copy has to be taken before this call, which writes the profile into s: from here on
        // only given still tells what was typed.
        TakeProfile(profile, s);
        // Makes a typed relative path comparable with the profile's: run in /srv/line, "--file
        // fw.hex" is compared as /srv/line/fw.hex. Links are not resolved, so another path to the
        // same file counts as different.
        const auto absolute = [](const QString &path) { return QFileInfo(path).absoluteFilePath(); };
        // Any one of these options makes the ID setup count as typed, including --patch or --crc
        // without a source.
        const bool idGiven = p.isSet(idCounter) || p.isSet(idList) || p.isSet(idScanner) || p.isSet(idPattern)
            || p.isSet(idStart) || p.isSet(idStep) || p.isSet(allowRepeatId) || p.isSet(patch) || p.isSet(crc);
        // The merged setup with only the identity put back as typed. RunsProfile compares a whole
        // setup, so a mismatch then points to the ID options. The row for --store does the same
        // with the store alone.
        StationSetup mine = s;
        mine.identity = given.identity;
        // One row for each option that may contradict the profile: whether it was typed, whether
        // it agrees, and its name for the message. "--count 50" fails against a profile's count of
        // 20, while for --repeat the count isn't compared. --repack goes by its value, since the
        // parser never saw it. --port, --operator and --start have no row and so are not held
        // against the profile.
        const struct {
            bool given;
            bool same;
            const char *what;
        } checks[] = {
            {p.isSet(file), absolute(given.file) == profile.file, "--file"},
            {p.isSet(count) || p.isSet(repeat),
             ProfileModeOf(given.mode) == profile.mode && (given.mode != Mode::Count || given.count == profile.count),
             "--repeat or --count"},
            {p.isSet(report), absolute(given.report) == profile.report, "--report"},
            {p.isSet(resetCommand), given.resetCommand == profile.resetCommand, "--reset-command"},
            {given.repackData > 0, given.repackData == profile.repackData, "--repack"},
            {idGiven, RunsProfile(mine, profile), "the ID options"},
            {p.isSet(storeOption), [&] { StationSetup other = s; other.store = given.store; return RunsProfile(other, profile); }(),
             "--store"},
        };
        // Every row's comparison has already been worked out, but it matters only where the option
        // was typed. The first contradiction in the table's order is the one told.
        for (const auto &c : checks)
            if (c.given && !c.same) {
                out.error = QStringLiteral("%1 says otherwise than the profile %2 (%3)")
                                .arg(QLatin1String(c.what), profile.name, profile.path);
                return out;
            }
    }
    // Said as ostra-flash says it: the option to give, not the window's words.
    if (s.identity.from == flash::IdFrom::Store && s.store.isEmpty()) {
        // For a store's counter, identity.file holds the counter's name and not a path, so it
        // completes "store:" in the message.
        out.error = QStringLiteral("--id-counter store:%1 takes IDs from the line's store: give it with --store")
                        .arg(s.identity.file);
        return out;
    }
    // Checked on the merged setup, after the profile: a report that the profile names will do, and
    // a store that the profile names needs one just the same.
    if (!s.store.isEmpty() && s.report.isEmpty()) {
        out.error = QStringLiteral("--store sends each unit's record after the report has it on the disk: give "
                                   "--report FILE (the records that wait for the store are kept beside it, in "
                                   "FILE.store-queue)");
        return out;
    }
    // Last, because the file may come from the profile: "--profile FILE --port P --start" passes
    // when that profile names a firmware file. Without --start, a missing file or port is no
    // error, since both can still be filled in at the window.
    s.start = p.isSet(start);
    if (s.start && (s.ports.isEmpty() || s.file.isEmpty())) {
        out.error = QStringLiteral("--start wants a --file and at least one --port");
        return out;
    }
    return out;
}

} // namespace station
