// ostra-flash as a station: the real program on several pseudo-terminals at once and one device
// after another, judged by its exit status, its texts and rows, its JSON, its record of every unit
// and the images the simulated devices built.

#include "DeviceSim.h"
#include "QuickDevices.h"
#include "HexFixture.h"
#include "PortNames.h"
#include "TestFiles.h"
#include "TestPrograms.h"
#include "TestPty.h"
#include "WaitFor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// OSTRA_BIN_DIR has to be a string literal set by the build, because the preprocessor joins it to
// the program name. initTestCase checks that both programs exist before any test starts one.
const QString Flash = QStringLiteral(OSTRA_BIN_DIR "/ostra-flash");
const QString Devsim = QStringLiteral(OSTRA_BIN_DIR "/ostra-devsim");

// One object a line; a line that is none becomes {"unparsable": line}, which no check accepts.
QList<QJsonObject> JsonLines(const QByteArray &text)
{
    // The text after the last newline is an empty piece and is skipped, so a file of three
    // complete lines gives three objects. A last line cut short without its newline is still
    // parsed, and so shows up as unparsable.
    QList<QJsonObject> out;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        out << (error.error == QJsonParseError::NoError && doc.isObject()
                    ? doc.object()
                    : QJsonObject{{QStringLiteral("unparsable"), QString::fromUtf8(line)}});
    }
    return out;
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, so a missing report shows up in the tests as
    // zero rows and fails their size checks.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// initTestCase writes one fixture that the tests share, and each test adds simulated devices, runs
// ostra-flash against their ports and compares its exit status, output and report with what the
// devices received. Devices and aliases live for one test or one data row, while files in m_dir
// stay until the end, so a test that reuses a file name has to remove or overwrite the old file
// itself.
class TestFlashStation : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // The data that an updated device's image must equal byte for byte, and the record count that
    // the frames figure must equal.
    HexFixture m_fx;
    QString m_file;
    // Owns the simulated devices. Tests keep references and pointers to earlier devices while they
    // add more, so adding one must not move the others.
    QuickDevices m_devices;

    devsim::Device &device(const std::function<void(devsim::Options &)> &set = {}) { return m_devices.add(set); }
    static QString portOf(const devsim::Device &d) { return QuickDevices::portOf(d); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // The settings folder lies in the temporary directory, so the user's own settings and aliases
    // have no part in a test. The extra variables go in last and win over one of the same name.
    std::unique_ptr<QProcess> start(const QStringList &args, const QProcessEnvironment &extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(extra);
        return StartProgram(Flash, args, env);
    }
    // Runs the program to its end. The process object has to outlive FinishProgram, which is why
    // it is held in a local variable here.
    ProgramEnd flash(const QStringList &args, int timeoutMs = 20000)
    {
        auto p = start(args);
        return FinishProgram(*p, timeoutMs);
    }
    // With stderr on a terminal of 40 lines and the given columns: err is what the terminal got.
    ProgramEnd flashOnTerminal(const QStringList &args, unsigned short columns)
    {
        ProgramEnd end;
        TestPty terminal;
        // The fields are rows, columns and two pixel sizes left at zero. Both ends of a
        // pseudo-terminal share one size, so setting it on the master before the start lets the
        // program find it on its stderr.
        const winsize size{40, columns, 0, 0};
        if (::ioctl(terminal.master(), TIOCSWINSZ, &size) != 0)
            return end;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        p.setProcessEnvironment(env);
        p.setStandardErrorFile(terminal.slavePath());
        p.start(Flash, args);
        if (!p.waitForStarted())
            return end;
        // The terminal is read while the program runs, because its buffer is small: once full, it
        // would block the program's next write to stderr and the program would not end.
        while (p.state() != QProcess::NotRunning)
            end.err += terminal.read(0, 20);
        // Takes what was written between the last read in the loop and the exit, which is where
        // the final summary may lie.
        end.err += terminal.read(0, 100);
        // A program ended by a signal gives -1, which matches none of the exit codes the tests
        // expect.
        end.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return end;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The test process needs the same settings folder as the programs, since it makes and
        // clears aliases itself through PointAlias and ClearAliases. The runs through RunMeasured
        // and Child are given no environment of their own and rely on this one too.
        qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toLocal8Bit());
        QVERIFY(QFileInfo::exists(Flash) && QFileInfo::exists(Devsim));
        // 24 * 16 is 384 bytes of data from address 0x08000000: small enough for quick transfers,
        // yet with enough frames for the faults that set in after frame 3 or 5.
        m_fx = MakeHex(0x08000000, 24 * 16);
        m_file = WriteFixture(path(QStringLiteral("fw.hex")), m_fx.text);
    }
    // Qt Test calls this after each test and each data row, also when a check failed and left the
    // test early, so no device or alias reaches the next one.
    void cleanup()
    {
        m_devices.clear();
        ClearAliases();
    }

    void gangOfEight()
    {
        // Three that take the file, and one of each fault; each fails alone and says so itself.
        struct Port {
            QString port;
            int exit;
            QString result;
            // Stays null for the port that does not exist. The checks below follow it only where
            // the expected exit is 0, and such a port is always a simulated device.
            devsim::Device *device = nullptr;
        };
        std::vector<Port> ports;
        // The order of these calls fixes the indexes used at the end of the test: ports[1] is the
        // silent device, ports[3] the refusing one and ports[4] the unplugged one. A port put in
        // between shifts them.
        auto add = [&](int exit, const char *result, const std::function<void(devsim::Options &)> &set = {}) {
            devsim::Device &d = device(set);
            ports.push_back({portOf(d), exit, QLatin1String(result), &d});
        };
        add(0, "updated");
        add(4, "timeout", [](devsim::Options &o) { o.silentAfter = 3; });
        add(0, "updated");
        add(1, "refused", [](devsim::Options &o) { o.nakEvery = 1; });
        // Five frames pass before the link goes, so the message checked below has to name frame 6.
        add(3, "port-error", [](devsim::Options &o) { o.unplugAfter = 5; });
        // The process number makes the name differ from run to run, so that no real port is likely
        // to bear it.
        const QString missing = QStringLiteral("/dev/ostra-no-such-port-%1").arg(QCoreApplication::applicationPid());
        ports.push_back({missing, 3, QStringLiteral("port-error")});
        add(3, "port-error");
        // The test holds this port open itself, from before the program starts until the function
        // returns, so the program finds it in use for the whole run.
        QSerialPort holder(ports.back().port);
        QVERIFY(holder.open(QIODevice::ReadWrite));
        // Copied now, because the next add makes another port the last one.
        const QString held = ports.back().port;
        add(0, "updated");

        const QString report = path(QStringLiteral("gang.jsonl"));
        QStringList args{"--timeout", "1", "--retries", "3", "--report", report, "--progress", "json"};
        // The ports go in the order of the vector, with the expected exits 0, 4, 0, 1, 3, 3, 3, 0.
        // The first that is not 0 is 4, and that becomes the exit status of the whole program.
        for (const Port &p : ports)
            args << "--port" << p.port;
        const ProgramEnd r = flash(args << m_file);
        QVERIFY2(r.code == 4, r.err.constData());  // the silent port is the first that failed

        QMap<QString, QJsonObject> ends;
        // Every event has to name one of the ports given. A line that is no JSON object has no
        // port, reads as an empty name and fails here as well.
        for (const QJsonObject &e : JsonLines(r.out)) {
            const QString port = e["port"].toString();
            QVERIFY2(std::any_of(ports.begin(), ports.end(), [&](const Port &p) { return p.port == port; }),
                     qPrintable(port));
            if (e["event"].toString() == QLatin1String("end"))
                ends[port] = e;
        }
        // Keyed by port, so the order in which the ports finish does not matter. A size of 8 below
        // then means that each port has at least one row.
        QMap<QString, QJsonObject> rows;
        for (const QJsonObject &row : JsonLines(ReadAll(report)))
            rows[row["port"].toString()] = row;
        QCOMPARE(ends.size(), 8);
        QCOMPARE(rows.size(), 8);
        // Split into lines so that the ^ in the pattern below means the start of a line. The port
        // is escaped there because a path may hold characters with a meaning in a pattern.
        const QStringList lines = QString::fromLocal8Bit(r.err).split(u'\n');
        for (const Port &p : ports) {
            QCOMPARE(ends[p.port]["exit"].toInt(), p.exit);
            QCOMPARE(rows[p.port]["exit"].toInt(), p.exit);
            QCOMPARE(rows[p.port]["result"].toString(), p.result);
            // The summary's row for it.
            QVERIFY2(!lines.filter(QRegularExpression(QStringLiteral("^%1 +%2 ")
                                                          .arg(QRegularExpression::escape(p.port), p.result)))
                          .isEmpty(),
                     r.err.constData());
            if (p.exit == 0) {
                // An exit status of 0 is not taken on trust: the image built by the device itself
                // has to equal the fixture's data.
                QCOMPARE(BytesOf(p.device->image()), m_fx.data);
                QCOMPARE(rows[p.port]["frames"].toInt(), m_fx.records);
            }
        }
        // Each port's texts begin with the port.
        QVERIFY2(r.err.contains((held + ": ostra-flash: cannot open " + held).toLocal8Bit())
                     && r.err.contains("in use by another program"),
                 r.err.constData());
        QVERIFY2(r.err.contains((missing + ": ostra-flash: cannot open " + missing
                                 + ": No such file or directory (errno 2)")
                                    .toLocal8Bit()),
                 r.err.constData());
        // The index relies on the order of the add calls above: ports[4] is the device unplugged
        // after five frames.
        QVERIFY2(r.err.contains((ports[4].port + ": ostra-flash: link lost at frame 6").toLocal8Bit()),
                 r.err.constData());
        QVERIFY2(r.err.contains((ports[3].port + ": The device refused frame 1").toLocal8Bit()),
                 r.err.constData());
        QVERIFY2(r.err.contains((ports[1].port + ": No answer from the device for 1 s").toLocal8Bit()),
                 r.err.constData());
    }

    void repeatWithTheStationsOwnReset()
    {
        // The simulated device program, switched on by the reset command for every unit.
        const QString record = path(QStringLiteral("devsim.jsonl"));
        // The row count is compared with 3 further down, so a record left from an earlier run in
        // the same folder must not add to it.
        QFile::remove(record);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        // The device stays off until it gets SIGUSR1, so only the reset command can bring a unit
        // to life. Its alias 5 is what lets the station be given COM5 instead of the path.
        auto devsim = StartProgram(Devsim, {"--no-power-on", "--prompt-ms", "20", "--alias", "5", "--record", record},
                                   env);
        // The first line the simulator prints is the path of its pseudo-terminal. Waiting for it
        // also ensures that the port exists before the station is started.
        QVERIFY(devsim->waitForReadyRead(5000));
        const QString pty = QString::fromLocal8Bit(devsim->readLine().trimmed());
        QVERIFY(pty.startsWith(QLatin1String("/dev/")));

        const QString report = path(QStringLiteral("repeat.jsonl"));
        QFile::remove(report);
        QProcessEnvironment extra;
        // The reset command is run by a shell that inherits the station's environment, so the
        // process number reaches its kill through this variable.
        extra.insert(QStringLiteral("OSTRA_TEST_DEVSIM"), QString::number(devsim->processId()));
        auto p = start({"--port", "COM5", "--count", "3", "--report", report, "--reset-command",
                        "echo \"switching $OSTRA_PORT on\"; kill -USR1 \"$OSTRA_TEST_DEVSIM\"", m_file},
                       extra);
        const ProgramEnd r = FinishProgram(*p);
        ::kill(pid_t(devsim->processId()), SIGTERM);
        // The simulator is told to stop and has to be gone before its record is read, so that no
        // line is still on its way to the file.
        QVERIFY(devsim->waitForFinished(5000));
        QVERIFY2(r.code == 0, r.err.constData());

        const QList<QJsonObject> rows = JsonLines(ReadAll(report));
        const QList<QJsonObject> units = JsonLines(ReadAll(record));
        QCOMPARE(rows.size(), 3);
        QCOMPARE(units.size(), 3);
        // Both files list the units in the order they were flashed, so row i of the station's
        // report is compared with row i of the simulator's record. Units count from 1, hence i +
        // 1.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(rows[i]["unit"].toInt(), i + 1);
            QCOMPARE(rows[i]["port"].toString(), QStringLiteral("COM5"));
            // The report keeps both names: port is the one given on the command line, COM5, and
            // device is the path it led to.
            QCOMPARE(rows[i]["device"].toString(), pty);
            QCOMPARE(rows[i]["result"].toString(), QStringLiteral("updated"));
            QCOMPARE(units[i]["end"].toString(), QStringLiteral("done"));
            // The station's count of frames is held against the simulator's count of accepted
            // ones, two figures kept by two separate programs.
            QCOMPARE(rows[i]["frames"].toInt(), units[i]["accepted"].toInt());
        }
        // Once for each of the three units. The line also shows that OSTRA_PORT held the name as
        // given and that the command's output is prefixed with the port.
        QCOMPARE(r.err.count("COM5: switching COM5 on\n"), qsizetype(3));
        QVERIFY2(r.err.contains("COM5: unit 3 updated: "), r.err.constData());
        QVERIFY2(QString::fromLocal8Bit(r.err).contains(
                     QRegularExpression(QStringLiteral("\nCOM5 +updated +3 updated, 0 failed +[0-9.]+ s "))),
                 r.err.constData());
    }

    void resetCommandEndsThePort_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("says");
        // 127 is the exit status a POSIX shell gives for a command it cannot find, and the message
        // has to tell this case apart from a command that ran and failed.
        QTest::addRow("missing") << QStringLiteral("ostra-no-such-relay --off")
                                 << QStringLiteral("the reset command was not found (the shell's exit status 127)");
        QTest::addRow("failing") << QStringLiteral("exit 5")
                                 << QStringLiteral("the reset command failed with exit status 5: exit 5");
    }
    void resetCommandEndsThePort()
    {
        QFETCH(QString, command);
        QFETCH(QString, says);
        // Opening the port does not start this device, so nothing but the reset command could have
        // switched it on.
        devsim::Device &dev = device([](devsim::Options &o) { o.resetOnOpen = false; });
        const ProgramEnd r = flash({"--repeat", "--reset-command", command, "--port", portOf(dev), m_file});
        QVERIFY2(r.code == 2, r.err.constData());
        QVERIFY2(r.err.contains(says.toLocal8Bit()), r.err.constData());
        // The reset command comes before the transfer, so its failure has to end the port with not
        // one byte sent, even under --repeat.
        QVERIFY(dev.hostBytes().empty());
    }

    void resetCommandThatPrintsWithoutEndCostsNoMemory()
    {
        // Two ports, each with a command that prints 40 MB in 2,000,000 lines.
        QStringList args;
        std::vector<devsim::Device *> devices;
        for (int i = 0; i < 2; ++i) {
            devices.push_back(&device());
            args << "--port" << portOf(*devices.back());
        }
        // Each opening switches the devices on anew.
        const auto run = [&](const QString &command) {
            // The options are copied for each run. Appending to args itself would hand the second
            // run the first run's reset command and file as well.
            ChildRun r = RunMeasured(Flash, QStringList(args) << "--reset-command" << command << m_file, 60000);
            for (devsim::Device *d : devices)
                if (r.code == 0 && BytesOf(d->image()) != m_fx.data)
                    r.code = -2;
            return r;
        };
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer keeps freed memory aside (256 MB by default), which would be counted as
        // growth: a small quarantine measures what the program holds.
        const QByteArray sanitizer = qgetenv("ASAN_OPTIONS");
        // The program reads this variable as it starts, so it has to be set before both runs.
        // Appending keeps options that the caller had already set.
        qputenv("ASAN_OPTIONS", sanitizer + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
        // Puts the caller's options back on every way out, since a failed check returns from the
        // middle of the function.
        const auto restore = qScopeGuard([&] { qputenv("ASAN_OPTIONS", sanitizer); });
#endif
        // What the same station costs with a command that says one line.
        const ChildRun quiet = run(QStringLiteral("echo on"));
        QVERIFY2(quiet.code == 0, quiet.err.constData());
        // The text and its newline make 20 bytes, so 40,000,000 bytes are exactly 2,000,000 lines,
        // none of them cut.
        const ChildRun flood = run(QStringLiteral("yes 0123456789abcdefghi | head -c 40000000"));
        QVERIFY2(flood.code == 0, flood.err.right(2000).constData());
        const long growth = flood.maxRssKiB - quiet.maxRssKiB;
        qInfo("peak memory %ld KiB, %+ld KiB against a command that says one line", flood.maxRssKiB, growth);
        // Queued line by line, the output cost hundreds of MiB.
        QVERIFY2(growth < 16 * 1024, qPrintable(QString::number(growth)));
#ifndef __SANITIZE_ADDRESS__
        // An absolute limit makes sense only without the sanitizer, whose own bookkeeping adds to
        // the peak.
        QVERIFY2(flood.maxRssKiB < 64 * 1024, qPrintable(QString::number(flood.maxRssKiB)));
#endif
        for (devsim::Device *d : devices) {
            const QByteArray port = portOf(*d).toLocal8Bit();
            // For each port the first 200 lines are shown and the rest are only counted: 2,000,000
            // - 200 = 1,999,800. A change to that limit or to the size of the flood changes both
            // figures.
            QCOMPARE(flood.err.count(port + ": 0123456789abcdefghi\n"), qsizetype(200));
            QCOMPARE(flood.err.count(port + ": ... 1,999,800 more lines from the reset command\n"), qsizetype(1));
        }
    }

    void stalledJsonReaderHoldsUpNothing_data()
    {
        QTest::addColumn<int>("ports");
        QTest::addRow("one port") << 1;  // its run shares the loop that tells the events
        QTest::addRow("two ports") << 2;
    }
    void stalledJsonReaderHoldsUpNothing()
    {
        QFETCH(int, ports);
        // A file long enough for its progress to fill a pipe many times over.
        const HexFixture big = MakeHex(0x08000000, 256 * 1024);
        const QString file = WriteFixture(path(QStringLiteral("big.hex")), big.text);
        // Adds new devices, records them in the list given and returns the arguments that name
        // their ports. It is called once for each of the two runs.
        const auto station = [&](std::vector<devsim::Device *> &devices) {
            QStringList args{"--progress", "json"};
            for (int i = 0; i < ports; ++i) {
                devices.push_back(&device());
                args << "--port" << portOf(*devices.back());
            }
            return args << file;
        };
        std::vector<devsim::Device *> devices;
        // The baseline for time and memory: the same transfer with a reader that keeps up.
        const ChildRun read = RunMeasured(Flash, station(devices), 60000);
        QVERIFY2(read.code == 0, read.err.constData());
        // Devices of their own, whose end is this run's.
        devices.clear();
        const QStringList args = station(devices);

        int pipe[2];
        // Without O_CLOEXEC the program would inherit both raw ends of the pipe besides its
        // stdout, and would itself hold open the end that nobody reads.
        QVERIFY(::pipe2(pipe, O_CLOEXEC) == 0);
        // The program's stderr goes to a file because a second pipe without a reader could fill up
        // and hold the program as well.
        QTemporaryFile err;
        QVERIFY(err.open());
        Child child;
        // Once the child has its copy, the parent closes its own write end. Otherwise the reader
        // below would wait for ever, as a pipe gives end of file only when all its write ends are
        // closed.
        const bool started = child.start(QStringList{Flash} + args, pipe[1], err.handle());
        ::close(pipe[1]);
        QVERIFY(started);
        // Nobody reads for 3 s, and on until the devices are updated: they are, all the same (a
        // single port's run was held up once the pipe was full, for as long as it stayed so).
        constexpr qint64 StallMs = 3000, GiveUpMs = 30000;
        QElapsedTimer stalled;
        stalled.start();
        // All devices share one limit of 30 s: if the first is done after 4,000 ms, the second has
        // 26,000 ms left. The lower bound of 1 keeps the wait positive when the time is used up.
        for (devsim::Device *d : devices)
            QVERIFY2(d->waitDone(std::chrono::milliseconds(std::max<qint64>(1, GiveUpMs - stalled.elapsed()))),
                     qPrintable(QStringLiteral("not done after %1 ms of a stall; %2 ms with a reader")
                                    .arg(stalled.elapsed())
                                    .arg(read.ms)));
        const qint64 updatedAfter = stalled.elapsed();
        // Fills the stall up to 3 s: an update done after 1,200 ms leaves 1,800 ms to sleep. The
        // lower bound of 0 matters because a negative number turned into unsigned would be a sleep
        // of weeks.
        QThread::msleep(unsigned(std::max<qint64>(0, StallMs - updatedAfter)));
        QByteArray out;
        // The pipe is emptied in a thread of its own while this one waits for the exit, since the
        // program may still have more to write than the pipe holds. The loop ends at end of file,
        // and out may be read here only after the join.
        std::thread reader([&] {
            char chunk[65536];
            for (ssize_t n; (n = ::read(pipe[0], chunk, sizeof chunk)) > 0;)
                out.append(chunk, n);
        });
        const ChildEnd end = child.wait(30000);
        reader.join();
        ::close(pipe[0]);
        err.seek(0);  // the child moved the shared offset
        QVERIFY2(end.code == 0, err.readAll().constData());
        // Both peaks come from the same file and number of ports, so the difference is what the
        // unread events cost.
        const long growth = end.maxRssKiB - read.maxRssKiB;
        qInfo("updated %lld ms into the stall (%lld ms with a reader); peak memory %+ld KiB against a reader that "
              "keeps up",
              updatedAfter, read.ms, growth);
        // Each event queued cost some 300 bytes: 10 MiB for this file's.
        QVERIFY2(growth < 6 * 1024, qPrintable(QString::number(growth)));

        // Every line whole; each port's states and end all there, its figures never going back.
        QMap<QString, QStringList> states;
        QMap<QString, QJsonObject> ends;
        QMap<QString, qint64> bytes;
        for (const QJsonObject &e : JsonLines(out)) {
            QVERIFY2(!e.contains("unparsable"), qPrintable(e["unparsable"].toString()));
            const QString port = e["port"].toString();
            const QString event = e["event"].toString();
            // A port not seen yet counts as 0 bytes. Events may be missing after a stall, but
            // those that arrive must stay in order for each port.
            QVERIFY2(e["bytes"].toInteger() >= bytes.value(port), qPrintable(port));
            bytes[port] = e["bytes"].toInteger();
            if (event == QLatin1String("state"))
                states[port] << e["state"].toString();
            if (event == QLatin1String("end"))
                ends[port] = e;
        }
        QCOMPARE(ends.size(), ports);
        for (devsim::Device *d : devices) {
            const QString port = portOf(*d);
            // The whole list is compared, so a state that is lost, repeated or out of order fails.
            // Progress may be thinned out for a slow reader, states may not.
            QCOMPARE(states[port], (QStringList{"waiting", "transferring", "done"}));
            QCOMPARE(ends[port]["result"].toString(), QStringLiteral("updated"));
            QCOMPARE(ends[port]["frame"].toInteger(), qint64(big.records));
            QCOMPARE(BytesOf(d->image()), big.data);
        }
    }

    void reportOnAFullDisk()
    {
        // The size limit of a full disk: the line that does not fit is taken back whole, and the
        // station stops before the next unit.
        const QString report = path(QStringLiteral("full.jsonl"));
        const QByteArray earlier = "{\"earlier\":\"unit\"}\n";
        devsim::Device &first = device();
        const QString scratch = path(QStringLiteral("scratch.jsonl"));
        QFile::remove(scratch);
        // A run of one unit into a scratch file shows how long a report line is here; the limit
        // below is built from that length.
        QCOMPARE(flash({"--report", scratch, "--port", portOf(first), m_file}).code, 0);
        const qsizetype lineSize = ReadAll(scratch).size();
        // Lines differ a little in length from unit to unit. With more than 300 bytes, the spare
        // half line of over 150 absorbs such differences.
        QVERIFY(lineSize > 300);

        WriteFixture(report, earlier);
        devsim::Device &dev = device([](devsim::Options &o) { o.cycles = 5; });
        // Room for the earlier text and one and a half lines. With lines of 400 bytes the limit is
        // 19 + 400 + 200 = 619: the first row ends at 419 and fits, the second would end at 819
        // and does not.
        const rlim_t limit = rlim_t(earlier.size() + lineSize + lineSize / 2);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        p.setProcessEnvironment(env);
        // Runs in the child between fork and exec, so the limit binds the station and not the
        // test. A write past it also raises SIGXFSZ, which ends a process by default, so the
        // message checked below can appear only if the station does not die of that signal.
        p.setChildProcessModifier([limit] {
            const rlimit rl{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &rl);
        });
        // The device offers five cycles, more than the station should use, so it is the failed
        // report that ends --repeat and not a lack of units.
        p.start(Flash, {"--repeat", "--report", report, "--port", portOf(dev), m_file});
        QVERIFY(p.waitForStarted());
        const ProgramEnd r = FinishProgram(p);
        QVERIFY2(r.code == 2, r.err.constData());
        QVERIFY2(r.err.contains(("cannot write the report " + report
                                 + ": File too large (errno 27); the station stops before the next unit")
                                    .toLocal8Bit()),
                 r.err.constData());
        // The record that was not written is kept on stderr.
        QVERIFY2(r.err.contains("\n{\"unit\":2,"), r.err.constData());
        // The earlier line must still be there and the last byte must be a newline, which shows
        // that no part of the second row was left behind.
        const QByteArray text = ReadAll(report);
        QVERIFY(text.startsWith(earlier) && text.endsWith('\n'));
        const QList<QJsonObject> rows = JsonLines(text.mid(earlier.size()));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]["unit"].toInt(), 1);
        // The second unit was flashed, the third never answered.
        QVERIFY(WaitUntil([&] { return dev.summary().cycle >= 3; }, 3000));
        // Leaves time for a wrong third flash to show itself before the counts are compared.
        QTest::qWait(100);
        QCOMPARE(dev.summary().cycle, 3L);
        // The third unit did come up, but no prompt was counted for it, so the station had already
        // stopped.
        QCOMPARE(dev.summary().prompts, 0L);
    }

    void reportThatCannotBeOpened()
    {
        devsim::Device &dev = device();
        const QString report = path(QStringLiteral("no-such-folder/units.jsonl"));
        const ProgramEnd r = flash({"--report", report, "--port", portOf(dev), m_file});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(("ostra-flash: cannot open the report " + report
                                 + ": No such file or directory (errno 2)")
                                    .toLocal8Bit()),
                 r.err.constData());
        // A port opened too late would switch the device on after the exit was seen. The short
        // wait lets that show in the cycle count.
        QTest::qWait(100);
        QCOMPARE(dev.summary().cycle, 0L);  // the port was never opened
    }

    void outputThatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("kind");
        // Two options and three kinds of target make six rows, and the test reads the kind back
        // from these words.
        for (const char *option : {"--report", "--log"})
            for (const char *kind : {"FIFO without a reader", "FIFO with a reader", "/dev/null"})
                QTest::addRow("%s to a %s", option, kind) << QString::fromLatin1(option) << QString::fromLatin1(kind);
    }
    void outputThatIsNoRegularFile()
    {
        // Refused at once, before any port opens: a FIFO nobody reads would hold the open for ever,
        // and what a reader or a device took would be no record.
        QFETCH(QString, option);
        QFETCH(QString, kind);
        QString target = QStringLiteral("/dev/null");
        int reader = -1;
        if (kind.startsWith(QLatin1String("FIFO"))) {
            target = path(QStringLiteral("output.fifo"));
            // The rows share one name, and mkfifo fails if it already exists.
            QFile::remove(target);
            QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
            if (kind.endsWith(QLatin1String("with a reader"))) {
                // Without O_NONBLOCK, opening the read end would itself wait for a writer, and the
                // test would hang before the program starts.
                reader = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                QVERIFY(reader >= 0);
            }
        }
        devsim::Device &dev = device();
        const ProgramEnd r = flash({option, target, "--port", portOf(dev), m_file});
        QByteArray taken(16, 0);
        // The read does not block: it gives 0 if nobody has the FIFO open for writing and -1 if a
        // writer has it open but sent nothing. Both pass the check below, while a single byte
        // fails it. The descriptor is closed before the checks, which may return early.
        const ssize_t got = reader >= 0 ? ::read(reader, taken.data(), size_t(taken.size())) : 0;
        if (reader >= 0)
            ::close(reader);
        QVERIFY2(!r.timedOut, "it waited on the output");
        QVERIFY2(r.code == 2, r.err.constData());
        const QByteArray says = (option == QLatin1String("--report") ? "ostra-flash: cannot open the report "
                                                                      : "ostra-flash: cannot write the log ")
            + QFile::encodeName(target) + ": not a regular file";
        QVERIFY2(r.err.contains(says), r.err.constData());
        QVERIFY(got <= 0);
        QTest::qWait(100);
        QCOMPARE(dev.summary().cycle, 0L);  // the port was never opened
    }

    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        // A bare name that does not lead to the fixture in the temporary folder, so the rows
        // expect the options to be refused before the file is looked at.
        const QString f = QStringLiteral("fw.hex");
        QTest::addRow("count 0") << QStringList{"--port", "COM1", "--count", "0", f} << "--count wants";
        QTest::addRow("count not a number") << QStringList{"--port", "COM1", "--count", "all", f} << "--count wants";
        QTest::addRow("a port twice") << QStringList{"--port", "COM1", "--port", "COM2", "--port", "COM1", f}
                                      << "--port COM1 is given twice";
        // The bad port comes second, so a good first one must not be enough to start the station.
        QTest::addRow("a bad port among good ones") << QStringList{"--port", "COM1", "--port", "ttyUSB0", f}
                                                    << "--port wants COMn";
        QTest::addRow("log with two ports") << QStringList{"--port", "COM1", "--port", "COM2", "--log", "x", f}
                                            << "--log traces one port";
        // A command of nothing but blanks counts as empty.
        QTest::addRow("empty reset command") << QStringList{"--port", "COM1", "--reset-command", " ", f}
                                             << "--reset-command wants a command";
    }
    // Ports are one device when they lead to one: two runs would fight over it. Refused before any
    // port opens, naming both as given and what they lead to. PTY stands for a pseudo-terminal's
    // path, COM31 is a link to it and COM32 a link to a network port.
    void oneDeviceIsOnePort_data()
    {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QString>("says");
        QTest::addRow("a link and the device it names")
            << QStringList{"COM31", "PTY"} << "--port COM31 and --port PTY are the same device (PTY)";
        QTest::addRow("the device by another path")
            << QStringList{"PTY", "COM5", "/dev/pts/../pts/PTYNUMBER"}
            << "--port PTY and --port /dev/pts/../pts/PTYNUMBER are the same device (PTY)";
        // The two spellings differ in scheme, capitals, the dot after the host and the final
        // slash, and still have to count as one device. The message names it by the first spelling
        // given.
        QTest::addRow("a network port by another spelling")
            << QStringList{"tcp://Bench-Pi:4001", "rfc2217://bench-pi.:4001/"}
            << "--port tcp://Bench-Pi:4001 and --port rfc2217://bench-pi.:4001/ are the same device (tcp://Bench-Pi:4001)";
        QTest::addRow("a link to a network port and its URL")
            << QStringList{"COM32", "tcp://bench-pi:4001"}
            << "--port COM32 and --port tcp://bench-pi:4001 are the same device (tcp://bench-pi:4001)";
    }
    void oneDeviceIsOnePort()
    {
        QFETCH(QStringList, ports);
        QFETCH(QString, says);
        TestPty pty;
        // The last part of the path, such as 7 in /dev/pts/7, from which the row with the detour
        // builds its second path.
        const QString number = pty.slavePath().section(QLatin1Char('/'), -1);
        QVERIFY(PointAlias(31, pty.slavePath()));
        // No such host is needed, since the ports have to be refused before any of them is opened.
        QVERIFY(PointAlias(32, QStringLiteral("tcp://bench-pi:4001")));
        QStringList args;
        // PTYNUMBER is replaced first because it begins with PTY: the other way round,
        // /dev/pts/../pts/PTYNUMBER would end in /dev/pts/7NUMBER. The same order holds for the
        // expected text.
        for (QString p : ports)
            args << QStringLiteral("--port") << p.replace(QLatin1String("PTYNUMBER"), number).replace(QLatin1String("PTY"), pty.slavePath());
        const ProgramEnd r = flash(args << m_file);
        QCOMPARE(r.code, 2);
        const QString expected = QString(says).replace(QLatin1String("PTYNUMBER"), number).replace(QLatin1String("PTY"), pty.slavePath());
        QVERIFY2(r.err.contains(expected.toLocal8Bit()), r.err.constData());
    }

    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        const ProgramEnd r = flash(args);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(says.toLocal8Bit()), r.err.constData());
        // Complaints about the options go to stderr alone, so a program that reads stdout gets
        // nothing it would have to parse.
        QVERIFY(r.out.isEmpty());
    }

    void helpNamesTheStationOptions()
    {
        const ProgramEnd r = flash({"--help"});
        QCOMPARE(r.code, 0);
        for (const char *option : {"--repeat", "--count", "--report", "--reset-command", "OSTRA_PORT", "OSTRA_DEVICE"})
            QVERIFY2(r.out.contains(option), option);
        QVERIFY(r.out.contains("first port"));
    }

    // A port's name may hold anything a file name can: on the terminal it is shown escaped, whole and
    // on one line, never as the cursor moves, screen clearing or line breaks it holds.
    void controlCharactersInNamesAreEscaped_data()
    {
        QTest::addColumn<QStringList>("args");  // %nasty: a link to a device; %missing: the like, gone
        QTest::addColumn<bool>("terminal");     // stderr on a terminal
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("shown");     // the name as it is to appear
        const QString nasty = QStringLiteral("%nasty");
        QTest::addRow("one port") << QStringList{"--port", nasty} << false << 0 << nasty;
        QTest::addRow("one port on a terminal") << QStringList{"--port", nasty} << true << 0 << nasty;
        QTest::addRow("two ports") << QStringList{"--port", nasty, "--port", "%other"} << false << 0 << nasty;
        QTest::addRow("two ports on a terminal") << QStringList{"--port", nasty, "--port", "%other"} << true << 0 << nasty;
        QTest::addRow("a port that does not open") << QStringList{"--port", "%missing"} << false << 3 << "%missing";
        QTest::addRow("a port that does not open, in a row on a terminal")
            << QStringList{"--port", "%missing", "--port", "%other"} << true << 3 << "%missing";
        QTest::addRow("the ports listed") << QStringList{"--list-ports"} << false << 0 << nasty;
        // This name holds the control characters itself and stands for no link or device. It is no
        // valid port, so the refusal has to quote it escaped.
        QTest::addRow("a name refused") << QStringList{"--port", "COM1\r\n\033[2J\a"} << false << 2
                                        << "COM1\\u000d\\u000a\\u001b[2J\\u0007";
    }
    void controlCharactersInNamesAreEscaped()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, terminal);
        QFETCH(int, code);
        QFETCH(QString, shown);
        // Holds a carriage return, a line feed, the sequence that clears the screen, a bell and a
        // delete character. An octal escape ends after three digits, so the x after \177 is a
        // letter of its own.
        const QString name = QStringLiteral("dev\r\n\033[2J\a\177x");
        const QString escaped = QStringLiteral("dev\\u000d\\u000a\\u001b[2J\\u0007\\u007fx");
        const QString nasty = path(name);
        // The rows use the same link name, and making a link fails where one already exists.
        QFile::remove(nasty);
        QVERIFY(QFile::link(portOf(device()), nasty));
        // Listed through an alias; elsewhere one would make the window's texts name the port "COM46".
        if (args.contains(QLatin1String("--list-ports")))
            QVERIFY(PointAlias(46, nasty));
        // Nothing is created under this name, so opening it fails while its control characters
        // still have to be escaped in the message.
        const QString missing = path(QStringLiteral("gone-") + name);
        const QString other = args.contains(QLatin1String("%other")) ? portOf(device()) : QString();
        for (QString &a : args)
            a.replace(QLatin1String("%nasty"), nasty).replace(QLatin1String("%missing"), missing).replace(QLatin1String("%other"), other);
        // The expected text is the real folder followed by the escaped name, as only the name
        // holds characters to escape.
        shown.replace(QLatin1String("%nasty"), path(escaped)).replace(QLatin1String("%missing"), path("gone-" + escaped));
        if (!args.contains(QLatin1String("--list-ports")))
            args << m_file;

        QByteArray shownBytes;
        int exitCode = -1;
        if (terminal) {
            // 200 columns leave room for the long path with its escapes, which has to appear
            // whole.
            const ProgramEnd r = flashOnTerminal(args, 200);
            exitCode = r.code;
            shownBytes = r.err;
        } else {
            const ProgramEnd r = flash(args);
            exitCode = r.code;
            // The list of ports is the program's result and goes to stdout, while the texts about
            // a run go to stderr.
            shownBytes = args.contains(QLatin1String("--list-ports")) ? r.out : r.err;
        }
        QCOMPARE(exitCode, code);
        // Has to come before the clean-up below, whose pattern would also remove a screen clearing
        // that came from the name.
        QVERIFY2(!shownBytes.contains("\033[2J") && !shownBytes.contains('\a'), shownBytes.constData());
        // Apart from the tool's own cursor moves on a terminal, nothing but line breaks.
        QString text = QString::fromLocal8Bit(shownBytes);
        // Only cursor up, clear screen, clear line and carriage returns are taken out. Any other
        // control character stays in the text and fails the loop that follows.
        if (terminal)
            text.remove(QRegularExpression(QStringLiteral("\033\\[[0-9]*[AJK]"))).remove(u'\r');
        for (QChar c : text)
            QVERIFY2(c == u'\n' || (c.unicode() >= 0x20 && c.unicode() != 0x7F), qPrintable(text));
        QVERIFY2(text.contains(shown), qPrintable(text));
        // Every line that names it does so whole.
        for (const QString &line : text.split(u'\n'))
            if (line.contains(QLatin1String("dev\\u000d")))
                QVERIFY2(line.contains(QLatin1String("\\u000d\\u000a\\u001b[2J\\u0007")), qPrintable(line));
    }

    void liveRowsOnATerminal()
    {
        // stderr on a terminal of 100 columns: one row a port, redrawn in place, none wrapped.
        std::vector<QString> ports;
        for (int i = 0; i < 3; ++i)
            ports.push_back(portOf(device([](devsim::Options &o) { o.baud = 115200; })));
        const ProgramEnd r = flashOnTerminal({"--port", ports[0], "--port", ports[1], "--port", ports[2], m_file}, 100);
        const QByteArray &shown = r.err;
        QCOMPARE(r.code, 0);
        // Moves the cursor up three lines, one for each port. It is there only if the block of
        // rows was drawn again in place at least once.
        QVERIFY2(shown.contains("\033[3A"), shown.constData());
        QString text = QString::fromLocal8Bit(shown);
        text.remove(QRegularExpression(QStringLiteral("\033\\[[0-9]*[A-Z]")));
        QStringList lines;
        // Keeps what follows the last carriage return, as a terminal shows it once a line has been
        // overwritten: "old\rnew" counts as "new".
        for (const QString &line : text.split(u'\n'))
            lines << line.section(u'\r', -1);
        // A row has to stay under the 100 columns. One that wrapped would take two lines on the
        // terminal, and moving up three would no longer reach the first row.
        for (const QString &line : lines)
            QVERIFY2(line.size() < 100, qPrintable(line));
        // The rows as they ended, then the table.
        const int table = int(lines.indexOf(QRegularExpression(QStringLiteral("PORT +RESULT +TIME .*"))));
        QVERIFY2(table >= 3, qPrintable(lines.join(u'\n')));
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(lines[table - 3 + i].startsWith(ports[std::size_t(i)])
                         && lines[table - 3 + i].contains(QStringLiteral(" updated ")),
                     qPrintable(lines[table - 3 + i]));
            QVERIFY(lines[table + 1 + i].startsWith(ports[std::size_t(i)]));
        }
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The class is declared in this
// source file, so the moc output for its Q_OBJECT has to be included below it.
QTEST_GUILESS_MAIN(TestFlashStation)
#include "test_flash_station.moc"
