// The station in this test's event loop, against the simulated device on pseudo-terminals: one
// device after another on a port, failed units recorded and the next awaited, the reset command,
// several ports with one exit status, and the record of every unit.

#include "DeviceSim.h"
#include "FileFacts.h"
#include "FlashRun.h"
#include "HexFixture.h"
#include "HexLineReader.h"
#include "NetKit.h"
#include "PortNames.h"
#include "Station.h"
#include "TestFiles.h"
#include "WaitFor.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <signal.h>
#include <unistd.h>

using namespace flash;
using namespace std::chrono_literals;

using DeviceSetup = std::function<void(devsim::Options &)>;
// Lets the setup callback type travel in a QVariant, which is what a column of a Qt Test data
// table stores.
Q_DECLARE_METATYPE(DeviceSetup)

namespace {

// What a run tells about its units, its texts and its end.
struct Units : FlashListener {
    // One entry per ended unit, in the order they ended. Its size doubles as the tests' clock: a
    // wait for size 1 means the first unit is over, and a progress seen at size 1 belongs to the
    // second unit.
    std::vector<FlashOutcome> units;
    // Empty until the run itself ends, so the tests wait on has_value(). It is kept apart from the
    // units because the two can differ: a run whose units were updated may still end interrupted.
    std::optional<FlashOutcome> last;
    QStringList said;    // the run's own remarks "own: ..."
    QStringList output;  // the reset command's: "out: ..." or "err: ..."
    // Called from inside progress(), which lets a test act at an exact point of a transfer, such
    // as unplugging the device at frame 3. Empty by default, hence the check before the call.
    std::function<void(const FlashFigures &)> onProgress;

    void message(Severity, const QString &text, bool own) override
    {
        // The brackets matter: the prefix is chosen first and the text is then added in both
        // cases. A run's own remark becomes "own: ..." and the rest stay bare, so both can be
        // compared as whole entries.
        said << (own ? QStringLiteral("own: ") : QString()) + text;
    }
    void progress(const QString &, const FlashFigures &f) override
    {
        if (onProgress)
            onProgress(f);
    }
    void commandOutput(const QString &line, bool isError) override
    {
        // The stream is kept as a prefix in one common list, so a test can check which stream a
        // line came from and the order across both.
        output << (isError ? QStringLiteral("err: ") : QStringLiteral("out: ")) + line;
    }
    void unitEnded(const FlashOutcome &o) override { units.push_back(o); }
    void ended(const FlashOutcome &o) override { last = o; }
    // Counts entries equal to the whole text, not entries containing it. A remark stored with the
    // "own: " prefix is therefore not counted under its bare text.
    int count(const QString &text) const { return int(said.count(text)); }
    QString all() const { return said.join(QLatin1Char('\n')); }
    // Reduces the units to their results, so that a test can compare the number, order and kind of
    // the endings in one QCOMPARE.
    QList<FlashResult> results() const
    {
        QList<FlashResult> r;
        for (const FlashOutcome &o : units)
            r << o.result;
        return r;
    }
};

// The device's own records, from its thread.
struct Records {
    // Guards the list below: the hook appends from a device's thread while the test thread polls
    // it through take().
    std::mutex lock;
    std::vector<devsim::UnitRecord> all;
    // Installs the callback in the options, so it must run before the device is built from them.
    // The callback holds a pointer to this object, which must therefore live longer than the
    // device.
    void hook(devsim::Options &o)
    {
        o.onUnitEnd = [this](const devsim::UnitRecord &r) {
            std::lock_guard guard(lock);
            all.push_back(r);
        };
    }
    // Returns a copy made under the lock and leaves the records in place. A test can thus poll it
    // inside a wait and read the same entries again afterwards.
    std::vector<devsim::UnitRecord> take()
    {
        std::lock_guard guard(lock);
        return all;
    }
    // Called between tests, once the devices are gone. Records left over would make the next
    // test's index 0 point at an earlier test's unit.
    void clear()
    {
        std::lock_guard guard(lock);
        all.clear();
    }
};

// Tells whether a process still runs, from its state in /proc. A bare existence check would not
// do, since a killed child stays listed until its parent reaps it.
bool Alive(qint64 pid)
{
    // Gone, or a zombie no one has reaped yet: either way it runs no more.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The command name stands in brackets and may itself hold spaces or brackets, so the last
    // bracket is the one that ends it. In "1234 (sleep) Z 1" it is at index 11, and the state
    // letter is two further on, at 13.
    const qsizetype close = text.lastIndexOf(')');
    // Without a bracket, as when the process vanished between open and read and the text is empty,
    // the index is -1 and the answer is false.
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

// A file that cannot be opened gives the same empty array as an empty file. The caller then splits
// it into one empty line, so its check on the number of records fails instead of passing by
// chance.
QByteArray ReadAllOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Qt Test calls each private slot as a test, once per row of the slot with the same name and
// "_data". A test builds simulated devices with device(), then drives either a single FlashRun
// through run() or a Station with several ports, and compares what the listeners heard with what
// the devices recorded. init() and cleanup() frame each row, so rows do not share devices or
// records.
class TestStation : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    HexFixture m_fx;  // 20 records
    // The firmware file on disk. Several tests rewrite, rename or remove it, and cleanup() puts
    // the original content back under this name.
    QString m_file;
    // Held by pointer so that the references device() hands out stay valid when the vector grows
    // for a second or third device. They end with cleanup().
    std::vector<std::unique_ptr<devsim::Device>> m_devices;
    Records m_records[2];  // outlive the devices, which tell them of the unit their stop ends

    // Builds a device, starts it and keeps it until cleanup(). The test's own settings are applied
    // last, so they override the short intervals set here, and before construction, because the
    // device is built from the finished options.
    devsim::Device &device(const DeviceSetup &set = {}, int alias = 0)
    {
        devsim::Options o;
        o.promptInterval = 20ms;
        o.cycleDelay = 20ms;
        // Zero means no alias. With 7 the device is also given number 7 in the ports folder, which
        // is how a test can open it as COM7 instead of by its pseudo-terminal path.
        if (alias) {
            o.aliasDir = ostra::PortsFolder().toStdString();
            o.aliasNumber = alias;
        }
        if (set)
            set(o);
        m_devices.push_back(std::make_unique<devsim::Device>(o));
        m_devices.back()->start();
        return *m_devices.back();
    }
    // Ask again after an unplug: the path can change when the adapter comes back, so a test that
    // needs the earlier one must save it first.
    static QString portOf(const devsim::Device &d) { return QString::fromStdString(d.slavePath()); }

    // Check and facts are taken from the file as it is at the moment of the call. A test that
    // wants other content checked must write it before calling this, and one that plays a later
    // change must write it afterwards.
    FlashSettings settings() const
    {
        FlashSettings s;
        s.file = m_file;
        // Generous limits, so that a healthy device on a busy machine does not run into them.
        // Tests about time-outs set shorter ones themselves.
        s.resetTimeout = 5s;
        s.frameTimeout = 2s;
        s.check = ostra::CheckHexFile(m_file);
        s.facts = ReadFileFacts(m_file);
        return s;
    }

    // Makes a run for one port without starting it. The run keeps a plain pointer to the listener,
    // so the Units object is declared before the run in each test and goes after it.
    std::unique_ptr<FlashRun> run(FlashSettings s, const QString &port, Units &heard)
    {
        s.port = port;
        // A path such as "/dev/pts/5" is opened as it stands, while "COM7" has no leading slash
        // and is looked up as a port name.
        s.portIsPath = port.startsWith(QLatin1Char('/'));
        auto r = std::make_unique<FlashRun>(std::move(s));
        r->setListener(&heard);
        return r;
    }

private Q_SLOTS:
    // A run takes no step its phases do not allow: one would warn, and fail the test.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("which its phases do not allow"))); }
    // Runs once, before the first test. Later steps rely on the temporary folder, so its validity
    // is checked first.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Code that follows the XDG convention now keeps its user settings inside the temporary
        // folder, so the tests neither read nor alter those of the person running them. It must be
        // set before the first use of that folder.
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        // 18 * 16 is 288 data bytes. At 16 bytes a record that makes 18 data records; the other
        // two of the 20 carry no firmware data, the start address being above 16 bits and a HEX
        // file ending with a record of its own.
        m_fx = MakeHex(0x08000000, 18 * 16);
        m_file = WriteFixture(m_dir.filePath(QStringLiteral("fw.hex")), m_fx.text);
    }
    // Runs after each row, also after a failed one, so a test may return early and leave its
    // devices and files behind.
    void cleanup()
    {
        // The order counts: stopping a device ends its unit and calls the hook, which adds a
        // record. Clearing the records first would leave that late one for the next test.
        m_devices.clear();
        for (Records &r : m_records)
            r.clear();
        ClearAliases();
        // Undoes whatever the test did to the firmware file: changed content, another file renamed
        // over it, or no file at all.
        WriteFixture(m_file, m_fx.text);
    }

    void oneDeviceAfterAnother()
    {
        // Every third frame refused: each unit's counters are its own.
        Records &records = m_records[0];
        // Three cycles follow the first power-on, so four devices appear in turn while the run is
        // asked for three. The fourth is there to show that it is left alone.
        devsim::Device &dev = device([&](devsim::Options &o) {
            o.cycles = 3;
            o.nakEvery = 3;
            records.hook(o);
        });
        FlashSettings s = settings();
        s.repeat = true;
        s.count = 3;
        Units heard;
        auto r = run(s, portOf(dev), heard);
        r->start();
        QVERIFY(WaitFor([&] { return heard.last.has_value(); }, 15000));

        QCOMPARE(heard.results(), QList<FlashResult>(3, FlashResult::Updated));
        QCOMPARE(heard.last->result, FlashResult::Updated);
        QCOMPARE(heard.last->exitCode, 0);
        // With a count the run's last message sums up the units, while each unit keeps its own
        // message in its own outcome.
        QCOMPARE(heard.last->message, QStringLiteral("3 devices updated, 0 failed"));
        QCOMPARE(r->state().counts.updated, 3L);
        QCOMPARE(r->state().counts.notUpdated(), 0L);
        // The device records a unit after its last answer, which the host may have acted on first.
        QVERIFY(WaitFor([&] { return records.take().size() >= 3; }));
        const auto device = records.take();
        for (int i = 0; i < 3; ++i) {
            // Unit numbers start at 1, the list at 0. The host's outcome and the device's record
            // at the same index describe the same unit, because both lists grow in the order the
            // units end.
            const FlashOutcome &u = heard.units[std::size_t(i)];
            const devsim::Summary &d = device[std::size_t(i)].summary;
            QCOMPARE(u.unit, long(i + 1));
            QCOMPARE(device[std::size_t(i)].end, devsim::UnitEnd::Done);
            QCOMPARE(u.figures.frame, std::uint64_t(m_fx.records));
            // Each frame's bytes count once. Refused frames were sent again here, as the resends
            // below show, yet the total is just that of the file's frames.
            QCOMPARE(u.figures.bytes, std::int64_t(FramesOf(m_fx.text).join().size()));
            // Compares two independent counts: what the host sent again and what the device
            // refused. Counters carried over from one unit to the next would break this from the
            // second unit on.
            QCOMPARE(u.figures.resends, d.refused);
            QVERIFY(u.figures.resends > 0);
            QVERIFY(u.started.isValid() && u.started <= u.ended);
            // Units on one port follow each other without overlap: the earlier one has ended by
            // the time the next one starts.
            if (i > 0)
                QVERIFY(heard.units[std::size_t(i - 1)].ended <= u.started);
        }
        QCOMPARE(BytesOf(dev.image()), m_fx.data);
        // The count reached, the next device is left alone.
        QVERIFY(WaitUntil([&] { return dev.summary().cycle == 4; }, 3000));
        // Seven prompt intervals of 20 ms fit in this pause, time enough for a host still at work
        // to react to the fourth device.
        QTest::qWait(150);
        QCOMPARE(dev.summary().prompts, 0L);
        // One request per unit wanted. A fourth would mean that the run went on waiting after its
        // count was reached.
        QCOMPARE(heard.count(QStringLiteral("Please reset the device")), 3);
    }

    // Traces four waits on one port: a unit that goes silent, a second that goes silent, a wait
    // without a device, and a wait cut short by a signal. The first three are units, the last is
    // not.
    void failedUnitsAreRecordedAndTheNextAwaited()
    {
        // Every unit falls silent; an explicit reset time-out still ends a wait for a device.
        devsim::Device &dev = device([](devsim::Options &o) { o.silentAfter = 3; });
        FlashSettings s = settings();
        s.repeat = true;
        // Both limits are short because the test runs into each on purpose: the frame limit twice,
        // the reset limit once.
        s.frameTimeout = 300ms;
        s.resetTimeout = 600ms;
        Units heard;
        auto r = run(s, portOf(dev), heard);
        r->start();
        QVERIFY(WaitFor([&] { return heard.units.size() == 1; }));
        // The second request shows that the run is waiting again. Only then is the device switched
        // on, so that it meets a run ready for it.
        QVERIFY(WaitFor([&] { return heard.count(QStringLiteral("Please reset the device")) == 2; }));
        dev.powerOn();
        QVERIFY(WaitFor([&] { return heard.units.size() == 2; }));
        // No device this time: the wait ends at the limit, and the next is awaited.
        QVERIFY(WaitFor([&] { return heard.units.size() == 3; }));
        QVERIFY(WaitFor([&] { return heard.count(QStringLiteral("Please reset the device")) == 4; }));
        // No count is set, so failures alone do not end the run and the signal has to.
        r->interrupt(SIGINT);
        QVERIFY(WaitFor([&] { return heard.last.has_value(); }));

        QCOMPARE(heard.results(),
                 (QList<FlashResult>{FlashResult::Timeout, FlashResult::Timeout, FlashResult::ResetTimeout}));
        for (const FlashOutcome &u : heard.units) {
            // A device silent during the transfer and a device that did not come at all give
            // different results but share exit status 4.
            QCOMPARE(u.exitCode, 4);
            QCOMPARE(u.device, portOf(dev));
        }
        // The device goes silent after 3 frames, so the one left without an answer is frame 4, and
        // that is the figure the failed unit keeps.
        QCOMPARE(heard.units[1].figures.frame, std::uint64_t(4));
        QVERIFY2(heard.units[2].message.contains(QStringLiteral("No answer from the device within 0.6 s")),
                 qPrintable(heard.units[2].message));
        QCOMPARE(heard.last->result, FlashResult::Interrupted);
        // The run's status follows the shell's convention of 128 plus the signal, 130 for SIGINT,
        // and hides the exit status 4 of the units before it.
        QCOMPARE(heard.last->exitCode, 128 + SIGINT);
        QCOMPARE(heard.last->message, QStringLiteral("Interrupted while waiting for the next device."));
        // Still three after the interrupt: the fourth wait was broken off before a device answered
        // and is not counted as a failure.
        QCOMPARE(r->state().counts.notUpdated(), 3L);
    }

    void pulledAdapterIsAwaitedAgain()
    {
        // Pulled mid-transfer, the adapter comes back as a new node behind the same COM number.
        devsim::Device &dev = device([](devsim::Options &o) { o.cycles = 1; }, 7);
        FlashSettings s = settings();
        s.repeat = true;
        // The count is of updated units. The first unit fails with a port error, and the run still
        // waits for another instead of ending at one.
        s.count = 1;
        Units heard;
        bool pulled = false;
        heard.onProgress = [&](const FlashFigures &f) {
            // The flag keeps this to one unplug. The second unit passes frame 3 as well and would
            // otherwise be broken off too.
            if (f.frame == 3 && !pulled) {
                pulled = true;
                dev.unplug();
            }
        };
        // Saved before the run starts, since the failed unit must be recorded under the node it
        // used and not under the one that replaced it.
        const QString first = portOf(dev);
        // Opened by number, not by path: the old path is gone after the unplug, while the number
        // leads to the new node.
        auto r = run(s, QStringLiteral("COM7"), heard);
        r->start();
        QVERIFY(WaitFor([&] { return heard.last.has_value(); }, 15000));
        QCOMPARE(heard.results(), (QList<FlashResult>{FlashResult::PortError, FlashResult::Updated}));
        QCOMPARE(heard.units[0].exitCode, 3);
        QCOMPARE(heard.units[0].device, first);
        // The run got the one update it was asked for, so it ends with 0 although a unit before it
        // failed.
        QCOMPARE(heard.last->exitCode, 0);
        QCOMPARE(BytesOf(dev.image()), m_fx.data);
        // Once for the first opening and once for the reopening. The port is announced under the
        // name it was asked for, not under the node's path.
        QCOMPARE(heard.count(QStringLiteral("COM7 opened, waiting for device manual reset")), 2);
    }

    void interruptRecordsTheUnitUnderWay_data()
    {
        QTest::addColumn<bool>("transferring");
        QTest::addRow("during the transfer") << true;
        QTest::addRow("while waiting for the next device") << false;
    }
    // Both rows let the first unit succeed and then interrupt. In one the second unit is already
    // at frame 3 and is recorded as interrupted; in the other nobody has answered the second
    // request, so the list of units stays at one.
    void interruptRecordsTheUnitUnderWay()
    {
        QFETCH(bool, transferring);
        devsim::Device &dev = device([&](devsim::Options &o) {
            // One further cycle provides the device for the second unit. Without it the run is
            // left waiting, which is the other row's case.
            o.cycles = transferring ? 1 : 0;
            o.flashUs = 5000;
        });
        FlashSettings s = settings();
        s.repeat = true;
        Units heard;
        std::unique_ptr<FlashRun> r = run(s, portOf(dev), heard);
        // Set after the run exists, because it calls into it, and before start(). The interrupt is
        // thus raised from inside the run's own progress report. One unit already ended means that
        // frame 3 belongs to the second.
        heard.onProgress = [&](const FlashFigures &f) {
            if (heard.units.size() == 1 && f.frame == 3)
                r->interrupt(SIGINT);
        };
        r->start();
        QVERIFY(WaitFor([&] { return heard.units.size() == 1; }));
        if (!transferring) {
            QVERIFY(WaitFor([&] { return heard.count(QStringLiteral("Please reset the device")) == 2; }));
            r->interrupt(SIGTERM);
        }
        QVERIFY(WaitFor([&] { return heard.last.has_value(); }));
        if (transferring) {
            QCOMPARE(heard.results(), (QList<FlashResult>{FlashResult::Updated, FlashResult::Interrupted}));
            // 128 + 2 for SIGINT. The other row uses SIGTERM, 128 + 15 = 143, so a fixed number in
            // place of the signal would be caught.
            QCOMPARE(heard.units[1].exitCode, 130);
            QVERIFY2(heard.units[1].message.startsWith(QStringLiteral("Interrupted at frame 3 of ")),
                     qPrintable(heard.units[1].message));
            QCOMPARE(heard.last->unit, 2L);
        } else {
            // A wait no device answered is no unit.
            QCOMPARE(heard.results(), QList<FlashResult>{FlashResult::Updated});
            QCOMPARE(heard.last->message, QStringLiteral("Interrupted while waiting for the next device."));
        }
        QCOMPARE(heard.last->result, FlashResult::Interrupted);
        QCOMPARE(heard.last->exitCode, 128 + (transferring ? SIGINT : SIGTERM));
        // Once the run has told its end, the line must be quiet: the number of bytes the device
        // received may not grow during the pause.
        const std::size_t sent = dev.hostBytes().size();
        QTest::qWait(100);
        QCOMPARE(dev.hostBytes().size(), sent);
    }

    // Each row gives the command, the result with its exit status, the start of the message, and a
    // pattern for the command's output. The shell's own wording differs between shells, so the
    // patterns ask only for the parts they share.
    void resetCommandThatFails_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("output");
        QTest::addRow("not found") << QStringLiteral("ostra-no-such-reset-command") << int(FlashResult::ResetFailed) << 2
                                   << QStringLiteral("the reset command was not found (the shell's exit status 127): "
                                                     "ostra-no-such-reset-command")
                                   << QStringLiteral("err: .*ostra-no-such-reset-command.*not found");
        // /dev/null exists but is not executable, which the shell reports as 126, apart from the
        // 127 for a command it cannot find.
        QTest::addRow("not executable") << QStringLiteral("/dev/null") << int(FlashResult::ResetFailed) << 2
                                        << QStringLiteral("the reset command cannot be run (the shell's exit status "
                                                          "126): /dev/null")
                                        << QStringLiteral("err: .*/dev/null.*");
        QTest::addRow("non-zero exit") << QStringLiteral("echo relay busy >&2; exit 3") << int(FlashResult::ResetFailed)
                                       << 2
                                       << QStringLiteral("the reset command failed with exit status 3: echo relay "
                                                         "busy >&2; exit 3")
                                       << QStringLiteral("^err: relay busy$");
        // The shell starts sleep in the background, writes its process number ($!) to a file and
        // waits. Killing the shell alone would leave the sleep running, and the test looks for
        // exactly that. The expected message stops before the command's text.
        QTest::addRow("hangs") << QStringLiteral("sleep 30 & echo $! > \"$OSTRA_TEST_PID\"; echo waiting; wait")
                               << int(FlashResult::ResetCommandTimeout) << 4
                               << QStringLiteral("the reset command did not end within 0.4 s and was killed: ")
                               << QStringLiteral("^out: waiting$");
    }
    void resetCommandThatFails()
    {
        QFETCH(QString, command);
        QFETCH(int, result);
        QFETCH(int, exit);
        QFETCH(QString, message);
        QFETCH(QString, output);
        const QString pidFile = m_dir.filePath(QStringLiteral("sleep.pid"));
        // A file left by an earlier row would hand the check below a number that is no longer its
        // own.
        QFile::remove(pidFile);
        qputenv("OSTRA_TEST_PID", pidFile.toLocal8Bit());
        // The device stays off, so nothing can be transferred and the only way to an end is
        // through the command.
        devsim::Device &dev = device([](devsim::Options &o) { o.powerOnAtStart = false; });
        FlashSettings s = settings();
        s.resetCommand = command;
        s.resetCommandLimit = 400ms;
        Units heard;
        auto r = run(s, portOf(dev), heard);
        QElapsedTimer clock;
        clock.start();
        r->start();
        QVERIFY(WaitFor([&] { return heard.last.has_value(); }));
        // Well below the reset limit of 5 s and the 30 s of the sleep, so it was the command's
        // failure, or its limit of 0.4 s, that ended the run.
        QVERIFY2(clock.elapsed() < 3000, QByteArray::number(clock.elapsed()).constData());
        QCOMPARE(int(heard.last->result), result);
        QCOMPARE(heard.last->exitCode, exit);
        QVERIFY2(heard.last->message.startsWith(message), qPrintable(heard.last->message));
        QVERIFY(heard.last->own);
        // The closing message is also among the remarks, marked as the run's own words as opposed
        // to the device's.
        QVERIFY2(heard.said.contains("own: " + heard.last->message), qPrintable(heard.all()));
        // A failed reset command makes a unit even though no device was reached.
        QCOMPARE(heard.units.size(), std::size_t(1));
        QVERIFY2(!heard.output.filter(QRegularExpression(output)).isEmpty(), qPrintable(heard.output.join('\n')));
        // Not a byte went to the device: the failure came before anything was sent.
        QVERIFY(dev.hostBytes().empty());
        if (result == int(FlashResult::ResetCommandTimeout)) {
            // What it started went with it.
            QFile f(pidFile);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const qint64 pid = f.readAll().trimmed().toLongLong();
            QVERIFY(pid > 0);
            // Polled, since a killed process takes a moment to go. Alive() counts one that is dead
            // but not yet reaped as gone.
            QVERIFY(WaitUntil([&] { return !Alive(pid); }, 2000));
        }
    }

    // The command itself only writes a line to a log and leaves the device off. The test sees the
    // line, calls powerOn() and so closes the loop, once per unit.
    void resetCommandResetsEachDevice()
    {
        // The command switches the device on; the test plays the relay, watching the command's log.
        const QString log = m_dir.filePath(QStringLiteral("reset.log"));
        QFile::remove(log);
        qputenv("OSTRA_TEST_RESET_LOG", log.toLocal8Bit());
        devsim::Device &dev = device([](devsim::Options &o) { o.powerOnAtStart = false; }, 9);
        FlashSettings s = settings();
        s.repeat = true;
        s.count = 2;
        // Writes "COM9|" and the device's path on one line, which shows that the command gets both
        // the name the port was asked for and the node behind it. The doubled backslash leaves \n
        // for the shell's printf to turn into a line break.
        s.resetCommand = QStringLiteral("printf '%s|%s\\n' \"$OSTRA_PORT\" \"$OSTRA_DEVICE\" >> \"$OSTRA_TEST_RESET_LOG\"; "
                                        "echo switched on");
        Units heard;
        auto r = run(s, QStringLiteral("COM9"), heard);
        int powered = 0;
        // Reads the whole log anew on each call. Before the first command there is no file and the
        // list is empty; the last line break adds no empty entry.
        const auto lines = [&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                               : QStringList();
        };
        r->start();
        // The condition does the relay's work while it is polled: each call switches the device on
        // at most once, and only when the log has grown past the number of power-ons so far.
        // Otherwise the device would be restarted on every poll.
        QVERIFY(WaitFor([&] {
            if (lines().size() > powered) {
                ++powered;
                dev.powerOn();
            }
            return heard.last.has_value();
        }, 15000));
        QCOMPARE(heard.results(), QList<FlashResult>(2, FlashResult::Updated));
        QCOMPARE(heard.last->exitCode, 0);
        // After the port opened and after the first unit; the count reached, not again.
        const QString expected = QStringLiteral("COM9|") + portOf(dev);
        QCOMPARE(lines(), (QStringList{expected, expected}));
        // What the command prints goes to the listener for each of its runs, as lines of standard
        // output.
        QCOMPARE(heard.output, (QStringList{"out: switched on", "out: switched on"}));
    }

    // Two budgets hold at once, 200 lines and 64 KiB, whichever is used up first. With lines of
    // 1000 digits, 65 take 65,000 and a 66th would go past 65,536; numbered from 0, the last one
    // passed is 64, and 100 - 65 = 35 are held back.
    void resetCommandOutputIsPassedOnUpToABudget_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("passed");    // lines passed on
        QTest::addColumn<QString>("last");  // the last of them
        QTest::addColumn<QString>("held");  // the word on the rest; empty: none
        // The pause between the two prints settles their order. Without it, lines from two
        // separate streams could arrive either way round.
        QTest::addRow("a few lines") << QStringLiteral("echo relay on; sleep 0.2; echo hub port 3 on >&2") << 2
                                     << QStringLiteral("err: hub port 3 on") << QString();
        QTest::addRow("just the budget in lines") << QStringLiteral("seq 1 200") << 200 << QStringLiteral("out: 200")
                                                  << QString();
        // One line past the budget, which also checks the singular "line" in the remark.
        QTest::addRow("one line more") << QStringLiteral("seq 1 201") << 200 << QStringLiteral("out: 200")
                                       << QStringLiteral("out: ... 1 more line from the reset command");
        // 65 lines of 1000 bytes fill 64 KiB as far as whole lines go.
        QTest::addRow("long lines, the budget in bytes")
            << QStringLiteral("i=0; while [ $i -lt 100 ]; do printf '%01000d\\n' $i; i=$((i+1)); done") << 65
            << QStringLiteral("out: ") + QString::number(64).rightJustified(1000, u'0')
            << QStringLiteral("out: ... 35 more lines from the reset command");
        // A text without a line break is passed on in pieces of 4096 characters: 4096 + 4096 +
        // 1808 = 10,000, so three entries, the last holding 1808. Pieces cut this way are all
        // passed on and no remark follows.
        QTest::addRow("a line without a break, cut") << QStringLiteral("head -c 10000 /dev/zero | tr '\\0' x") << 3
                                                     << QStringLiteral("out: ") + QString(10000 - 2 * 4096, u'x')
                                                     << QString();
        // The budget applies to standard error as well, and the remark on the rest then carries
        // the "err: " mark.
        QTest::addRow("stderr over the budget") << QStringLiteral("seq 1 300 >&2") << 200 << QStringLiteral("err: 200")
                                                << QStringLiteral("err: ... 100 more lines from the reset command");
        // Read to its end: a command blocked on a full pipe would meet its time limit.
        QTest::addRow("millions, read to the end")
            << QStringLiteral("yes | head -n 3000000; echo last >&2") << 200 << QStringLiteral("out: y")
            << QStringLiteral("err: ... 2,999,801 more lines from the reset command");
    }
    // Whatever the command prints, the unit must still be updated. In the row with millions of
    // lines both streams count together: 3,000,000 plus the one on standard error, less the 200
    // passed on, gives 2,999,801.
    void resetCommandOutputIsPassedOnUpToABudget()
    {
        QFETCH(QString, command);
        QFETCH(int, passed);
        QFETCH(QString, last);
        QFETCH(QString, held);
        devsim::Device &dev = device();
        FlashSettings s = settings();
        s.resetCommand = command;
        // The test waits longer, 30 s, than the command may run, so a command stuck on its output
        // would show as a failed run with its remarks and not as a bare time-out of the test.
        s.resetCommandLimit = 20s;
        Units heard;
        auto r = run(s, portOf(dev), heard);
        r->start();
        QVERIFY(WaitFor([&] { return heard.last.has_value(); }, 30000));
        QVERIFY2(heard.last->result == FlashResult::Updated, qPrintable(heard.all()));
        QStringList output = heard.output;
        // The remark on the rest must be the last entry. It is taken off a copy here, so that the
        // checks below see only the passed lines while a failure message can still show the full
        // output.
        if (!held.isEmpty()) {
            QVERIFY2(!output.isEmpty() && output.takeLast() == held, qPrintable(heard.output.mid(passed).join('\n')));
        }
        QCOMPARE(output.size(), passed);
        QCOMPARE(output.last(), last);
    }

    // The expected status is that of the first failing port in the order of the list, not of the
    // first to fail in time. "urm" and "mru" hold the same three kinds and differ only in order,
    // giving 1 and 3.
    void exitStatusIsTheFirstFailingPorts_data()
    {
        // u: updated, r: refuses every frame (1), m: missing (3), s: silent (4).
        QTest::addColumn<QString>("ports");
        QTest::addColumn<int>("exit");
        QTest::addRow("all updated") << "uu" << 0;
        QTest::addRow("refused before missing") << "urm" << 1;
        QTest::addRow("missing before refused") << "mru" << 3;
        QTest::addRow("silent last") << "uus" << 4;
    }
    void exitStatusIsTheFirstFailingPorts()
    {
        QFETCH(QString, ports);
        QFETCH(int, exit);
        QList<StationPort> list;
        std::vector<devsim::Device *> updated;
        for (const QChar kind : ports) {
            if (kind == u'm') {
                // A path where nothing exists. It needs no simulated device, so the devices and
                // the list of ports do not share their indexes.
                list << StationPort{m_dir.filePath(QStringLiteral("no-such-port")), true};
                continue;
            }
            // The device starts off and comes on shortly after its port is opened, so it cannot
            // send its first prompts before the station listens.
            devsim::Device &d = device([&](devsim::Options &o) {
                o.powerOnAtStart = false;
                o.resetOnOpen = true;
                o.resetDelay = 20ms;
                // 1 refuses each frame, 0 refuses none. In the same way -1 below stands for a
                // device that does not go silent, and 2 for one that stops answering after two
                // frames.
                o.nakEvery = kind == u'r' ? 1 : 0;
                o.silentAfter = kind == u's' ? 2 : -1;
            });
            list << StationPort{portOf(d), true};
            if (kind == u'u')
                updated.push_back(&d);
        }
        FlashSettings s = settings();
        // Few retries and a short frame limit bring the refusing and the silent device to their
        // ends quickly; the other kinds are not affected.
        s.retries = 2;
        s.frameTimeout = 300ms;
        Station station(s, list);
        // Sized once and not grown afterwards, because the station is given the addresses of its
        // elements.
        std::vector<Units> heard(std::size_t(station.size()));
        for (int i = 0; i < station.size(); ++i)
            station.setRunListener(i, &heard[std::size_t(i)]);
        std::optional<int> finished;
        connect(&station, &Station::finished, this, [&](int code) { finished = code; });
        station.start();
        QVERIFY(WaitFor([&] { return finished.has_value(); }));
        QCOMPARE(*finished, exit);
        QCOMPARE(station.exitCode(), exit);
        for (int i = 0; i < station.size(); ++i) {
            // The same mapping as in the table's comment, applied port by port: a failure on one
            // port must not change the status of its neighbours.
            const int expected = ports[i] == u'u' ? 0 : ports[i] == u'r' ? 1 : ports[i] == u'm' ? 3 : 4;
            QCOMPARE(heard[std::size_t(i)].last->exitCode, expected);
        }
        for (const devsim::Device *d : updated)
            QCOMPARE(BytesOf(d->image()), m_fx.data);
    }

    // Destroyed mid-run, with every port's reset command hanging: every command is killed and no
    // run is touched once released (a sanitizer build sees it), nor is anything told afterwards.
    void destroyedMidRun()
    {
        devsim::Device &a = device([](devsim::Options &o) { o.powerOnAtStart = false; });
        devsim::Device &b = device([](devsim::Options &o) { o.powerOnAtStart = false; });
        FlashSettings s = settings();
        // The exec replaces the shell, so the number written by echo $$ is afterwards that of the
        // sleep itself. The base name of the device keeps the files apart: /dev/pts/5 writes
        // "pid.5".
        s.resetCommand = QStringLiteral("echo $$ > \"%1.$(basename $OSTRA_DEVICE)\"; exec sleep 30")
                             .arg(m_dir.filePath(QStringLiteral("pid")));
        // Far longer than the test's own waits, so the command's limit cannot be what kills it:
        // only the station's destruction is left.
        s.resetCommandLimit = 60s;
        Units heard[2];
        QStringList pids;
        {
            // The inner block is the point of the test: the station is destroyed at its closing
            // brace while both commands still run.
            Station station(s, {{portOf(a), true}, {portOf(b), true}});
            for (int i = 0; i < 2; ++i)
                station.setRunListener(i, &heard[i]);
            station.start();
            // The shell creates the file before echo fills it, so the files must be there and also
            // hold something. Otherwise the number read later could be empty.
            QVERIFY(WaitFor([&] {
                pids = QDir(m_dir.path()).entryList({QStringLiteral("pid.*")}, QDir::Files);
                return pids.size() == 2 && QFileInfo(m_dir.filePath(pids[1])).size() > 0
                    && QFileInfo(m_dir.filePath(pids[0])).size() > 0;
            }));
            // A null listener takes the old one away. It is done for both ports while their runs
            // are still alive.
            for (int i = 0; i < 2; ++i)
                station.setRunListener(i, nullptr);
        }
        for (const QString &name : pids) {
            QFile file(m_dir.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const pid_t pid = pid_t(file.readAll().trimmed().toLong());
            QVERIFY(pid > 0);
            // Signal 0 sends nothing and only asks whether the process exists. A dead child that
            // has not been reaped still counts as existing here, so this wait passes only once the
            // commands are killed and reaped, which is stricter than Alive().
            QVERIFY2(WaitFor([pid] { return ::kill(pid, 0) != 0; }, 3000), qPrintable(name));
            QFile::remove(file.fileName());
        }
        // Delivers what is still queued for this thread, so a late report from a destroyed run
        // would come out now, before the check on the listeners.
        QCoreApplication::processEvents();
        QVERIFY(!heard[0].last && !heard[1].last);
    }

    // Times both ports on one clock. The slow one can end only through its command's limit, so the
    // quick one ending before it shows that the two do not wait for each other.
    void resetCommandHoldsNoOtherPort()
    {
        // One port's command hangs; the other port's device is flashed meanwhile.
        devsim::Device &slow = device([](devsim::Options &o) { o.powerOnAtStart = false; });
        devsim::Device &quick = device([](devsim::Options &o) {
            o.powerOnAtStart = false;
            o.resetOnOpen = true;
            o.resetDelay = 20ms;
        });
        // The command is one text for both ports and finds out by this variable which of them it
        // is running for. It is set before the station starts, as commands inherit the
        // environment.
        qputenv("OSTRA_TEST_SLOW", slow.slavePath().c_str());
        FlashSettings s = settings();
        // For the quick port the condition is false, and an if without an else then exits with 0:
        // the command succeeds at once and does nothing.
        s.resetCommand = QStringLiteral("if [ \"$OSTRA_DEVICE\" = \"$OSTRA_TEST_SLOW\" ]; then exec sleep 30; fi");
        s.resetCommandLimit = 1500ms;
        Station station(s, {{portOf(slow), true}, {portOf(quick), true}});
        Units a, b;
        station.setRunListener(0, &a);
        station.setRunListener(1, &b);
        QElapsedTimer clock;
        clock.start();
        qint64 quickDone = -1, slowDone = -1;
        // Index 1 is the quick port, as in the list given to the station. The start value of -1
        // tells "not yet" from an end at 0 ms.
        connect(&station, &Station::portFinished, this,
                [&](int i) { (i == 1 ? quickDone : slowDone) = clock.elapsed(); });
        station.start();
        QVERIFY(WaitFor([&] { return station.isFinished() && quickDone >= 0 && slowDone >= 0; }));
        QCOMPARE(b.last->result, FlashResult::Updated);
        QCOMPARE(a.last->result, FlashResult::ResetCommandTimeout);
        // Done while the other port's command still ran, not after it was killed.
        QVERIFY2(quickDone >= 0 && quickDone < slowDone,
                 qPrintable(QStringLiteral("%1 ms, the other %2 ms").arg(quickDone).arg(slowDone)));
        // The clock started before the station did, so the slow port cannot end earlier than its
        // command's limit of 1500 ms.
        QVERIFY(slowDone >= 1500);
        // The station's status comes from the slow port, exit status 4 for a command over its
        // time, although the other port succeeded.
        QCOMPARE(station.exitCode(), 4);
        QCOMPARE(BytesOf(quick.image()), m_fx.data);
    }

    // A request to stop after the unit, made in the middle of one, must let that unit finish and
    // be recorded, while a port that is only waiting ends without a unit. Both ports then end with
    // the result, status and words given in the request.
    void endBeforeNextUnitFinishesTheUnitUnderWay()
    {
        // One port mid-transfer with another device to follow, one still awaiting its first device.
        Records &records = m_records[0];
        devsim::Device &busy = device([&](devsim::Options &o) {
            o.baud = 9600;  // a transfer of about a second
            o.cycles = 2;
            records.hook(o);
        });
        devsim::Device &idle = device([](devsim::Options &o) { o.powerOnAtStart = false; });
        FlashSettings s = settings();
        s.repeat = true;
        const QString report = m_dir.filePath(QStringLiteral("ended.jsonl"));
        QFile::remove(report);
        Station station(s, {{portOf(busy), true}, {portOf(idle), true}});
        QCOMPARE(station.openReport(report), QString());
        Units heard[2];
        station.setRunListener(0, &heard[0]);
        station.setRunListener(1, &heard[1]);
        const QString why = QStringLiteral("Stopped after the unit, as asked.");
        std::uint64_t askedAt = 0;
        heard[0].onProgress = [&](const FlashFigures &f) {
            // Compared with >=, not ==: progress may skip frames, since only the latest is told.
            // The zero check makes the request once, and the frame kept here is checked later to
            // prove that it came in mid-transfer.
            if (askedAt == 0 && f.frame >= 2) {
                askedAt = f.frame;
                station.endBeforeNextUnit(FlashResult::Interrupted, 130, why);
            }
        };
        std::optional<int> finished;
        connect(&station, &Station::finished, this, [&](int code) { finished = code; });
        station.start();
        QVERIFY(WaitFor([&] { return finished.has_value(); }, 15000));

        // Shows that the request fell before the last frame. At or after it the unit would have
        // been finishing anyway and the test would prove nothing.
        QVERIFY2(askedAt > 0 && askedAt < std::uint64_t(m_fx.records), QByteArray::number(askedAt).constData());
        // The unit counts as updated although the port's own end, checked below, is "interrupted":
        // the two are separate outcomes.
        QCOMPARE(heard[0].results(), QList<FlashResult>{FlashResult::Updated});
        // As the device saw it (its image goes with its next power-on, which may have come already).
        QVERIFY(WaitFor([&] { return !records.take().empty(); }));
        QCOMPARE(records.take().front().end, devsim::UnitEnd::Done);
        // The device accepted as many frames as the file has records, so the transfer was not cut
        // short by the request.
        QCOMPARE(records.take().front().summary.accepted, long(m_fx.records));
        QCOMPARE(heard[1].units.size(), std::size_t(0));  // a wait no device answered is no unit
        for (const Units &h : heard) {
            QCOMPARE(h.last->result, FlashResult::Interrupted);
            QCOMPARE(h.last->exitCode, 130);
            QCOMPARE(h.last->message, why);
        }
        QCOMPARE(*finished, 130);
        // The finished unit is on record; the next device is left alone.
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
        // One line for two ports, because the idle port had no unit to record.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(lines[0]).object()["result"].toString(), QStringLiteral("updated"));
        // The device comes on a second time, as its cycles allow. The pause then gives a station
        // still at work the time to react to it.
        QVERIFY(WaitUntil([&] { return busy.summary().cycle == 2; }, 3000));
        QTest::qWait(150);
        QCOMPARE(busy.summary().prompts, 0L);
        QVERIFY(idle.hostBytes().empty());
    }

    void eachPortWorksInItsOwnThreadAndTellsTheStationsThread()
    {
        // Paced, so that a transfer outlasts the progress interval several times.
        devsim::Device &a = device([](devsim::Options &o) { o.baud = 115200; });
        devsim::Device &b = device([](devsim::Options &o) { o.baud = 115200; });
        Station station(settings(), {{portOf(a), true}, {portOf(b), true}});
        QVERIFY(station.threaded());
        // Compared with the thread this test object lives in, so the ports' work runs neither
        // there nor, by the next line, on a common thread.
        QVERIFY(station.threadOf(0) != thread() && station.threadOf(1) != thread());
        QVERIFY(station.threadOf(0) != station.threadOf(1));
        station.setProgressInterval(20ms);
        // What each port's listener heard, in order, and on which thread.
        struct Heard : Units {
            QStringList order;
            bool elsewhere = false;
            void unitEnded(const FlashOutcome &o) override
            {
                order << QStringLiteral("unit");
                // The base version still has to run, or the unit would be missing from the list of
                // units.
                Units::unitEnded(o);
            }
        } heard[2];
        for (int i = 0; i < 2; ++i) {
            Heard &h = heard[i];
            h.onProgress = [&h, this](const FlashFigures &f) {
                h.order << QStringLiteral("progress %1").arg(f.frame);
                // Collected with |=, so a single call on a wrong thread stays visible however many
                // correct ones follow.
                h.elsewhere |= QThread::currentThread() != thread();
            };
            station.setRunListener(i, &h);
        }
        station.start();
        QVERIFY(WaitFor([&] { return station.isFinished(); }, 15000));
        QCOMPARE(station.exitCode(), 0);
        for (int i = 0; i < 2; ++i) {
            const Heard &h = heard[i];
            QVERIFY(!h.elsewhere);
            QCOMPARE(h.last->result, FlashResult::Updated);
            QCOMPARE(station.deviceOf(i), portOf(i ? b : a));
            // The latest progress only, yet the last one before the end is the whole file.
            QVERIFY2(h.order.size() >= 2 && h.order.size() <= m_fx.records, qPrintable(h.order.join(u',')));
            QCOMPARE(h.order.mid(h.order.size() - 2),
                     (QStringList{QStringLiteral("progress %1").arg(m_fx.records), QStringLiteral("unit")}));
        }
        QCOMPARE(BytesOf(a.image()), m_fx.data);
        QCOMPARE(BytesOf(b.image()), m_fx.data);
    }

    // Two ports write to one report. Each line is compared with the host's settings and with the
    // record of the very device it names, which is why the devices keep separate records.
    void reportRecordsEveryUnit()
    {
        const QString path = m_dir.filePath(QStringLiteral("units.jsonl"));
        QFile::remove(path);
        WriteFixture(path, "{\"kept\":true}\n");  // appended to, never overwritten
        Records &recA = m_records[0];
        Records &recB = m_records[1];
        devsim::Device &a = device([&](devsim::Options &o) {
            o.cycles = 1;
            o.nakEvery = 4;
            recA.hook(o);
        });
        devsim::Device &b = device([&](devsim::Options &o) {
            o.cycles = 1;
            recB.hook(o);
        });
        FlashSettings s = settings();
        s.repeat = true;
        // The count applies to each port, so two ports with two units each give the four lines
        // expected below.
        s.count = 2;
        Station station(s, {{portOf(a), true}, {portOf(b), true}});
        QCOMPARE(station.openReport(path), QString());
        station.start();
        QVERIFY(WaitFor([&] { return station.isFinished(); }, 15000));
        QCOMPARE(station.exitCode(), 0);

        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.startsWith("{\"kept\":true}\n") && text.endsWith('\n'));
        // Drops the line that was in the file before, leaving only the records of this station.
        const QList<QByteArray> lines = text.trimmed().split('\n').mid(1);
        QCOMPARE(lines.size(), 4);
        const QByteArray sha = QCryptographicHash::hash(m_fx.text, QCryptographicHash::Sha256).toHex();
        QMap<QString, int> perPort;
        QList<int> numbers;
        for (const QByteArray &line : lines) {
            QJsonParseError error;
            const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
            // A record keeps its full set of keys also when a value is unknown. Adding or removing
            // a key means changing this number.
            QCOMPARE(o.keys().size(), 25);
            const QString port = o["port"].toString();
            QVERIFY(port == portOf(a) || port == portOf(b));
            // The record's position among those of its own port, starting at 1. It serves below as
            // the index into the device's records, since the lines of one port come in the order
            // of its units, while those of two ports may alternate.
            const int unit = ++perPort[port];
            // One sequence for the report, whatever the port.
            QVERIFY(!numbers.contains(o["unit"].toInt()));
            numbers << o["unit"].toInt();
            QCOMPARE(o["device"].toString(), port);
            // isNull() is false for a key that is missing, so this also checks that both keys are
            // written, with null as their value.
            QVERIFY(o["usb"].isNull() && o["serial"].isNull());  // a pseudo-terminal has no USB identity
            QCOMPARE(o["file"].toString(), QFileInfo(m_file).absoluteFilePath());
            QCOMPARE(o["sha256"].toString().toLatin1(), sha);
            QCOMPARE(o["result"].toString(), QStringLiteral("updated"));
            QCOMPARE(o["exit"].toInt(), 0);
            QCOMPARE(o["message"].toString(), QStringLiteral("Device updated"));
            const QDateTime start = QDateTime::fromString(o["start"].toString(), Qt::ISODateWithMs);
            const QDateTime end = QDateTime::fromString(o["end"].toString(), Qt::ISODateWithMs);
            // The times are in UTC, marked by the Z, with milliseconds. The next check, within a
            // minute of now, would catch a local time passed off as UTC.
            QVERIFY(o["start"].toString().endsWith('Z') && start.isValid() && end.isValid() && start <= end);
            QVERIFY(qAbs(end.secsTo(QDateTime::currentDateTimeUtc())) < 60);
            // As the device saw the unit.
            const devsim::UnitRecord d = (port == portOf(a) ? recA : recB).take()[std::size_t(unit - 1)];
            QCOMPARE(d.end, devsim::UnitEnd::Done);
            QCOMPARE(o["frames"].toInteger(), qint64(d.summary.accepted));
            // Device a refuses every fourth frame and b none, so a count credited to the wrong
            // port would not match.
            QCOMPARE(o["resends"].toInteger(), qint64(d.summary.refused));
            // The transfer's own time, to the millisecond: a small file goes out in less than one.
            QVERIFY(o["seconds"].toDouble() >= 0 && o["seconds"].toDouble() <= start.msecsTo(end) / 1000.0 + 0.001);
            QCOMPARE(o["bytes"].toInteger(), qint64(FramesOf(m_fx.text).join().size()));
        }
        QCOMPARE(perPort.size(), 2);

        // A report that cannot be opened says why; nothing opens.
        Station other(s, {{portOf(a), true}});
        // A folder cannot be opened for writing, and the system's error comes back as the text. An
        // empty text is the sign of success, as in the checks of openReport() above.
        QCOMPARE(other.openReport(m_dir.path()), QStringLiteral("Is a directory (errno 21)"));
    }

    void unitWithoutFramesHasNoTransferTime_data()
    {
        // How a unit ends before its first frame; what the test does once the device is asked for.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("result");  // as recorded
        QTest::addRow("reset time-out") << "wait" << "timeout";
        QTest::addRow("reset command fails") << "command fails" << "reset-failed";
        QTest::addRow("reset command runs too long") << "command hangs" << "timeout";
        QTest::addRow("port gone while waiting, not back in time") << "unplug" << "timeout";
        // The port's name, a link, comes back naming what cannot be opened.
        QTest::addRow("port gone while waiting, back as something else") << "unplug, repoint" << "timeout";
        QTest::addRow("link lost while waiting") << "kill server" << "port-error";
        QTest::addRow("interrupted while waiting") << "interrupt" << "interrupted";
    }
    // Whichever way the unit ends, its record must show no frames and a transfer time of zero: the
    // time runs from the first frame, not from the opening of the port or the start of the wait.
    void unitWithoutFramesHasNoTransferTime()
    {
        QFETCH(QString, how);
        QFETCH(QString, result);
        devsim::Device &dev = device([](devsim::Options &o) { o.powerOnAtStart = false; });
        FlashSettings s = settings();
        const bool unplug = how.startsWith(QLatin1String("unplug"));
        // Short only where this limit is meant to end the unit. In the other rows 20 s keeps it
        // out of the way, so that the failure under test comes first.
        s.resetTimeout = how == QLatin1String("wait") || unplug ? 600ms : 20s;
        s.resetCommandLimit = 400ms;
        if (how == QLatin1String("command fails"))
            s.resetCommand = QStringLiteral("exit 3");
        else if (how == QLatin1String("command hangs"))
            s.resetCommand = QStringLiteral("exec sleep 30");
        StationPort port{portOf(dev), true};
        const QString link = m_dir.filePath(QStringLiteral("port-link"));
        if (how == QLatin1String("unplug, repoint")) {
            QFile::remove(link);
            // The station is given the link instead of the device's path, so the test can later
            // point the same name at something else.
            QVERIFY(QFile::link(port.port, link));
            port.port = link;
        }
        std::unique_ptr<Ser2Net> server;
        if (how == QLatin1String("kill server")) {
            QVERIFY2(!Ser2Net::Executable().isEmpty(), "ser2net is not installed: scripts/deps.sh installs it");
            // Serves the pseudo-terminal over the network, which gives a link that can be lost by
            // killing the server while the device itself stays as it is.
            server = std::make_unique<Ser2Net>(
                QList<Ser2Net::Accepter>{{Ser2Net::Kind::Raw, portOf(dev), QStringLiteral("115200n81"), 0}},
                m_dir.path());
            // start() answers with the reason for a failure; empty means that the server runs and
            // url() can be used.
            const QString why = server->start();
            QVERIFY2(why.isEmpty(), qPrintable(why));
            port.port = server->url(0);
        }
        const QString path = m_dir.filePath(QStringLiteral("no-frames.jsonl"));
        QFile::remove(path);
        Station station(s, {port});
        QCOMPARE(station.openReport(path), QString());
        Units heard;
        station.setRunListener(0, &heard);
        station.start();
        // Waits until the port is open and the device asked for. What follows must hit a waiting
        // unit, not a port still being opened.
        QVERIFY(WaitFor([&] { return heard.count(QStringLiteral("Please reset the device")) == 1; }));
        // Long enough after the port opened for a clock that began there to show.
        QTest::qWait(100);
        if (unplug)
            dev.unplug();
        if (how == QLatin1String("unplug, repoint")) {
            QVERIFY(QFile::remove(link));
            // The name now leads to a folder. It exists again, so the station tries it, but it
            // cannot be opened as a port, and the wait runs to its limit.
            QVERIFY(QFile::link(m_dir.path(), link));
        }
        else if (how == QLatin1String("kill server"))
            server->kill();
        else if (how == QLatin1String("interrupt"))
            station.interrupt(SIGINT);
        QVERIFY(WaitFor([&] { return station.isFinished(); }));

        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
        // One line also for the interrupted wait. Repeat is not set here, and the single wait is
        // then a unit; with repeat, an interrupted wait for the next device is none.
        QCOMPARE(lines.size(), 1);
        const QJsonObject o = QJsonDocument::fromJson(lines[0]).object();
        QCOMPARE(o["result"].toString(), result);
        // The default of -1 tells a missing key from a recorded zero.
        QCOMPARE(o["frames"].toInt(-1), 0);
        QVERIFY2(o["seconds"].isDouble() && o["seconds"].toDouble() == 0.0, lines[0].constData());
        // Checks the written text, not just its value: three decimals, also for zero. Parsing the
        // line as JSON would lose that.
        QVERIFY(lines[0].contains("\"seconds\":0.000,"));
        QCOMPARE(heard.last->figures.seconds, 0.0);
        if (how == QLatin1String("unplug, repoint")) {
            // Why the last reopen failed follows in the record as the person was told it, no
            // program's name inside it.
            QVERIFY2(o["message"].toString().contains(
                         QStringLiteral("; the last attempt to open it said:\ncannot open %1: ").arg(link)),
                     lines[0].constData());
        }
    }

    void reportRenamedOrDeletedWhileRunning_data()
    {
        QTest::addColumn<bool>("deleted");
        QTest::addRow("renamed: the records follow it") << false;
        QTest::addRow("deleted: the station stops") << true;
    }
    // Renaming and deleting look alike from the path, which is gone in both rows. After a rename
    // the records go on in the same file under its new name; after a deletion nobody could find
    // them, so the station stops with status 2.
    void reportRenamedOrDeletedWhileRunning()
    {
        QFETCH(bool, deleted);
        const QString path = m_dir.filePath(QStringLiteral("moving.jsonl"));
        const QString moved = m_dir.filePath(QStringLiteral("moved.jsonl"));
        QFile::remove(path);
        QFile::remove(moved);
        // Two cycles after the first power-on give three devices, as many as the count asks for.
        // In the deleted row the third must stay untouched.
        devsim::Device &dev = device([](devsim::Options &o) { o.cycles = 2; });
        FlashSettings s = settings();
        s.repeat = true;
        s.count = 3;
        Station station(s, {{portOf(dev), true}});
        QCOMPARE(station.openReport(path), QString());
        struct : StationListener {
            QStringList said;
            void message(Severity, const QString &text) override { said << text; }
        } told;
        station.setListener(&told);
        Units heard;
        station.setRunListener(0, &heard);
        // While the second unit is under way, the first on record.
        std::optional<bool> acted;
        heard.onProgress = [&](const FlashFigures &f) {
            // One unit ended and frame 1 under way places this at the start of the second unit.
            // The optional keeps it to one time and holds whether the file operation worked.
            if (heard.units.size() == 1 && f.frame == 1 && !acted)
                acted = deleted ? QFile::remove(path) : QFile::rename(path, moved);
        };
        station.start();
        QVERIFY(WaitFor([&] { return station.isFinished(); }, 15000));
        // False when the change was not made as well as when it failed. Without it the rest could
        // pass with the report never touched.
        QVERIFY(acted.value_or(false));
        QVERIFY(!QFileInfo::exists(path));
        if (!deleted) {
            QCOMPARE(station.exitCode(), 0);
            QCOMPARE(heard.results(), QList<FlashResult>(3, FlashResult::Updated));
            const QList<QByteArray> lines = ReadAllOf(moved).trimmed().split('\n');
            QCOMPARE(lines.size(), 3);
            // Numbers 1 to 3 in the one renamed file: the record from before the rename and those
            // after it are together, none lost or repeated.
            for (int i = 0; i < 3; ++i)
                QCOMPARE(QJsonDocument::fromJson(lines[i]).object()["unit"].toInt(), i + 1);
            QVERIFY2(told.said.isEmpty(), qPrintable(told.said.join('\n')));
            return;
        }
        // The unit under way was finished, and none after it began.
        QCOMPARE(station.exitCode(), 2);
        // The second unit was running when the file went and still counts as updated. It is the
        // station that ends with an error, not the unit.
        QCOMPARE(heard.results(), QList<FlashResult>(2, FlashResult::Updated));
        QCOMPARE(heard.last->exitCode, 2);
        QCOMPARE(heard.last->message, QStringLiteral("stopped: the report %1 cannot be written").arg(path));
        QVERIFY(heard.last->own);
        const QString said = told.said.join('\n');
        // The record that could not be written is passed on in the message, beginning with unit 2,
        // so what is known of that unit is not lost with the file.
        QVERIFY2(said.contains(QStringLiteral("cannot write the report %1: it was deleted; the station "
                                              "stops before the next unit. The record that was not written:\n{\"unit\":2,")
                                   .arg(path)),
                 qPrintable(said));
        QVERIFY(WaitUntil([&] { return dev.summary().cycle == 3; }, 3000));
        QTest::qWait(150);
        QCOMPARE(dev.summary().prompts, 0L);
    }

    void fileChangedBetweenUnitsIsNoUpdate_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addRow("read to its end") << QByteArray();
        // The reader stops at the Ctrl-Z and never sees the whole file: the file itself is compared.
        QTest::addRow("ended by Ctrl-Z") << QByteArray("\x1A trailing bytes nobody reads");
    }
    // A file too big to keep is read from the disk for each unit: a unit that took other content
    // than was checked is no update.
    void fileChangedBetweenUnitsIsNoUpdate()
    {
        QFETCH(QByteArray, tail);
        // Written before settings() is called, so the check and the facts cover the tail as well.
        WriteFixture(m_file, m_fx.text + tail);
        // The same shape, other bytes: every record is there, and it is still not the file checked.
        devsim::Device &dev = device([](devsim::Options &o) { o.cycles = 1; });
        FlashSettings s = settings();
        // A limit of 0 keeps no content in memory, however small the file, which stands in for one
        // too large to keep. The next line makes sure of it.
        s.facts = ReadFileFacts(m_file, 0);
        QVERIFY(!s.facts->content);
        s.repeat = true;
        Units heard;
        auto r = run(s, portOf(dev), heard);
        r->start();
        QVERIFY(WaitFor([&] { return heard.units.size() == 1; }));
        // The last argument gives other data bytes while the size and layout stay. The record
        // count is compared below, so counting records could not tell the two files apart.
        const HexFixture other = MakeHex(0x08000000, 18 * 16, 16, "\r\n", 99);
        QCOMPARE(other.records, m_fx.records);
        WriteFixture(m_file, other.text + tail);
        QVERIFY(WaitFor([&] { return heard.units.size() == 2; }));
        r->interrupt(SIGINT);
        QVERIFY(WaitFor([&] { return heard.last.has_value(); }));
        QCOMPARE(heard.results(), (QList<FlashResult>{FlashResult::Updated, FlashResult::FileError}));
        QCOMPARE(heard.units[1].exitCode, 2);
        // The hash in the message is the one taken at the check, so a person can find out which
        // file had been meant.
        QVERIFY2(heard.units[1].message.contains(QStringLiteral("changed after it was checked (its SHA-256 then was %1)")
                                                     .arg(QString::fromLatin1(s.facts->sha256))),
                 qPrintable(heard.units[1].message));
        // Looks only at what was said since the last device was found. The first unit rightly said
        // "Device updated", and searching all the remarks would find that one.
        QVERIFY(!heard.said.mid(heard.said.lastIndexOf(QStringLiteral("Device in bootloader mode")))
                     .contains(QStringLiteral("Device updated")));
    }

    void fileChangedStopsTheStation_data()
    {
        QTest::addColumn<bool>("kept");  // the file's content is kept in memory, or read for each unit
        QTest::addColumn<QString>("change");
        // Two ways of holding the file times three ways of changing it make six rows. Keeping the
        // content in memory must not hide a change on the disk.
        for (bool kept : {true, false}) {
            const char *how = kept ? "kept" : "read for each unit";
            QTest::addRow("%s, rewritten", how) << kept << QStringLiteral("rewritten");
            QTest::addRow("%s, renamed over", how) << kept << QStringLiteral("renamed over");
            QTest::addRow("%s, removed", how) << kept << QStringLiteral("removed");
        }
    }
    // Once the file on the disk is not the one checked, the station takes no new unit with either:
    // every port stops before its next unit, and says why.
    void fileChangedStopsTheStation()
    {
        QFETCH(bool, kept);
        QFETCH(QString, change);
        // One unit on the first port; the second port's device is never switched on.
        devsim::Device &a = device();
        devsim::Device &b = device([](devsim::Options &o) { o.powerOnAtStart = false; });
        FlashSettings s = settings();
        if (!kept)
            s.facts = ReadFileFacts(m_file, 0);
        s.repeat = true;
        Station station(s, {{portOf(a), true}, {portOf(b), true}});
        struct : StationListener {
            QStringList said;
            void message(Severity, const QString &text) override { said << text; }
        } told;
        station.setListener(&told);
        Units heardA, heardB;
        station.setRunListener(0, &heardA);
        station.setRunListener(1, &heardB);
        station.start();
        // The change is made once the first port has finished a unit, when both ports are waiting
        // or about to wait for a device.
        QVERIFY(WaitFor([&] { return heardA.units.size() == 1; }));
        const HexFixture other = MakeHex(0x08000000, 18 * 16, 16, "\r\n", 99);
        if (change == QLatin1String("rewritten")) {
            WriteFixture(m_file, other.text);
        } else if (change == QLatin1String("renamed over")) {
            const QString next = WriteFixture(m_dir.filePath(QStringLiteral("next.hex")), other.text);
            // The system call replaces an existing file in one step. QFile::rename() would refuse,
            // because the target exists.
            QVERIFY(::rename(QFile::encodeName(next).constData(), QFile::encodeName(m_file).constData()) == 0);
        } else {
            QVERIFY(QFile::remove(m_file));
        }
        QVERIFY(WaitFor([&] { return station.isFinished(); }, 10000));
        QCOMPARE(station.exitCode(), 2);
        const QString why = QStringLiteral("the firmware file changed on disk after it was checked; the station stopped");
        for (Units *heard : {&heardA, &heardB}) {
            QVERIFY(heard->last.has_value());
            // The error belongs to the end of each port's run. The units before it, checked below,
            // stay updated.
            QCOMPARE(heard->last->result, FlashResult::FileError);
            QCOMPARE(heard->last->exitCode, 2);
            QCOMPARE(heard->last->message, why);
            for (const FlashOutcome &unit : heard->units)
                QCOMPARE(unit.result, FlashResult::Updated);
        }
        // Said once for the station, although two ports stopped for the same reason.
        QCOMPARE(told.said, QStringList{why});
        // The device that was never switched on was asked for nothing after the change; the other
        // holds the checked image.
        QCOMPARE(BytesOf(a.image()), m_fx.data);
        QCOMPARE(b.summary().prompts, 0L);
    }

    // A Ctrl-Z ends the text only at the start of a line, that is at the start of the file or
    // after LF. It is itself counted among the bytes taken, and what follows it is not.
    void checkAndReaderTakeTheSameBytes_data()
    {
        // The file, and how many of its bytes a reader of its lines takes.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("taken");
        // 11 characters and CR LF make 13 bytes, the unit for the numbers in the rows below.
        const QByteArray line = ":00000001FF\r\n";
        QTest::addRow("no Ctrl-Z") << line + line << int(2 * line.size());
        // The Ctrl-Z is the first byte, so it alone is taken and the line after it is not read.
        QTest::addRow("Ctrl-Z first") << QByteArray("\x1A") + line << 1;
        // 13 bytes of the first line and the Ctrl-Z give 14.
        QTest::addRow("after CR LF") << line + "\x1A" + line << int(line.size() + 1);
        // Here the line ends with LF only: 12 bytes and the first Ctrl-Z give 13. The second one
        // is already past the end.
        QTest::addRow("after LF") << QByteArray(":00000001FF\n\x1A\x1A") << 13;
        // A lone CR does not end the line, so the first Ctrl-Z is an ordinary byte: 12 + 1 + 1 for
        // the LF, and the second Ctrl-Z at the start of the next line makes 15.
        QTest::addRow("after a lone CR: inside a line")
            << QByteArray(":00000001FF\r\x1A\n\x1Arest") << 15;
        // The Ctrl-Z stands inside the line, so all 14 bytes are taken: 5 + 1 + 6 + 2. The literal
        // is split because the hex digits after \x1A would otherwise be read as part of the
        // escape.
        QTest::addRow("inside a line only") << QByteArray(":0000\x1A" "0001FF\r\n") << 14;
        // Where the reader's buffer and the check's blocks end: 64 KiB.
        QByteArray big;
        // Stops at 5041 lines, 65,533 bytes. The fill below then adds two characters, so that
        // exactly one more byte completes the block of 65,536.
        while (big.size() < 64 * 1024 - line.size())
            big += line;
        const QByteArray fill(64 * 1024 - 1 - big.size(), 'x');
        QTest::addRow("first byte of a block, LF the last of the one before")
            << big + fill + "\n\x1A" + line << 64 * 1024 + 1;
        // The y is the last byte of the block and the Ctrl-Z the first of the next, but still
        // inside a line. LF and the second Ctrl-Z follow, three bytes past the block. Forgetting
        // at the block's edge whether a line had just ended would give another number here.
        QTest::addRow("first byte of a block, inside a line") << big + fill + "y\x1A\n\x1A" << 64 * 1024 + 3;
    }
    // Two pieces of code read the file separately: the check by blocks and the reader by lines.
    // Their hashes of the bytes taken must agree, or an unchanged file would look changed.
    void checkAndReaderTakeTheSameBytes()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, taken);
        const QString path = WriteFixture(m_dir.filePath(QStringLiteral("taken.hex")), text);
        const FileFacts facts = ReadFileFacts(path);
        // The hash of the whole file goes on covering the bytes after a Ctrl-Z, unlike the one of
        // the bytes taken.
        QCOMPARE(facts.sha256, QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
        const QByteArray expected = QCryptographicHash::hash(text.left(taken), QCryptographicHash::Sha256).toHex();
        QCOMPARE(facts.takenSha256, expected);
        ostra::HexLineReader reader;
        reader.open(path, true);
        ostra::HexLineReader::Line l;
        while (reader.next(l)) {
            // While lines are still coming there is no digest, so a hash of half a file cannot be
            // mistaken for the result.
            QVERIFY(reader.takenDigest().isEmpty());
        }
        QCOMPARE(reader.takenDigest().toHex(), expected);
        reader.close();
        // Closing the reader does not lose the digest, so it can be asked for after the file is
        // released.
        QCOMPARE(reader.takenDigest().toHex(), expected);
    }

    void replacedFileIsUpdatedOnlyWithTheCheckedContent_data()
    {
        // The checked file's name gets another file (renamed over it) before the device asks for
        // it; during the transfer that name is then removed, left, or given back the checked file.
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<QString>("then");
        QTest::addColumn<bool>("sameContent");  // the file put in its place is a copy of the checked one
        QTest::addColumn<bool>("kept");         // the checked content is kept in memory
        const QByteArray ctrlZ("\x1A trailing bytes nobody reads");
        // Two ways of holding the content, two endings and three fates of the name make 12 rows;
        // the two below put a copy with the same content in place.
        for (bool kept : {true, false})
            for (const auto &[ending, tail] : {std::pair{"read to its end", QByteArray()}, std::pair{"ended by Ctrl-Z", ctrlZ}})
                for (const char *then : {"removed", "left", "put back"})
                    QTest::addRow("%s, %s, replaced then %s", kept ? "kept" : "read", ending, then)
                        << tail << QString::fromLatin1(then) << false << kept;
        // The counterpart of the rows above: another file, but the same bytes. Here the unit must
        // count as updated, since the content decides and not the identity of the file.
        QTest::addRow("read, ended by Ctrl-Z, a copy then removed") << ctrlZ << QStringLiteral("removed") << true << false;
        QTest::addRow("read, read to its end, a copy then removed") << QByteArray() << QStringLiteral("removed") << true << false;
    }
    void replacedFileIsUpdatedOnlyWithTheCheckedContent()
    {
        QFETCH(QByteArray, tail);
        QFETCH(QString, then);
        QFETCH(bool, sameContent);
        QFETCH(bool, kept);
        WriteFixture(m_file, m_fx.text + tail);
        FlashSettings s = settings();
        if (!kept)
            s.facts = ReadFileFacts(m_file, 0);
        const QString saved = m_dir.filePath(QStringLiteral("checked.hex"));
        const QString other = m_dir.filePath(QStringLiteral("other.hex"));
        // A second name from an earlier row would make the link() call below fail, as it does not
        // replace an existing file.
        QFile::remove(saved);
        // The same shape, other bytes: every record is there, and it is still not the file checked.
        const HexFixture b = sameContent ? m_fx : MakeHex(0x08000000, 18 * 16, 16, "\r\n", 99);
        QCOMPARE(b.records, m_fx.records);
        WriteFixture(other, b.text + tail);

        // Off until the files have been exchanged, which puts the replacement before the moment
        // the device asks for the firmware.
        devsim::Device &dev = device([](devsim::Options &o) { o.powerOnAtStart = false; });
        Units heard;
        std::optional<bool> acted;
        heard.onProgress = [&](const FlashFigures &f) {
            if (f.frame != 3 || acted)
                return;
            // Runs once, at frame 3. For "left" nothing is done and the step counts as successful;
            // for "put back" the system call is used because the name is taken and has to be
            // replaced.
            acted = then == QLatin1String("removed") ? QFile::remove(m_file)
                : then == QLatin1String("put back")
                ? ::rename(QFile::encodeName(saved).constData(), QFile::encodeName(m_file).constData()) == 0
                : true;
        };
        auto r = run(s, portOf(dev), heard);
        r->start();
        // By now the file has passed its check and the run waits for a device, so the exchange
        // falls between the check and the transfer.
        QVERIFY(WaitFor([&] { return heard.count(QStringLiteral("Please reset the device")) == 1; }));
        // The checked file keeps a second name, to be given back later.
        QVERIFY(::link(QFile::encodeName(m_file).constData(), QFile::encodeName(saved).constData()) == 0);
        // Comes after the second name is made. The other way round, the checked file would have
        // lost its only name and could not be put back.
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(m_file).constData()) == 0);
        dev.powerOn();
        QVERIFY(WaitFor([&] { return heard.last.has_value(); }));
        QVERIFY(acted.value_or(false));

        if (kept) {
            // What was checked is what went out, whatever came of the name.
            QCOMPARE(BytesOf(dev.image()), m_fx.data);
            QCOMPARE(heard.last->result, FlashResult::Updated);
            return;
        }
        // Read for the unit: the device holds what was there when it asked, whatever came of the
        // name afterwards, and only the checked content is an update.
        QCOMPARE(BytesOf(dev.image()), b.data);
        // Judged by what the device holds, not by what the row intended. The comparison after it
        // makes sure that both agree, so a row cannot pass without testing its case.
        const bool gotChecked = BytesOf(dev.image()) == m_fx.data;
        QCOMPARE(gotChecked, sameContent);
        // Holds both ways: checked content must count as an update, and other content must not.
        QVERIFY2((heard.last->result == FlashResult::Updated) == gotChecked, qPrintable(heard.all()));
        if (!gotChecked) {
            QCOMPARE(heard.last->result, FlashResult::FileError);
            QCOMPARE(heard.last->exitCode, 2);
            // Found at the end of the unit, or by the reader at the end of the file (the name then
            // leads to another file than the one it read).
            QVERIFY2(heard.last->message.contains(QStringLiteral("changed")), qPrintable(heard.last->message));
            QVERIFY2(!heard.said.contains(QStringLiteral("Device updated")), qPrintable(heard.all()));
        }
    }
};

// Runs the tests under a QCoreApplication, so there is an event loop for the ports and timers but
// no display is needed. The generated file is included below because the class with Q_OBJECT is
// defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestStation)
#include "test_station.moc"
