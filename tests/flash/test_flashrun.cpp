// The engine's run inside this test's event loop, against the simulated device on pseudo-terminals:
// the limits, the port that goes and comes back, an interrupt, and two runs on two ports at once.

#include "DeviceSim.h"
#include "FlashRun.h"
#include "HexFixture.h"
#include "PortNames.h"
#include "Trace.h"
#include "TestFiles.h"
#include "WaitFor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>

using namespace flash;
using namespace std::chrono_literals;

using DeviceSetup = std::function<void(devsim::Options &)>;
using SettingsSetup = std::function<void(FlashSettings &)>;
// Registering the two callables as meta-types lets QTest::addColumn and QFETCH carry them in a
// data row.
Q_DECLARE_METATYPE(DeviceSetup)
Q_DECLARE_METATYPE(SettingsSetup)

namespace {

// What a listener is told, in order.
struct Heard : FlashListener {
    QStringList said;       // "info: ...", "notice: ...", "error: ...", the run's own remarks "error: own: ..."
    QStringList events;     // state names, "progress", "resend", "port-gone", "port-back", "end"
    QList<FlashFigures> progressed;
    std::optional<FlashOutcome> outcome;
    QElapsedTimer clock;
    // Milliseconds on this listener's own clock; -1 means the event has not happened yet.
    qint64 firstProgressMs = -1, endMs = -1;
    // Called from inside progress(), so a test can act on the run, for example interrupt it, in
    // the middle of the run's own callback. Left empty, it is skipped.
    std::function<void(const FlashFigures &)> onProgress;

    // The clock starts with the object, so assigning a fresh Heard over an old one also restarts
    // the timing.
    Heard() { clock.start(); }
    void stateChanged(const FlashFigures &f) override { events << QString::fromLatin1(ostra::StateName(f.state)); }
    void message(Severity s, const QString &text, bool own) override
    {
        // Indexed by the numeric value of Severity, so the order here must follow that enum.
        static const char *const Names[] = {"info", "notice", "error"};
        // With the third severity and own set, the text "x" is stored as "error: own: x"; without
        // own it is "error: x". The tests compare whole lines, so both prefixes are part of what
        // they expect.
        said << QLatin1String(Names[int(s)]) + QLatin1String(own ? ": own: " : ": ") + text;
    }
    void progress(const QString &text, const FlashFigures &f) override
    {
        // A mismatch fails the running test but returns only from this callback, before the report
        // is recorded.
        QCOMPARE(text, ostra::Texts::Loaded(f.bytes, f.percent));
        events << QStringLiteral("progress");
        progressed << f;
        // Only the first report sets the time; later ones find it no longer negative.
        if (firstProgressMs < 0)
            firstProgressMs = clock.elapsed();
        // The hook comes last, so the report is already in events and progressed if the hook stops
        // the run.
        if (onProgress)
            onProgress(f);
    }
    void resent(const FlashFigures &) override { events << QStringLiteral("resend"); }
    void portGone(const QString &, const FlashFigures &) override { events << QStringLiteral("port-gone"); }
    void portBack(const QString &, const FlashFigures &) override { events << QStringLiteral("port-back"); }
    void ended(const FlashOutcome &o) override
    {
        events << QStringLiteral("end");
        // Setting the outcome is what makes Rig::ended() true, and so what the waiting tests are
        // released by.
        outcome = o;
        endMs = clock.elapsed();
    }
    // Counts lines equal to the whole text, prefix included; the tests use said.filter() where a
    // part of the line is enough.
    int count(const QString &line) const { return int(said.count(line)); }
    QString all() const { return said.join(QLatin1Char('\n')); }
};

// The bytes a log says were sent.
QByteArray SentInLog(const QString &path)
{
    // Rebuilds the byte stream from the hex column of the log. A line such as "0.012 > 3A 31 30
    // |:10|" adds the three bytes ":10"; lines whose second field is not ">" add nothing.
    QFile f(path);
    // A log that cannot be read gives an empty array, which then fails the caller's comparison
    // with what the device received.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray sent;
    for (const QByteArray &line : f.readAll().split('\n')) {
        // Runs of blanks are collapsed first, so that the direction mark is at index 1 however the
        // columns are padded.
        const QList<QByteArray> parts = line.simplified().split(' ');
        // The size is tested before parts[1] is read, which also covers the empty piece after the
        // last newline.
        if (parts.size() < 3 || parts[1] != ">")
            continue;
        // The hex column ends at the first field starting with '|'. Without that stop, the text
        // beyond it would be decoded as hex too.
        for (int i = 2; i < parts.size() && !parts[i].startsWith('|'); ++i)
            sent += QByteArray::fromHex(parts[i]);
    }
    return sent;
}

} // namespace

// Tests with a device build a Rig, start its run and let the event loop turn until the listener
// has heard the end. They then compare three views of the same run: what the listener was told,
// the outcome, and what the device received.
class TestFlashRun : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    HexFixture m_fx;  // 20 records: an address record, 18 data records, the end
    QString m_file;

    // A run, its listener and the device it talks to.
    struct Rig {
        // Members are destroyed in reverse order: the run goes first, then the listener it reports
        // to, then the device behind its port. Reordering them would let a run outlive what it
        // points to.
        std::unique_ptr<devsim::Device> device;
        Heard heard;
        std::unique_ptr<FlashRun> run;
        QString port() const { return QString::fromStdString(device->slavePath()); }
        bool ended() const { return heard.outcome.has_value(); }
    };

    // Builds the device, then the settings, then the run, and leaves the start to the caller, so
    // that hooks, signals and logs can be attached first. Both callbacks are applied after the
    // defaults and so override them. A non-zero alias makes the run use a COM name instead of the
    // pseudo-terminal's path.
    std::unique_ptr<Rig> rig(const DeviceSetup &setDevice = {}, const SettingsSetup &setRun = {}, int alias = 0)
    {
        auto r = std::make_unique<Rig>();
        devsim::Options o;
        o.promptInterval = 20ms;
        if (alias) {
            o.aliasDir = ostra::PortsFolder().toStdString();
            o.aliasNumber = alias;
        }
        // The callback must have its say before the device is built from these options.
        if (setDevice)
            setDevice(o);
        r->device = std::make_unique<devsim::Device>(o);
        // The device is started before its port path is asked for below.
        r->device->start();
        FlashSettings s;
        s.file = m_file;
        // Alias 5 gives "COM5", which is a name and not a path, so portIsPath is false; alias 0
        // gives the pseudo-terminal's own path.
        s.port = alias ? QStringLiteral("COM%1").arg(alias) : r->port();
        s.portIsPath = !alias;
        s.resetTimeout = 5s;
        s.frameTimeout = 2s;
        // Checked before the callback runs, so a callback can alter the result, as the
        // changed-file row does. One that replaces s.file must replace the check as well.
        s.check = ostra::CheckHexFile(s.file);
        if (setRun)
            setRun(s);
        r->run = std::make_unique<FlashRun>(std::move(s));
        // The run gets the listener's address. The Rig lives on the heap, so returning the pointer
        // does not move the listener.
        r->run->setListener(&r->heard);
        return r;
    }

private Q_SLOTS:
    // A run takes no step its phases do not allow: one would warn, and fail the test.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("which its phases do not allow"))); }
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Set before any test asks for the configuration folder, so that lookups through this
        // variable land in the temporary folder and not in the user's own.
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
        // 18 * 16 is 288 bytes, which at 16 bytes a record makes the 18 data records; the address
        // record and the end bring it to 20.
        m_fx = MakeHex(0x08000000, 18 * 16);
        m_file = m_dir.filePath(QStringLiteral("fw.hex"));
        QFile f(m_file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file is flushed and closed when f goes out of scope, before the first test reads it.
        f.write(m_fx.text);
    }
    // Runs after each test and each data row, failed ones included, so a COM link left by one does
    // not reach the next.
    void cleanup() { QDir(ostra::PortsFolder()).removeRecursively(); }

    void wholeUpdate()
    {
        auto r = rig();
        bool finishedAfterEnded = false;
        // The flag turns true only if the listener had already heard the end when the signal
        // arrived, and with the same exit code. It therefore checks the order of the two as well
        // as their content.
        connect(r->run.get(), &FlashRun::finished, this, [&](const FlashOutcome &o) {
            finishedAfterEnded = r->ended() && o.exitCode == r->heard.outcome->exitCode;
        });
        r->run->start();
        QVERIFY(!r->ended());  // the end always comes from the event loop
        QVERIFY(WaitFor([&] { return r->ended(); }));
        QVERIFY(finishedAfterEnded);

        const FlashOutcome &o = *r->heard.outcome;
        QCOMPARE(o.result, FlashResult::Updated);
        QCOMPARE(o.exitCode, 0);
        QCOMPARE(o.message, QStringLiteral("Device updated"));
        QCOMPARE(o.device, r->port());
        QCOMPARE(o.errorCode, 0);
        // One record is one frame and one line of the file, so frame, frames and line all end at
        // 20.
        QCOMPARE(o.figures.frame, std::uint64_t(m_fx.records));
        QCOMPARE(o.figures.frames, std::uint64_t(m_fx.records));
        QCOMPARE(o.figures.bytes, std::int64_t(r->device->summary().bytes));
        // Without resends, the bytes sent are exactly the bytes expected.
        QCOMPARE(o.figures.expected, o.figures.bytes);
        QCOMPARE(o.figures.resends, 0L);
        QCOMPARE(o.figures.line, std::uint64_t(m_fx.records));
        QVERIFY(o.figures.seconds > 0);
        QCOMPARE(BytesOf(r->device->image()), m_fx.data);

        // The texts of a terminal, the status said once where the window also has a notice.
        const QString port = r->port();
        QCOMPARE(r->heard.said, (QStringList{"info: " + port + " opened, waiting for device manual reset",
                                             "notice: Please reset the device", "info: Device connected",
                                             "info: Device in bootloader mode", "info: Device updated"}));
        QStringList states = r->heard.events;
        // Progress is taken out here and counted on its own below. The exact list that remains
        // also shows that there was no resend and no loss of the port.
        states.removeAll(QStringLiteral("progress"));
        QCOMPARE(states, (QStringList{"waiting", "transferring", "done", "end"}));
        QCOMPARE(r->heard.progressed.size(), m_fx.records);
        for (int i = 1; i < r->heard.progressed.size(); ++i)
            QVERIFY(r->heard.progressed[i].bytes > r->heard.progressed[i - 1].bytes);
        QCOMPARE(r->heard.progressed.last().bytes, o.figures.bytes);
        // The port is given back at the end.
        QSerialPort again(port);
        // The run object still exists here, so the port must have been released by the run's end
        // and not by its destructor.
        QVERIFY(again.open(QIODevice::ReadWrite));
    }

    void limitsEndTheRun_data()
    {
        // Each row gives the changes to the device and to the settings, then the expected outcome.
        // The message is looked for inside the real one, so a row may leave out a part that
        // varies.
        QTest::addColumn<DeviceSetup>("setDevice");
        QTest::addColumn<SettingsSetup>("setRun");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("own");  // the run's own remark, not the device's doing

        const QString of = QStringLiteral(" of %1").arg(m_fx.records);
        QTest::addRow("device never reset")
            << DeviceSetup([](devsim::Options &o) { o.powerOnAtStart = false; })
            << SettingsSetup([](FlashSettings &s) { s.resetTimeout = 500ms; }) << int(FlashResult::ResetTimeout) << 4
            << QStringLiteral("No answer from the device within 0.5 s of the port opening: check that it is on this "
                              "port, and reset it when asked.")
            << false;
        // Here bytes do arrive, so the limit has to count from the opening of the port and not
        // from the last byte heard.
        QTest::addRow("prompts without \"!\"")
            << DeviceSetup([](devsim::Options &o) { o.flood = 1'000'000'000; })
            << SettingsSetup([](FlashSettings &s) { s.resetTimeout = 500ms; }) << int(FlashResult::ResetTimeout) << 4
            << QStringLiteral("The device answered but did not enter bootloader mode within 0.5 s of the port "
                              "opening (no \"!\" received).")
            << false;
        QTest::addRow("device falls silent")
            << DeviceSetup([](devsim::Options &o) { o.silentAfter = 3; })
            << SettingsSetup([](FlashSettings &s) { s.frameTimeout = 400ms; }) << int(FlashResult::Timeout) << 4
            << QStringLiteral("No answer from the device for 0.4 s to frame 4%1 (line 4): the device was left partly "
                              "written and must be updated again.")
                   .arg(of)
            << false;
        QTest::addRow("refused every frame")
            << DeviceSetup([](devsim::Options &o) { o.nakEvery = 1; })
            << SettingsSetup([](FlashSettings &s) { s.retries = 3; }) << int(FlashResult::Refused) << 1
            << QStringLiteral("The device refused frame 1%1 (line 1) 3 times in a row: the device was left partly "
                              "written and must be updated again.")
                   .arg(of)
            << false;
        // Five frames get through and the loss shows at the sixth. The message stops at the colon
        // because the system's own words follow, which the test checks separately.
        QTest::addRow("lost link") << DeviceSetup([](devsim::Options &o) { o.unplugAfter = 5; }) << SettingsSetup()
                                   << int(FlashResult::PortError) << 3
                                   << QStringLiteral("link lost at frame 6%1 (line 6): ").arg(of) << true;
        // The file itself is left alone: raising the record count from 20 to 21 in the check is
        // enough to make the two disagree.
        QTest::addRow("file changed after the check")
            << DeviceSetup() << SettingsSetup([](FlashSettings &s) { ++s.check->records; })
            << int(FlashResult::FileError) << 2 << QStringLiteral("fw.hex changed after it was checked") << true;
    }
    void limitsEndTheRun()
    {
        QFETCH(DeviceSetup, setDevice);
        QFETCH(SettingsSetup, setRun);
        QFETCH(int, result);
        QFETCH(int, exit);
        QFETCH(QString, message);
        QFETCH(bool, own);
        auto r = rig(setDevice, setRun);
        QElapsedTimer clock;
        clock.start();
        r->run->start();
        QVERIFY(WaitFor([&] { return r->ended(); }));
        // The bound lies below the default 5 s reset limit, so a row that ignored its own 500 ms
        // limit would fail here.
        QVERIFY2(clock.elapsed() < 3000, QByteArray::number(clock.elapsed()).constData());
        const FlashOutcome &o = *r->heard.outcome;
        QCOMPARE(int(o.result), result);
        QCOMPARE(o.exitCode, exit);
        QVERIFY2(o.message.contains(message), qPrintable(o.message));
        QCOMPARE(o.own, own);
        // The prefix ties the own flag the listener was given to the one in the outcome.
        QVERIFY2(r->heard.said.contains((own ? "error: own: " : "error: ") + o.message), qPrintable(r->heard.all()));
        QCOMPARE(o.device, r->port());
        if (o.result == FlashResult::PortError) {
            // The number from where the loss arose, and the system's words for it.
            QVERIFY2(o.errorCode == EIO || o.errorCode == ENXIO, qPrintable(QString::number(o.errorCode)));
            // On Linux, error 5 must read "Input/output error (errno 5)".
            QVERIFY2(o.message.contains(QStringLiteral("%1 (errno %2)")
                                            .arg(QString::fromLocal8Bit(std::strerror(o.errorCode)))
                                            .arg(o.errorCode)),
                     qPrintable(o.message));
            // The loss is reported once, not again for each later failure on the dead port.
            QVERIFY2(r->heard.said.filter("error: EComPort error raised, with message:\n").size() == 1,
                     qPrintable(r->heard.all()));
        } else {
            QCOMPARE(o.errorCode, 0);
        }
        QVERIFY2(!r->heard.said.contains("info: Device updated"), qPrintable(r->heard.all()));
        // A file error is not announced as an aborted update; the other results here are, exactly
        // once.
        QCOMPARE(r->heard.count("error: Device update aborted"), o.result == FlashResult::FileError ? 0 : 1);
        if (o.result == FlashResult::Refused) {
            // Stopped at the last refusal: nothing went out after it.
            const devsim::Summary s = r->device->summary();
            QCOMPARE(s.frames, s.accepted + 3);
            // Three refusals are one first sending and two repeats.
            QCOMPARE(o.figures.resends, 2L);
        }
        // Ended means ended: the device hears nothing more. A byte written just before the end may
        // still be on its way through the pty; it is read first.
        QTest::qWait(50);
        const std::size_t sent = r->device->hostBytes().size();
        QTest::qWait(150);
        QCOMPARE(r->device->hostBytes().size(), sent);
    }

    void portGoesAndComesBack_data()
    {
        QTest::addColumn<bool>("comesBack");
        QTest::addRow("comes back") << true;
        QTest::addRow("never comes back") << false;
    }
    void portGoesAndComesBack()
    {
        // A device whose USB port is part of it takes the port along when switched off.
        QFETCH(bool, comesBack);
        // The run is given the name COM5 and not a path, because the returning port is a new one
        // and only the name stays the same.
        auto r = rig(
            [&](devsim::Options &o) {
                // The device stays off at first, so the run gets as far as asking for the reset
                // before the port disappears.
                o.powerOnAtStart = false;
                o.replug = 400ms;
            },
            [&](FlashSettings &s) { s.resetTimeout = comesBack ? 10s : 1500ms; }, 5);
        r->run->start();
        // The notice shows that the port has been opened; only then is its loss a port that goes,
        // rather than one that was never there.
        QVERIFY(WaitFor([&] { return r->heard.said.contains("notice: Please reset the device"); }));
        if (comesBack)
            r->device->powerOn();  // the port goes with the power and comes back as a new one
        else
            r->device->unplug();
        QVERIFY(WaitFor([&] { return r->device->unplugged(); }));
        // As the system drops a vanished adapter's links.
        QVERIFY(PointAlias(5, m_dir.filePath(QStringLiteral("switched-off"))));
        // The wait is longer than the 10 s reset limit, so the run's own limit would end it first.
        QVERIFY(WaitFor([&] { return r->ended(); }, 15000));
        const FlashOutcome &o = *r->heard.outcome;
        QVERIFY(r->heard.events.contains("port-gone"));
        // Said once, however long the port stays away.
        QVERIFY2(r->heard.said.filter(" has gone, as a device whose USB port is part of it does when switched off")
                         .size() == 1,
                 qPrintable(r->heard.all()));
        if (comesBack) {
            QCOMPARE(o.result, FlashResult::Updated);
            // indexOf gives -1 for a missing entry, and "port-gone" is known to be present, so
            // this also fails if the port was never reported back.
            QVERIFY(r->heard.events.indexOf("port-back") > r->heard.events.indexOf("port-gone"));
            QCOMPARE(BytesOf(r->device->image()), m_fx.data);
            // One opening before the loss and one after the return.
            QCOMPARE(r->heard.count("info: COM5 opened, waiting for device manual reset"), 2);
            QVERIFY2(r->heard.said.filter("error: ").isEmpty(), qPrintable(r->heard.all()));
        } else {
            QCOMPARE(o.result, FlashResult::ResetTimeout);
            QCOMPARE(o.exitCode, 4);
            // The 1500 ms limit set above, still counted from the opening of the port.
            QVERIFY2(o.message.contains(" did not come back within 1.5 s of the port opening"), qPrintable(o.message));
            QVERIFY(!r->heard.events.contains("port-back"));
        }
        // A port that goes during the wait for the reset is not reported as a link error, unlike
        // one lost during the transfer.
        QVERIFY2(r->heard.said.filter("EComPort").isEmpty(), qPrintable(r->heard.all()));
    }

    void interruptStopsAtOnce_data()
    {
        QTest::addColumn<bool>("transferring");
        QTest::addRow("during the transfer") << true;
        QTest::addRow("while waiting for the reset") << false;
    }
    void interruptStopsAtOnce()
    {
        QFETCH(bool, transferring);
        auto r = rig([&](devsim::Options &o) {
            o.powerOnAtStart = transferring;
            o.flashUs = 20000;
        });
        // Set before the start so that no report is missed. In the waiting row the device stays
        // off and sends nothing on, so this hook does not fire.
        r->heard.onProgress = [&](const FlashFigures &f) {
            if (f.frame == 3)
                r->run->interrupt(SIGTERM);
        };
        r->run->start();
        if (!transferring) {
            QVERIFY(WaitFor([&] { return r->heard.said.contains("notice: Please reset the device"); }));
            r->run->interrupt(SIGINT);
        }
        // Shorter than the default 5 s reset limit: a waiting run that ignored the signal and ran
        // into its limit would fail here.
        QVERIFY(WaitFor([&] { return r->ended(); }, 3000));
        const FlashOutcome &o = *r->heard.outcome;
        QCOMPARE(o.result, FlashResult::Interrupted);
        // The shell's convention for a signal: 128 + 15 = 143 for SIGTERM, 128 + 2 = 130 for
        // SIGINT.
        QCOMPARE(o.exitCode, 128 + (transferring ? SIGTERM : SIGINT));
        const QString message = transferring
            ? QStringLiteral("Interrupted at frame 3 of %1 (line 3): the device was left partly written and must be "
                             "updated again.")
                  .arg(m_fx.records)
            : QStringLiteral("Interrupted before the transfer began: no record was sent.");
        QCOMPARE(o.message, message);
        QVERIFY2(r->heard.said.contains("error: " + message), qPrintable(r->heard.all()));
        // The interrupt came with the report of frame 3, so a count of 3 shows that frame 4 was
        // not sent.
        QCOMPARE(r->device->summary().frames, transferring ? 3L : 0L);
    }

    // Uses no device: the path names nothing, so opening fails with ENOENT. The failure must still
    // reach the listener through the event loop and not from within start().
    void portThatCannotOpen()
    {
        const QString missing = m_dir.filePath(QStringLiteral("no-such-port"));
        FlashSettings s;
        s.file = m_file;
        s.port = missing;
        s.portIsPath = true;
        FlashRun run(s);
        Heard heard;
        run.setListener(&heard);
        run.start();
        // Finished only once finished() is emitted, from the event loop.
        QVERIFY(!run.isFinished());
        QVERIFY(!heard.outcome);
        QVERIFY(WaitFor([&] { return heard.outcome.has_value(); }));
        QVERIFY(run.isFinished());
        QCOMPARE(heard.outcome->result, FlashResult::PortError);
        QCOMPARE(heard.outcome->exitCode, 3);
        QCOMPARE(heard.outcome->errorCode, ENOENT);
        QCOMPARE(heard.outcome->device, missing);
        QVERIFY2(heard.said.filter("error: own: cannot open " + missing + ": No such file or directory (errno 2)")
                         .size() == 1,
                 qPrintable(heard.all()));
    }

    void twoRunsOnTwoPorts()
    {
        // Two units side by side in one event loop, each with its own file, port and log.
        const HexFixture other = MakeHex(0x20000000, 24 * 16, 16, "\n", 7);
        const QString otherFile = m_dir.filePath(QStringLiteral("other.hex"));
        {
            QFile f(otherFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(other.text);
        }
        // The devices are slowed so that the two transfers overlap, which the timing check below
        // depends on.
        const auto slow = [](devsim::Options &o) {
            o.flashUs = 3000;
            o.resetOnOpen = true;  // each run's opening switches its device on
            o.resetDelay = 50ms;
            o.powerOnAtStart = false;
        };
        auto a = rig(slow);
        auto b = rig(slow, [&](FlashSettings &s) {
            // The rig has already checked the first file by now, so the new file needs its own
            // check; the old record count would not fit it.
            s.file = otherFile;
            s.check = ostra::CheckHexFile(otherFile);
        });
        Trace logA, logB;
        // Opening and closing a log return an error text, so empty means success.
        QVERIFY(logA.open(m_dir.filePath(QStringLiteral("a.log"))).isEmpty());
        QVERIFY(logB.open(m_dir.filePath(QStringLiteral("b.log"))).isEmpty());
        // Attached before the start, so the log holds the exchange from the first byte, as the
        // comparison with the device's bytes needs.
        a->run->setTrace(&logA);
        b->run->setTrace(&logB);
        a->run->start();
        b->run->start();
        QVERIFY(WaitFor([&] { return a->ended() && b->ended(); }, 20000));
        QCOMPARE(a->heard.outcome->result, FlashResult::Updated);
        QCOMPARE(b->heard.outcome->result, FlashResult::Updated);
        // The two files differ in address and length, 288 bytes against 384, so a mix-up between
        // the runs would show in the images.
        QCOMPARE(BytesOf(a->device->image()), m_fx.data);
        QCOMPARE(BytesOf(b->device->image()), other.data);
        QCOMPARE(a->heard.outcome->figures.frame, std::uint64_t(m_fx.records));
        QCOMPARE(b->heard.outcome->figures.frame, std::uint64_t(other.records));
        QCOMPARE(a->heard.outcome->device, a->port());
        QCOMPARE(b->heard.outcome->device, b->port());
        // At the same time, not one after the other.
        QVERIFY(a->heard.firstProgressMs < b->heard.endMs && b->heard.firstProgressMs < a->heard.endMs);
        // Closed before being read back, so that nothing is still held in a buffer.
        QVERIFY(logA.close().isEmpty());
        QVERIFY(logB.close().isEmpty());
        // Exact equality shows both that each log is complete and that neither holds bytes of the
        // other run.
        QCOMPARE(SentInLog(m_dir.filePath(QStringLiteral("a.log"))), BytesOf(a->device->hostBytes()));
        QCOMPARE(SentInLog(m_dir.filePath(QStringLiteral("b.log"))), BytesOf(b->device->hostBytes()));

        // Again on the same ports: stopping one leaves the other to finish.
        a->heard = {};
        // Without the fresh listeners, the outcomes of the first round would still be set and the
        // wait below would return at once. Assigning in place keeps their addresses.
        b->heard = {};
        // Set after the reset above, which would otherwise clear it.
        a->heard.onProgress = [&](const FlashFigures &f) {
            if (f.frame == 5)
                a->run->interrupt(SIGINT);
        };
        // Copied out before the old runs, which own the settings, are replaced.
        FlashSettings sa = a->run->settings(), sb = b->run->settings();
        a->run = std::make_unique<FlashRun>(sa);
        b->run = std::make_unique<FlashRun>(sb);
        // The new runs know nothing of the old ones' listeners, so these are attached again before
        // the start.
        a->run->setListener(&a->heard);
        b->run->setListener(&b->heard);
        a->run->start();
        b->run->start();
        QVERIFY(WaitFor([&] { return a->ended() && b->ended(); }, 20000));
        QCOMPARE(a->heard.outcome->result, FlashResult::Interrupted);
        QCOMPARE(b->heard.outcome->result, FlashResult::Updated);
        QVERIFY(b->heard.outcome->figures.elapsed > 0);
        // The image is whole although the other run was stopped at frame 5 in the same event loop.
        QCOMPARE(BytesOf(b->device->image()), other.data);
    }
};

// Supplies a QCoreApplication, and with it the event loop the runs need, without requiring a
// display.
QTEST_GUILESS_MAIN(TestFlashRun)
#include "test_flashrun.moc"
