// ostra-stationbench, the benchmark's station section: its command line and which sections run.
// The gang (gangbench.cpp) and the station's window (stationwindowbench.cpp) both run the paced gang
// of gangrun.cpp; the soak (soakbench.cpp) holds every unit to the soak test's check. Prints markdown
// tables; see bench.sh.

#include "stationbench.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

namespace {

// Splits at commas and drops empty parts, so "1,,4" gives 1 and 4. One part that is not a number
// from 1 to 256 voids the whole list, and main takes an empty list as a usage error. Order and
// duplicates are kept.
QList<int> Numbers(const QString &text)
{
    QList<int> out;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int v = part.trimmed().toInt(&ok);
        if (!ok || v < 1 || v > 256)
            return {};
        out << v;
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Measures ostra-flash as a station: many ports in one process (--gang), the same paced gang through the "
        "station's window (--window), and a long run of one device after another against random faults "
        "(--soak). All when none is given."));
    p.addHelpOption();
    QCommandLineOption quick(QStringLiteral("quick"), QStringLiteral("A small run that only checks the bench works."));
    QCommandLineOption bin(QStringLiteral("bin"), QStringLiteral("Folder of the built programs."), QStringLiteral("DIR"));
    QCommandLineOption floorOpt(QStringLiteral("floor"), QStringLiteral("The floor host program: its gang runs beside ours."),
                                QStringLiteral("PATH"));
    QCommandLineOption gang(QStringLiteral("gang"), QStringLiteral("The gang section."));
    QCommandLineOption soak(QStringLiteral("soak"), QStringLiteral("The soak section."));
    QCommandLineOption windowSection(QStringLiteral("window"), QStringLiteral("The station's window section."));
    QCommandLineOption windowPorts(QStringLiteral("window-ports"), QStringLiteral("Devices of the window section."),
                                   QStringLiteral("N"), QStringLiteral("16"));
    QCommandLineOption sizes(QStringLiteral("gang-sizes"), QStringLiteral("Numbers of devices, the smallest the reference."),
                             QStringLiteral("N,N,..."), QStringLiteral("1,4,16,32"));
    QCommandLineOption runs(QStringLiteral("gang-runs"), QStringLiteral("Runs of each size (median kept)."),
                            QStringLiteral("N"), QStringLiteral("3"));
    QCommandLineOption units(QStringLiteral("soak-units"), QStringLiteral("Units of the soak."), QStringLiteral("N"),
                             QStringLiteral("1000"));
    QCommandLineOption seed(QStringLiteral("soak-seed"), QStringLiteral("The device's fault schedule."),
                            QStringLiteral("SEED"), QStringLiteral("1"));
    p.addOptions({quick, bin, floorOpt, gang, soak, windowSection, windowPorts, sizes, runs, units, seed});
    // Ends the program itself on --help or an unknown option, so nothing below runs then.
    p.process(app);

    // Must outlive the sections: they write their files here, and the folder is removed with its
    // contents when main returns.
    QTemporaryDir work;
    // Filled by position, and all three members are strings: a changed order in Setup would still
    // compile and mix up the paths. Without --floor the second stays empty, which means no floor
    // gang.
    const Setup s{p.value(bin), p.value(floorOpt), work.path()};
    if (s.bin.isEmpty()) {
        std::fprintf(stderr, "bench: --bin is required\n");
        return 2;
    }
    const bool isQuick = p.isSet(quick);
    const bool all = !p.isSet(gang) && !p.isSet(soak) && !p.isSet(windowSection);
    // Text that is not a number reads as 0 and is clamped to 1; 1000 becomes 256. Unlike a bad
    // --gang-sizes, neither is refused.
    const int windowN = isQuick ? 2 : std::clamp(p.value(windowPorts).toInt(), 1, 256);
    const QList<int> gangSizes = isQuick ? QList<int>{1, 2} : Numbers(p.value(sizes));
    const int gangRuns = isQuick ? 1 : std::max(1, p.value(runs).toInt());
    // At least two, since SoakSection asks the device for units - 1 further cycles: 2 units give
    // 1.
    const long soakUnits = isQuick ? 20 : std::max(2L, p.value(units).toLong());
    bool seedOk = false;
    const quint64 soakSeed = p.value(seed).toULongLong(&seedOk);
    // A quick run has its sizes fixed, so a bad --gang-sizes passes unnoticed there, but the seed
    // is checked even when the soak is not chosen.
    if (gangSizes.isEmpty() || !seedOk) {
        std::fprintf(stderr, "bench: --gang-sizes wants numbers from 1 to 256, --soak-seed a whole number\n");
        return 2;
    }

    QTextStream out(stdout);
    // Each section is called on the left of && so that it runs even after an earlier one failed;
    // with ok first, a failure would skip the rest.
    bool ok = true;
    // 64 KiB as the rest of the paced rows; the quick run only checks the works.
    if (all || p.isSet(gang))
        ok = GangSection(s, out, gangSizes, gangRuns, isQuick ? 4096 : 64 * 1024) && ok;
    if (all || p.isSet(windowSection)) {
        out << "\n";
        ok = WindowSection(s, out, windowN, gangRuns, isQuick ? 4096 : 64 * 1024) && ok;
    }
    // Every pull the schedule draws (after at most 151 frames) falls inside the file's 162 frames.
    if (all || p.isSet(soak))
        ok = SoakSection(s, out, soakUnits, 2560, soakSeed) && ok;
    // Reached after every chosen section has had its turn. Status 1 means a section failed, 2
    // above means unusable options.
    if (!ok) {
        std::fprintf(stderr, "bench: some runs failed\n");
        return 1;
    }
    return 0;
}
