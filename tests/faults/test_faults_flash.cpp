// The fault matrix through ostra-flash: the real program against the simulated device on
// pseudo-terminals, judged by its exit status, what it says, its peak memory and the bytes the device
// received. Time-outs, retry limits, a link lost while waiting or mid-transfer, Ctrl-C, a held port and
// a refused one are in the flash suite; these are the rest of the matrix.

#include "DeviceSim.h"
#include "FaultCases.h"
#include "FaultKit.h"
#include "FileFacts.h"
#include "HexFixture.h"
#include "PortNames.h"
#include "TestFiles.h"
#include "WaitFor.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace std::chrono_literals;

using faults::DeviceSetup;
using faults::MakeFile;

namespace {

const QString Flash = QStringLiteral(OSTRA_BIN_DIR "/ostra-flash");
// A GiB file is read whole and hashed before it is sent: seconds of CPU, and a sanitizer on a busy
// machine makes that many times more. A guard against a hang, no bound on the time.
constexpr int ReadGuardMs = 120000;

using faults::Change;
using faults::Deleted;
using faults::Renamed;
using faults::Truncated;
using faults::Unreadable;
using faults::Directory;
using faults::Appended;
using faults::Rewritten;
using faults::Replaced;
enum When { BeforeBang, DuringTransfer };

} // namespace

class TestFaultsFlash : public QObject {
    Q_OBJECT
    QTemporaryDir m_tmp;
    QString m_root;
    HexFixture m_fx;
    HexFixture m_big;  // beyond the feeder's 64 KiB block
    std::unique_ptr<devsim::Device> m_dev;
    long m_baselineKiB = 0;      // checking a small file
    long m_sendBaselineKiB = 0;  // sending it

    QString path(const QString &name) const { return m_root + QLatin1Char('/') + name; }

    QString firmware(const HexFixture &fx, const QString &name = QStringLiteral("fw.hex"))
    {
        const QString p = path(name);
        QDir().rmdir(p);
        return WriteFixture(p, fx.text);
    }

    devsim::Device &device(const DeviceSetup &set = {}, int alias = 0)
    {
        m_dev.reset();
        devsim::Options o;
        o.promptInterval = 20ms;
        if (alias) {
            o.aliasDir = ostra::PortsFolder().toStdString();
            o.aliasNumber = alias;
        }
        if (set)
            set(o);
        m_dev = std::make_unique<devsim::Device>(o);
        m_dev->start();
        return *m_dev;
    }
    QString port() const { return QString::fromStdString(m_dev->slavePath()); }

    static QString wireFault(const devsim::Device &dev, const HexFixture &fx)
    {
        return faults::offProtocol(BytesOf(dev.hostBytes()), FramesOf(fx.text), dev.summary().refused);
    }

    // The exit status; stderr added to `err`.
    static int finish(QProcess &p, QByteArray &err, int ms = 20000)
    {
        const ProgramEnd end = FinishProgram(p, ms);
        err += end.err;
        return end.code;
    }

    // The program as nobody where the test runs as root: root reads any file and opens any port.
    static QStringList unprivileged(QStringList args, QString &program)
    {
        if (::geteuid() != 0)
            return args;
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            return {};
        args.prepend(program);
        args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + args;
        program = setpriv;
        return args;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        QVERIFY(QFile::setPermissions(m_tmp.path(), QFileDevice::Permissions(0x7755)));
        m_root = m_tmp.path();
        qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toLocal8Bit());
        QVERIFY(QFileInfo::exists(Flash));
        m_fx = MakeHex(0x08000000, 40 * 16);
        m_big = MakeHex(0x08000000, 32 * 1024);
        QVERIFY(m_big.text.size() > 64 * 1024);
        // What checking a small file costs, to measure the others against. So short a run can end
        // between two looks at its memory on a busy machine; the highest of a few is the cost.
        for (int i = 0; i < 5; ++i) {
            const ChildRun small = RunMeasured(Flash, {"--check", firmware(m_fx)});
            QCOMPARE(small.code, 0);
            m_baselineKiB = std::max(m_baselineKiB, small.maxRssKiB);
        }
        // What sending it costs: the port and the event loop come on top (megabytes more under
        // AddressSanitizer), so a sent file is measured against this.
        for (int i = 0; i < 3; ++i) {
            device();
            const ChildRun sent = RunMeasured(Flash, {"--port", port(), firmware(m_fx)});
            QVERIFY2(sent.code == 0, sent.err.constData());
            m_sendBaselineKiB = std::max(m_sendBaselineKiB, sent.maxRssKiB);
        }
        m_dev.reset();
    }
    void cleanup()
    {
        m_dev.reset();
        ClearAliases();
    }

    void adapterPulledRightAfterTheLastAnswer()
    {
        // The update is complete when the end-of-file record is answered; the port going a moment
        // later changes nothing.
        const QString file = firmware(m_fx);
        devsim::Device &dev = device([&](devsim::Options &o) { o.unplugAfter = m_fx.records; });
        auto p = StartProgram(Flash, {"--port", port(), file});
        QByteArray err;
        const int code = finish(*p, err);
        QVERIFY2(code == 0, err.constData());
        QVERIFY(dev.waitDone(2s));
        QCOMPARE(BytesOf(dev.image()), m_fx.data);
        QVERIFY(err.contains("Device updated"));
        QVERIFY2(!err.contains("lost") && !err.contains("aborted"), err.constData());
    }

    void adapterPulledWhileWaitingCostsNoCpu()
    {
        // A pty whose other end is gone signals errors without end unless the port is closed at the
        // first; the tool then waits for the port to come back, asleep.
        const QString file = firmware(m_fx);
        devsim::Device &dev = device([](devsim::Options &o) { o.powerOnAtStart = false; }, 8);
        const ChildRun r = RunMeasured(
            Flash, {"--port", "COM8", "--reset-timeout", "1.5", file}, 30000,
            [&](const std::function<QByteArray()> &said) {
                QVERIFY(WaitUntil([&] { return said().contains("Please reset the device"); }));
                dev.unplug();
                QVERIFY(WaitUntil([&] { return dev.unplugged(); }));
                // As the system drops a vanished adapter's node: the number may soon be another port's.
                QVERIFY(PointAlias(8, path(QStringLiteral("unplugged"))));
            });
        qInfo("adapter pulled while waiting: %lld ms CPU in %lld ms", r.cpuMs, r.ms);
        QVERIFY2(r.code == 4, r.err.constData());
        QVERIFY2(r.err.contains("has gone") && r.err.contains("did not come back"), r.err.constData());
        // Start-up included (a quarter of a second under a sanitizer); a storm would keep a core busy
        // for the wait.
        QVERIFY2(r.cpuMs * 2 < r.ms, qPrintable(QString::number(r.cpuMs)));
    }

    void deviceMisbehavesButTakesTheFile_data()
    {
        QTest::addColumn<DeviceSetup>("setup");
        for (const faults::Misbehaviour &m : faults::misbehaviours())
            QTest::addRow("%s", m.row) << m.setup;
    }
    void deviceMisbehavesButTakesTheFile()
    {
        QFETCH(DeviceSetup, setup);
        const QString file = firmware(m_fx);
        devsim::Device &dev = device(setup);
        auto p = StartProgram(Flash, {"--port", port(), file});
        QByteArray err;
        QVERIFY2(finish(*p, err) == 0, err.constData());
        QVERIFY(dev.waitDone(2s));
        QCOMPARE(BytesOf(dev.image()), m_fx.data);
        QCOMPARE(dev.summary().refused, 0L);
        QCOMPARE(dev.summary().violations, 0L);
        QVERIFY2(wireFault(dev, m_fx).isEmpty(), qPrintable(wireFault(dev, m_fx)));
    }

    void fileChangesUnderTheUpdate_data()
    {
        // Whatever becomes of the file once it was checked, the device gets what was checked: the
        // content read before the port opened is what goes out.
        QTest::addColumn<int>("change");
        QTest::addColumn<int>("when");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("says");   // %1: the file
        QTest::addColumn<bool>("oneBlock");  // the file is read in one go, not beyond the feeder's block
        for (const auto &[name, change] : {std::pair{"deleted", Deleted}, std::pair{"renamed", Renamed},
                                           std::pair{"unreadable", Unreadable}, std::pair{"a directory", Directory},
                                           std::pair{"emptied", Truncated}})
            QTest::addRow("%s before \"!\"", name) << int(change) << int(BeforeBang) << 0 << QString() << false;
        for (const auto &[name, change] : {std::pair{"deleted", Deleted}, std::pair{"renamed", Renamed},
                                           std::pair{"unreadable", Unreadable}, std::pair{"a directory", Directory}})
            QTest::addRow("%s during the transfer", name) << int(change) << int(DuringTransfer) << 0 << QString() << false;
        for (bool oneBlock : {false, true}) {
            const char *size = oneBlock ? "read in one go" : "beyond one block";
            for (const auto &[name, change] : {std::pair{"emptied", Truncated}, std::pair{"appended to", Appended},
                                               std::pair{"rewritten in place", Rewritten},
                                               std::pair{"another file renamed over it", Replaced}})
                QTest::addRow("%s during the transfer, %s", name, size)
                    << int(change) << int(DuringTransfer) << 0 << QString() << oneBlock;
        }
    }
    void fileChangesUnderTheUpdate()
    {
        QFETCH(int, change);
        QFETCH(int, when);
        QFETCH(int, exit);
        QFETCH(QString, says);
        QFETCH(bool, oneBlock);
        const HexFixture &fx = oneBlock ? m_fx : m_big;
        const QString file = firmware(fx);
        devsim::Device &dev = device([&](devsim::Options &o) {
            o.powerOnAtStart = false;
            o.flashUs = oneBlock ? 20000 : 200;  // the transfer lasts long enough to be caught in it
        });
        QString program = Flash;
        QStringList args{"--port", port(), file};
        if (change == Unreadable) {
            args = unprivileged(args, program);
            if (args.isEmpty())
                QSKIP("running as root without setpriv to run as another user");
            QVERIFY(QFile::setPermissions(port(), QFileDevice::Permissions(0x6666)));
            if (const QString stale = LockFileOf(port()); !stale.isEmpty())
                QFile::remove(stale);  // root's, it would refuse nobody as busy
        }
        auto apply = [&] { QVERIFY(faults::applyChange(Change(change), file)); };
        auto p = StartProgram(program, args);
        QByteArray err;
        QVERIFY2(WaitForStderr(*p, err, "Please reset the device"), err.constData());
        if (when == BeforeBang)
            apply();
        dev.powerOn();
        if (when == DuringTransfer) {
            QVERIFY(WaitUntil([&] { return dev.summary().accepted >= 3; }));
            apply();
        }
        const int code = finish(*p, err);
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QDir().rmdir(file);
        QVERIFY2(code == exit, err.constData());
        QCOMPARE(dev.summary().violations, 0L);
        QVERIFY2(wireFault(dev, fx).isEmpty(), qPrintable(wireFault(dev, fx)));
        if (exit == 0) {
            QVERIFY(dev.waitDone(2s));
            QCOMPARE(BytesOf(dev.image()), fx.data);
            return;
        }
        QVERIFY2(err.contains(says.arg(file).toLocal8Bit()), err.constData());
        QVERIFY2(err.contains("Device update aborted") || err.contains("must be updated again"), err.constData());
        QVERIFY2(!err.contains("Device updated"), err.constData());
        // A file read in one go went out whole, as it was when it was opened. The device counts it
        // done just after its answer, which the host may act on first.
        if (oneBlock) {
            QVERIFY(dev.waitDone(2s));
            QCOMPARE(BytesOf(dev.image()), fx.data);
        } else {
            QVERIFY(!dev.summary().done);
        }
    }

    void filesThatAreNoFirmware_data()
    {
        // How each file is made; whether --check finds it clean; how sending it unchecked ends and
        // after how many frames.
        QTest::addColumn<QString>("name");
        QTest::addColumn<MakeFile>("make");
        QTest::addColumn<bool>("clean");
        QTest::addColumn<int>("sentExit");
        QTest::addColumn<int>("frames");
        for (const faults::OddFile &f : faults::oddFiles(m_fx))
            QTest::addRow("%s", f.row) << f.name << f.make << f.clean << (f.tooLong ? 1 : 0) << f.frames;
    }
    void filesThatAreNoFirmware()
    {
        QFETCH(QString, name);
        QFETCH(MakeFile, make);
        QFETCH(bool, clean);
        QFETCH(int, sentExit);
        QFETCH(int, frames);
        const QString file = path(name);
        QVERIFY(make(file));
        struct Remove {
            QString f;
            ~Remove() { QFile::remove(f); }
        } remove{file};

        const ChildRun check = RunMeasured(Flash, {"--check", file}, ReadGuardMs);
        const long growth = check.maxRssKiB - m_baselineKiB;
        qInfo("%s: --check in %lld ms, peak memory %+ld KiB against a small file", qPrintable(name), check.ms, growth);
        QVERIFY2(check.code == (clean ? 0 : 1), check.err.constData());
        // What holding the 10 MB line or the GiB would cost is far more; a sanitizer's allocator
        // adds up to 2 MiB of its own here.
        QVERIFY2(growth < 6144, qPrintable(QString::number(growth)));
        if (clean) {
            QVERIFY(check.out.isEmpty());
            QVERIFY2(check.err.contains(" clean: "), check.err.constData());
        } else {
            QVERIFY(check.out.startsWith(file.toUtf8() + ':'));
        }

        // Checked first, a faulty file never reaches the port.
        devsim::Device &dev = device();
        if (!clean) {
            const ChildRun refused = RunMeasured(Flash, {"--port", port(), file}, ReadGuardMs);
            QCOMPARE(refused.code, 1);
            QVERIFY2(refused.err.contains("nothing was sent"), refused.err.constData());
            QVERIFY(dev.hostBytes().empty());
        }
        const QStringList send = clean ? QStringList{"--port", port(), file}
                                       : QStringList{"--no-check", "--port", port(), file};
        const ChildRun sent = RunMeasured(Flash, send, ReadGuardMs);
        const long sentGrowth = sent.maxRssKiB - m_sendBaselineKiB;
        qInfo("%s: sent in %lld ms, peak memory %+ld KiB against a small file", qPrintable(name), sent.ms, sentGrowth);
        QVERIFY2(sent.code == sentExit, sent.err.constData());
        // What is sent is the content read before the port opened, kept whole up to its bound: no
        // more than that, whatever its lines.
        const long kept = long(std::min<qint64>(QFileInfo(file).size(), flash::MaxKeptContent) / 1024);
        QVERIFY2(sentGrowth < kept + 6144, qPrintable(QStringLiteral("%1 KiB, %2 KiB kept").arg(sentGrowth).arg(kept)));
        QCOMPARE(dev.summary().frames, long(frames));
        QCOMPARE(dev.summary().violations, 0L);
        if (sentExit == 1)
            QVERIFY2(sent.err.contains("is longer than a frame holds"), sent.err.constData());
        if (frames == m_fx.records && sentExit == 0)
            QCOMPARE(BytesOf(dev.image()), m_fx.data);
    }

    void portHeldByAnotherProgram_data()
    {
        QTest::addColumn<int>("endsWith");
        QTest::addRow("until it quits") << int(SIGTERM);
        QTest::addRow("until it is killed, leaving its lock file") << int(SIGKILL);
    }
    void portHeldByAnotherProgram()
    {
        QFETCH(int, endsWith);
        const QString file = firmware(m_fx);
        devsim::Device &dev = device([](devsim::Options &o) { o.powerOnAtStart = false; });
        auto holder = StartProgram(Flash, {"--reset-timeout", "0", "--port", port(), file});
        QByteArray held;
        QVERIFY(WaitForStderr(*holder, held, "Please reset the device"));

        auto second = StartProgram(Flash, {"--port", port(), file});
        QByteArray err;
        QCOMPARE(finish(*second, err), 3);
        QVERIFY2(err.contains("in use by another program"), err.constData());

        ::kill(pid_t(holder->processId()), endsWith);
        QVERIFY(holder->waitForFinished(5000));
        if (endsWith == SIGKILL)
            QVERIFY2(!LockFileOf(port()).isEmpty(), "the killed holder left no lock file");
        auto third = StartProgram(Flash, {"--port", port(), file});
        err.clear();
        QVERIFY(WaitForStderr(*third, err, "Please reset the device"));
        dev.powerOn();
        QVERIFY2(finish(*third, err) == 0, err.constData());
        QCOMPARE(BytesOf(dev.image()), m_fx.data);
    }

    void badPortNumberTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addRow("plus sign") << "COM+1";
        QTest::addRow("minus sign") << "COM-1";
        QTest::addRow("space") << "COM 1";
        QTest::addRow("path") << "COM1/../../tmp/x";
        QTest::addRow("relative device path") << "pts/0";
        QTest::addRow("400 digits") << QStringLiteral("COM") + QString(400, QLatin1Char('9'));
        QTest::addRow("Arabic-Indic digit") << QStringLiteral("COM١");
        QTest::addRow("fullwidth digit") << QStringLiteral("COM１");
    }
    void badPortNumberTexts()
    {
        QFETCH(QString, text);
        // A live port behind COM1, where a lenient reading would land.
        devsim::Device &dev = device({}, 1);
        const ChildRun r = RunMeasured(Flash, {"--port", text, firmware(m_fx)});
        QVERIFY2(r.code == 2, r.err.constData());
        QVERIFY2(r.err.contains("--port wants COMn"), r.err.constData());
        QVERIFY(!r.err.contains("opened"));
        QThread::msleep(50);
        QVERIFY(dev.hostBytes().empty());
    }
};

QTEST_GUILESS_MAIN(TestFaultsFlash)
#include "test_faults_flash.moc"
