// The fault matrix through the window: the real window offscreen with its notices answered by the
// test, against the simulated device on pseudo-terminals. The adapter is pulled, the device refuses,
// falls silent, is noisy or floods; the file changes under the update or is no firmware at all; the
// port is held, refused or misnamed; the window is closed in every state. Every case ends with a
// clear notice, the state recovered, and nothing on the wire that the protocol does not send.

#include "DeviceSim.h"
#include "FaultCases.h"
#include "FaultKit.h"
#include "FormCOM.h"
#include "HexFixture.h"
#include "ModalOperator.h"
#include "PortNames.h"
#include "PortNumberBox.h"
#include "TestFiles.h"
#include "WaitFor.h"
#include "WindowTestKit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using namespace ostra;
using namespace std::chrono_literals;

using faults::DeviceSetup;

namespace {

const QString PleaseReset = QStringLiteral("Please reset the device");
const QString Updated = QStringLiteral("Device updated");
const QString Aborted = QStringLiteral("Device update aborted");
// The window shows a notice's CR as a line break.
const QString PortError = QStringLiteral("EComPort error raised, with message:\n");
const QString LinkLost = PortError + QStringLiteral("Connection to com port lost (Error: ");

QString openFailed(int code)
{
    return PortError + QStringLiteral("Unable to open com port (Error: %1)").arg(code);
}

// The notice of a file error: "<operation> "<path>": <reason>[ (Error: n)]".
QString fileNotice(const char *operation, const QString &path)
{
    return QStringLiteral("EHexFile error raised, with message:\n%1 \"%2\": ").arg(QLatin1String(operation), path);
}

QString reasonOf(int code)
{
    return QString::fromLocal8Bit(std::strerror(code)) + QStringLiteral(" (Error: %1)").arg(code);
}

// Looks at the window at chosen frames of a transfer.
struct Watch : IUpdateObserver {
    std::function<void(int accepted)> onAccepted;
    int accepted = 0;
    void FrameAccepted(const TProgress &) override
    {
        ++accepted;
        if (onAccepted)
            onAccepted(accepted);
    }
};

enum Moment { WaitingForReset, ResetNoticeOpen, MidTransfer, MidTransferResourceError, FinalNoticeOpen };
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

class TestFaultsWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_tmp;
    QString m_root;
    HexFixture m_fx;       // 40 records of 16 bytes
    HexFixture m_big;      // beyond the feeder's 64 KiB block
    std::unique_ptr<TFormMain> w;

    QString path(const QString &name) const { return m_root + QLatin1Char('/') + name; }

    QString firmware(const HexFixture &fx, const QString &name = QStringLiteral("fw.hex"))
    {
        const QString p = path(name);
        QDir().rmdir(p);  // left by a case that made the name a directory
        QFile::setPermissions(p, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        return WriteFixture(p, fx.text);
    }

    // A device at COMn, switched off until the test switches it on.
    static std::unique_ptr<devsim::Device> device(int n, const DeviceSetup &set = {})
    {
        devsim::Options o;
        o.powerOnAtStart = false;
        o.promptInterval = 20ms;
        o.aliasDir = PortsFolder().toStdString();
        o.aliasNumber = n;
        if (set)
            set(o);
        auto d = std::make_unique<devsim::Device>(o);
        d->start();
        return d;
    }

    // As the operator: the file, the port number, Connect.
    void connectTo(const QString &file, int n)
    {
        w->Edit1->setText(file);
        w->PortNumber->setText(QString::number(n));
        QTest::mouseClick(w->Button1, Qt::LeftButton);
    }

    bool idleAfterTheEnd() const
    {
        return w->Button1->isEnabled() && w->Button2->isEnabled() && !w->Controller.Feeder().IsOpen()
            && !w->Controller.AwaitingReply();
    }

    // A lock file for a port just made can only be a dead holder's; one owned by root would refuse
    // an unprivileged open as busy.
    static QString wireFault(const devsim::Device &dev, const HexFixture &fx)
    {
        return faults::offProtocol(BytesOf(dev.hostBytes()), FramesOf(fx.text), dev.summary().refused);
    }

    // The device switched on (unless it came back on by itself), the update through to "Device
    // updated", and the device's image the file's.
    void updateCompletes(devsim::Device &dev, const HexFixture &fx, ModalOperator &op, bool switchOn = true)
    {
        op.notices.clear();
        if (switchOn)
            dev.powerOn();
        const bool ended = WaitFor([&] { return op.texts().contains(Updated); }, 20000);
        QVERIFY2(ended, qPrintable(QStringLiteral("%1 / %2 / %3 / prompts %4 frames %5 host %6 unplugged %7")
                                       .arg(op.texts().join('|'), w->StatusPanel->text(),
                                            QLatin1String(StateName(w->Controller.State())))
                                       .arg(dev.summary().prompts)
                                       .arg(dev.summary().frames)
                                       .arg(dev.hostBytes().size())
                                       .arg(dev.unplugged())));
        QVERIFY(dev.waitDone(2s));
        QCOMPARE(w->StatusPanel->text(), Updated);
        QCOMPARE(BytesOf(dev.image()), fx.data);
        QVERIFY(idleAfterTheEnd());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // Reachable by the unprivileged cases.
        QVERIFY(QFile::setPermissions(m_tmp.path(), QFileDevice::Permissions(0x7755)));
        m_root = m_tmp.path();
        qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toLocal8Bit());
        QApplication::setQuitOnLastWindowClosed(false);
        InitApplication();
        m_fx = MakeHex(0x08000000, 40 * 16);
        m_big = MakeHex(0x08000000, 32 * 1024);
        QVERIFY(m_big.text.size() > 64 * 1024);
    }
    void init()
    {
        w = std::make_unique<TFormMain>();
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
    }
    void cleanup()
    {
        w.reset();
        ClearAliases();
    }

    // --- the adapter pulled -------------------------------------------------------------------

    void adapterPulled_data()
    {
        QTest::addColumn<int>("moment");
        QTest::addRow("while waiting for the reset") << int(WaitingForReset);
        QTest::addRow("while the reset notice is open") << int(ResetNoticeOpen);
        QTest::addRow("mid-transfer, the pty's other end gone") << int(MidTransfer);
        QTest::addRow("mid-transfer, an adapter reporting ResourceError") << int(MidTransferResourceError);
        QTest::addRow("while the final notice is open") << int(FinalNoticeOpen);
    }
    void adapterPulled()
    {
        QFETCH(int, moment);
        const QString file = firmware(m_fx);
        auto dev = device(21);
        ModalOperator op;
        Watch watch;
        w->Controller.SetObserver(&watch);
        bool pulled = false;
        auto pull = [&] {
            if (!pulled) {
                pulled = true;
                dev->unplug();
            }
        };
        QElapsedTimer closedFor;
        op.answer = [&](QMessageBox *box) {
            if (moment == ResetNoticeOpen && box->text() == PleaseReset) {
                pull();
                return op.texts().size() > 1;  // the error came while this notice stood
            }
            if (moment == FinalNoticeOpen && box->text() == Updated) {
                pull();
                if (w->ComPort.Connected())
                    return false;
                if (!closedFor.isValid())
                    closedFor.start();
                return closedFor.elapsed() > 100;  // a storm would show while the handler is held
            }
            return true;
        };
        watch.onAccepted = [&](int n) {
            if (n != 5)
                return;
            if (moment == MidTransfer)
                pull();
            if (moment == MidTransferResourceError)
                for (int i = 0; i < 1000; ++i)
                    Q_EMIT w->ComPort.Serial().errorOccurred(QSerialPort::ResourceError);
        };

        connectTo(file, 21);
        if (moment == WaitingForReset)
            pull();
        else if (moment != ResetNoticeOpen)
            dev->powerOn();
        QVERIFY2(WaitFor([&] { return op.texts().filter(PortError).size() == 1
                                      && QApplication::activeModalWidget() == nullptr; }),
                 qPrintable(op.texts().join('|')));
        QVERIFY(!op.gaveUp);

        QStringList expected{PleaseReset};
        if (moment == FinalNoticeOpen)
            expected << Updated;
        QCOMPARE(op.texts().size(), expected.size() + 1);
        QCOMPARE(op.texts().mid(0, expected.size()), expected);
        // The read that finds the line gone or, mid-transfer, the next frame's write if it comes
        // first: both tell the same loss. The port signals it once, or not at all when the write
        // met it first; never a storm. A signal on a line that still works carries no system code.
        const QString failure = op.texts().last();
        QVERIFY2(moment == MidTransferResourceError ? failure == PortError + QStringLiteral("Connection to com port lost")
                                                    : failure == LinkLost + QStringLiteral("5)"),
                 qPrintable(failure));
        const long signalled = w->ComPort.ErrorSignals();
        QVERIFY2(moment == MidTransfer ? signalled <= 1 : signalled == 1, qPrintable(QString::number(signalled)));
        // A lost link while nothing ran leaves the last status.
        QCOMPARE(w->StatusPanel->text(), moment == FinalNoticeOpen ? Updated : Aborted);
        QVERIFY(!w->ComPort.Connected());
        QVERIFY(!w->Controller.LinkOpen());
        QCOMPARE(w->Controller.State(), TUpdateState::Idle);
        QVERIFY(idleAfterTheEnd());
        QTest::qWait(200);
        QCOMPARE(op.texts().size(), expected.size() + 1);
        QCOMPARE(w->ComPort.ErrorSignals(), signalled);
        if (moment == MidTransfer || moment == MidTransferResourceError)
            QVERIFY(dev->summary().frames <= 6);
        QCOMPARE(dev->summary().violations, 0L);
        QVERIFY2(wireFault(*dev, m_fx).isEmpty(), qPrintable(wireFault(*dev, m_fx)));

        // Plugged back in (or the adapter recovered): the next Connect opens the port afresh.
        w->Controller.SetObserver(nullptr);
        op.answer = [](QMessageBox *) { return true; };
        if (pulled) {
            dev->powerOn();  // a new port behind the same number, and the device on with it
            QVERIFY(WaitFor([&] { return !dev->unplugged(); }));
        }
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(w->ComPort.DevicePath(), QString::fromStdString(dev->slavePath()));
        QCOMPARE(w->ComPort.ErrorSignals(), 0L);
        updateCompletes(*dev, m_fx, op, !pulled);
        QVERIFY2(wireFault(*dev, m_fx).isEmpty(), qPrintable(wireFault(*dev, m_fx)));
    }

    // --- what the device does -----------------------------------------------------------------

    void deviceMisbehavesButTakesTheFile_data()
    {
        QTest::addColumn<DeviceSetup>("setup");
        for (const faults::Misbehaviour &m : faults::misbehaviours())
            QTest::addRow("%s", m.row) << m.setup;
    }
    void deviceMisbehavesButTakesTheFile()
    {
        QFETCH(DeviceSetup, setup);
        auto dev = device(22, setup);
        ModalOperator op;
        connectTo(firmware(m_fx), 22);
        updateCompletes(*dev, m_fx, op);
        QCOMPARE(op.texts(), QStringList{Updated});
        const devsim::Summary s = dev->summary();
        QCOMPARE(s.accepted, long(m_fx.records));
        QCOMPARE(s.refused, 0L);
        QCOMPARE(s.violations, 0L);
        QVERIFY2(wireFault(*dev, m_fx).isEmpty(), qPrintable(wireFault(*dev, m_fx)));
    }

    void refusedFramesAreResentWithoutBurningCpu()
    {
        // A device at 115200 baud that refuses everything: the window resends for ever, once for each
        // refusal, and sleeps between.
        auto dev = device(23, [](devsim::Options &o) {
            o.nakEvery = 1;
            o.baud = 115200;
        });
        {
            ModalOperator op;
            connectTo(firmware(m_fx), 23);
        }
        dev->powerOn();
        QVERIFY(WaitFor([&] { return dev->summary().refused >= 3; }));
        const long refusedBefore = dev->summary().refused;
        const auto cpuBefore = faults::threadCpu();
        QElapsedTimer wall;
        wall.start();
        {
            QEventLoop loop;  // no polling of its own: only the port wakes it
            QTimer::singleShot(1000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        const double cpuShare = double((faults::threadCpu() - cpuBefore).count()) / 1e6 / seconds;
        const devsim::Summary s = dev->summary();
        const double resendsPerSecond = double(s.refused - refusedBefore) / seconds;
        qInfo("refused every frame: %.0f resends/s, GUI thread CPU %.1f %%", resendsPerSecond, cpuShare * 100);
        // At the device's pace (some 230 a second here), not at a timer's: 50 ms a resend is allowed
        // for a sanitizer on a busy machine.
        QVERIFY2(resendsPerSecond > 20, qPrintable(QString::number(resendsPerSecond)));
        QVERIFY2(cpuShare < 0.25, qPrintable(QString::number(cpuShare)));
        QCOMPARE(s.accepted, 0L);
        QCOMPARE(s.violations, 0L);
        QVERIFY(s.resends >= s.frames - 2);  // every frame after the first repeats it
        QVERIFY2(wireFault(*dev, m_fx).isEmpty(), qPrintable(wireFault(*dev, m_fx)));
        QCOMPARE(w->Controller.State(), TUpdateState::Transferring);
        QVERIFY(!w->Button1->isEnabled() && !w->Button2->isEnabled());
    }

    void silentDeviceIsWaitedForQuietly()
    {
        auto dev = device(24, [](devsim::Options &o) { o.silentAfter = 5; });
        const QString slave = QString::fromStdString(dev->slavePath());
        {
            ModalOperator op;
            connectTo(firmware(m_fx), 24);
        }
        dev->powerOn();
        QVERIFY(WaitFor([&] { return dev->summary().frames == 6; }));
        const std::size_t sent = dev->hostBytes().size();
        const auto cpuBefore = faults::threadCpu();
        QElapsedTimer wall;
        wall.start();
        {
            QEventLoop loop;
            QTimer::singleShot(500, &loop, &QEventLoop::quit);
            loop.exec();
        }
        const double cpuShare = double((faults::threadCpu() - cpuBefore).count()) / 1e3 / double(wall.elapsed());
        qInfo("silent device: GUI thread CPU %.2f %% while waiting", cpuShare * 100);
        QVERIFY2(cpuShare < 0.05, qPrintable(QString::number(cpuShare)));
        QCOMPARE(dev->hostBytes().size(), sent);  // no time-out, no resend: it waits
        QCOMPARE(w->Controller.State(), TUpdateState::Transferring);
        QVERIFY(w->StatusPanel->text().startsWith(QStringLiteral("Device loaded ")));
        QVERIFY(!w->Button1->isEnabled());

        // The operator's way out is closing the window: the port is free for the next program.
        w->close();
        w.reset();
        QSerialPort next(slave);
        QVERIFY2(next.open(QIODevice::ReadWrite), qPrintable(next.errorString()));
    }

    // --- the file -----------------------------------------------------------------------------

    void fileChangesUnderTheUpdate_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<int>("when");
        QTest::addColumn<QString>("operation");  // of the file error; empty: the update ends well
        QTest::addColumn<int>("code");           // its error number; 0: the file changed while it was sent
        QTest::addColumn<bool>("oneBlock");      // the file is read in one go, not beyond the feeder's block
        QTest::addRow("deleted before \"!\"") << int(Deleted) << int(BeforeBang) << "Cannot open" << ENOENT << false;
        QTest::addRow("renamed before \"!\"") << int(Renamed) << int(BeforeBang) << "Cannot open" << ENOENT << false;
        QTest::addRow("unreadable before \"!\"") << int(Unreadable) << int(BeforeBang) << "Cannot open" << EACCES
                                                 << false;
        QTest::addRow("a directory before \"!\"") << int(Directory) << int(BeforeBang) << "Cannot open" << EISDIR
                                                  << false;
        // An empty file holds no record: nothing is sent and the update is over.
        QTest::addRow("emptied before \"!\"") << int(Truncated) << int(BeforeBang) << QString() << 0 << false;
        // The open file is read to its end whatever happens to its name or mode.
        QTest::addRow("deleted during the transfer") << int(Deleted) << int(DuringTransfer) << QString() << 0 << false;
        QTest::addRow("renamed during the transfer") << int(Renamed) << int(DuringTransfer) << QString() << 0 << false;
        QTest::addRow("unreadable during the transfer") << int(Unreadable) << int(DuringTransfer) << QString() << 0
                                                        << false;
        QTest::addRow("a directory during the transfer") << int(Directory) << int(DuringTransfer) << QString() << 0
                                                         << false;
        // What was not read yet is gone or is another file's: nobody may be told the device was
        // updated, neither when the change meets the next block nor when it comes after the last.
        for (bool oneBlock : {false, true}) {
            const char *size = oneBlock ? "read in one go" : "beyond one block";
            QTest::addRow("emptied during the transfer, %s", size)
                << int(Truncated) << int(DuringTransfer) << "Cannot read" << 0 << oneBlock;
            QTest::addRow("appended to during the transfer, %s", size)
                << int(Appended) << int(DuringTransfer) << "Cannot read" << 0 << oneBlock;
            QTest::addRow("rewritten in place during the transfer, %s", size)
                << int(Rewritten) << int(DuringTransfer) << "Cannot read" << 0 << oneBlock;
            QTest::addRow("another file renamed over it during the transfer, %s", size)
                << int(Replaced) << int(DuringTransfer) << "Cannot read" << 0 << oneBlock;
        }
    }
    void fileChangesUnderTheUpdate()
    {
        QFETCH(int, change);
        QFETCH(int, when);
        QFETCH(QString, operation);
        QFETCH(int, code);
        QFETCH(bool, oneBlock);
        const HexFixture &fx = oneBlock ? m_fx : m_big;
        const QString file = firmware(fx);
        auto dev = device(25);
        const QString slave = QString::fromStdString(dev->slavePath());
        QVERIFY(QFile::setPermissions(slave, QFileDevice::Permissions(0x6666)));
        std::unique_ptr<faults::Unprivileged> nobody;
        if (change == Unreadable) {
            // The unprivileged owner takes its own read right away.
            if (::geteuid() == 0)
                QVERIFY(::chown(QFile::encodeName(file).constData(), faults::Unprivileged::Nobody,
                                faults::Unprivileged::Nobody) == 0);
            ClearStaleLock(slave);
            nobody = std::make_unique<faults::Unprivileged>();
            QVERIFY(nobody->ok());
        }
        auto apply = [&] { QVERIFY(faults::applyChange(Change(change), file)); };
        ModalOperator op;
        Watch watch;
        watch.onAccepted = [&](int n) {
            if (n == 3 && when == DuringTransfer)
                apply();
        };
        w->Controller.SetObserver(&watch);
        connectTo(file, 25);
        if (when == BeforeBang)
            apply();
        dev->powerOn();
        QVERIFY2(WaitFor([&] { return op.texts().size() == 2 && QApplication::activeModalWidget() == nullptr; }),
                 qPrintable(op.texts().join('|')));
        w->Controller.SetObserver(nullptr);
        nobody.reset();
        QVERIFY(!op.gaveUp);
        QVERIFY(idleAfterTheEnd());
        QVERIFY(w->Controller.LinkOpen());  // the port is fine
        QCOMPARE(dev->summary().violations, 0L);
        QVERIFY2(wireFault(*dev, fx).isEmpty(), qPrintable(wireFault(*dev, fx)));

        if (operation.isEmpty()) {
            QCOMPARE(op.texts(), (QStringList{PleaseReset, Updated}));
            QCOMPARE(w->StatusPanel->text(), Updated);
            if (change == Truncated) {
                QCOMPARE(dev->summary().frames, 0L);
            } else {
                QVERIFY(dev->waitDone(2s));
                QCOMPARE(BytesOf(dev->image()), fx.data);
            }
            return;
        }
        const QString notice = op.texts().last();
        if (code) {
            QVERIFY2(notice.startsWith(fileNotice(operation.toLatin1().constData(), file)), qPrintable(notice));
            QVERIFY2(notice.endsWith(reasonOf(code)), qPrintable(notice));
        } else {
            QCOMPARE(notice, QStringLiteral("EHexFile error raised, with message:\nthe file changed while it was sent"));
        }
        QCOMPARE(w->StatusPanel->text(), Aborted);
        // A file read in one go went out whole, as it was when it was opened. The device counts it
        // done just after its answer, which the host may act on first.
        if (oneBlock) {
            QVERIFY(dev->waitDone(2s));
            QCOMPARE(BytesOf(dev->image()), fx.data);
        } else {
            QVERIFY(!dev->summary().done);
        }

        // The file put right, Connect again on the same open port.
        const qintptr handle = w->ComPort.Serial().handle();
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QDir().rmdir(file);
        firmware(fx);
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(w->ComPort.Serial().handle(), handle);
        updateCompletes(*dev, fx, op);
    }

    void directoryIsNoFileToConnectWith()
    {
        w->PortNumber->setText(QStringLiteral("1"));
        w->Edit1->setText(path(QStringLiteral("config")));
        QVERIFY(!w->Button1->isEnabled());
        w->Edit1->setText(firmware(m_fx));
        QVERIFY(w->Button1->isEnabled());
    }

    void filesThatAreNoFirmware_data()
    {
        // How each file is made, the frames it makes before the end, and whether it ends as too long.
        QTest::addColumn<QString>("name");
        QTest::addColumn<faults::MakeFile>("make");
        QTest::addColumn<int>("frames");
        QTest::addColumn<bool>("tooLong");
        QTest::addColumn<bool>("image");  // the device ends with the fixture's data
        for (const faults::OddFile &f : faults::oddFiles(m_fx))
            QTest::addRow("%s", f.row) << f.name << f.make << f.frames << f.tooLong << f.image;
    }
    void filesThatAreNoFirmware()
    {
        QFETCH(QString, name);
        QFETCH(faults::MakeFile, make);
        QFETCH(int, frames);
        QFETCH(bool, tooLong);
        QFETCH(bool, image);
        const QString file = path(name);
        QVERIFY(make(file));
        auto dev = device(26);
        ModalOperator op;
        connectTo(file, 26);
        QCOMPARE(w->Controller.State(), TUpdateState::Waiting);
        std::chrono::microseconds cpu{};
        const long growth = faults::peakGrowthKiB([&] {
            const auto cpuBefore = faults::threadCpu();
            dev->powerOn();
            WaitFor([&] { return op.texts().size() == 2 && QApplication::activeModalWidget() == nullptr; });
            cpu = faults::threadCpu() - cpuBefore;
        });
        QFile::remove(file);
        qInfo("%s: peak memory +%ld KiB, %lld ms CPU", qPrintable(name), growth, qlonglong(cpu.count() / 1000));
        QCOMPARE(op.texts().size(), 2);
        QVERIFY(!op.gaveUp);
        // Holding the 10 MB line or the GiB would cost far more; a sanitizer's allocator adds up to
        // 3 MiB of its own here (the notices' widgets among it).
        QVERIFY2(growth >= 0 && growth < 6144, qPrintable(QString::number(growth)));
        // Not read to its end: a GiB read and hashed on this thread costs seconds of CPU on any
        // machine. CPU time, not the clock's: a busy machine stretches the one, not the other.
        QVERIFY2(cpu < std::chrono::seconds(2), qPrintable(QString::number(cpu.count() / 1000)));
        QVERIFY(idleAfterTheEnd());
        if (tooLong) {
            QCOMPARE(op.texts().last(), Texts::TooLong);
            QCOMPARE(w->StatusPanel->text(), Aborted);
        } else {
            QCOMPARE(op.texts().last(), Updated);
            QCOMPARE(w->StatusPanel->text(), Updated);
        }
        const devsim::Summary s = dev->summary();
        QCOMPARE(s.frames, long(frames));
        QCOMPARE(s.accepted, long(frames));
        QCOMPARE(s.violations, 0L);
        if (image)
            QCOMPARE(BytesOf(dev->image()), m_fx.data);
    }

    // --- the port -----------------------------------------------------------------------------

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
        auto dev = device(27);
        const QString slave = QString::fromStdString(dev->slavePath());
        auto holder = StartProgram(QStringLiteral(OSTRA_BIN_DIR "/ostra-flash"),
                                   {"--reset-timeout", "0", "--port", slave, file});
        QByteArray said;
        QVERIFY(WaitForStderr(*holder, said, "Please reset the device"));

        ModalOperator op;
        connectTo(file, 27);
        QCOMPARE(op.texts(), QStringList{openFailed(EBUSY)});
        QCOMPARE(w->StatusPanel->text(), QStringLiteral("COM27 failed"));
        QCOMPARE(w->Controller.State(), TUpdateState::Idle);
        QVERIFY(!w->ComPort.Connected());
        QVERIFY(w->Button1->isEnabled() && w->Button2->isEnabled());

        ::kill(pid_t(holder->processId()), endsWith);
        QVERIFY(holder->waitForFinished(5000));
        if (endsWith == SIGKILL)
            QVERIFY2(!LockFileOf(slave).isEmpty(), "the killed holder left no lock file");
        op.notices.clear();
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(op.texts(), QStringList{PleaseReset});
        QCOMPARE(w->Controller.State(), TUpdateState::Waiting);
        updateCompletes(*dev, m_fx, op);
        QCOMPARE(dev->summary().violations, 0L);
    }

    void portPermissionDenied()
    {
        const QString file = firmware(m_fx);
        auto dev = device(28);
        const QString slave = QString::fromStdString(dev->slavePath());
        ClearStaleLock(slave);
        ModalOperator op;
        {
            faults::Unprivileged nobody;
            QVERIFY(nobody.ok());
            if (::getuid() != 0)
                QVERIFY(QFile::setPermissions(slave, QFileDevice::Permissions()));
            connectTo(file, 28);
            if (::getuid() != 0)
                QFile::setPermissions(slave, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
        QCOMPARE(op.texts(), QStringList{openFailed(EACCES)});
        QCOMPARE(w->StatusPanel->text(), QStringLiteral("COM28 failed"));
        QCOMPARE(w->Controller.State(), TUpdateState::Idle);
        QVERIFY(w->Button1->isEnabled() && w->Button2->isEnabled());
        QVERIFY2(LockFileOf(slave).isEmpty(), "a refused open left its lock file");
        // With the right to it, the same Connect opens.
        op.notices.clear();
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(op.texts(), QStringList{PleaseReset});
        updateCompletes(*dev, m_fx, op);
    }

    void badPortNumberTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reaches");  // the number the port gets after the field's own rule
        QTest::addColumn<bool>("opens");
        const QString nines(400, QLatin1Char('9'));
        QTest::addRow("empty") << "" << "" << false;
        QTest::addRow("plus sign") << "+1" << "+1" << false;
        QTest::addRow("minus sign") << "-1" << "-1" << false;
        QTest::addRow("leading zero") << "01" << "01" << false;
        QTest::addRow("leading space") << " 1" << " 1" << false;
        QTest::addRow("trailing space") << "1 " << "1 " << false;
        QTest::addRow("path") << "1/../../tmp/x" << "1/../../tmp/x" << false;
        QTest::addRow("hex") << "0x1" << "0x1" << false;
        QTest::addRow("Arabic-Indic digit") << QStringLiteral("١") << QStringLiteral("١") << false;
        QTest::addRow("fullwidth digit") << QStringLiteral("１") << QStringLiteral("１") << false;
        QTest::addRow("no-break space") << QStringLiteral("1\u00A0") << QStringLiteral("1\u00A0") << false;
        QTest::addRow("400 digits behind a zero") << "0" + nines << "0" + nines << false;
        // A plain number beyond the top becomes the top: COM99 means what the mapping says.
        QTest::addRow("400 digits") << nines << "99" << true;
    }
    void badPortNumberTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, reaches);
        QFETCH(bool, opens);
        // Where a lenient reading of the text would land, a live port waits.
        auto com1 = device(1);
        auto com99 = device(99);
        w->Edit1->setText(firmware(m_fx));
        w->PortNumber->setFocus();
        w->PortNumber->setText(text);  // as pasted
        ModalOperator op;
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(w->ComPort.Port, QStringLiteral("COM") + reaches);
        if (opens) {
            QCOMPARE(op.texts(), QStringList{PleaseReset});
            QCOMPARE(w->ComPort.DevicePath(), QString::fromStdString(com99->slavePath()));
            return;
        }
        QCOMPARE(op.texts(), QStringList{openFailed(ENOENT)});
        QCOMPARE(w->StatusPanel->text(), QStringLiteral("COM") + reaches + QStringLiteral(" failed"));
        // Nothing was ever handed to the port to open.
        QVERIFY(w->ComPort.DevicePath().isEmpty());
        QVERIFY(w->ComPort.Serial().portName().isEmpty());
        QVERIFY(!w->ComPort.Connected());
        QVERIFY(w->Button1->isEnabled());
    }

    // --- closing the window -------------------------------------------------------------------

    void closingInEveryState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<DeviceSetup>("setup");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("portOpen");  // the port is there to be taken after the window is gone
        QTest::addColumn<int>("minFrames");
        QTest::addColumn<bool>("done");
        const DeviceSetup off;
        const DeviceSetup resets = [](devsim::Options &o) {
            o.resetOnOpen = true;
            o.resetDelay = 30ms;
        };
        const DeviceSetup slow = [](devsim::Options &o) {
            o.resetOnOpen = true;
            o.resetDelay = 30ms;
            o.flashUs = 3000;
        };
        const DeviceSetup pulled = [](devsim::Options &o) {
            o.resetOnOpen = true;
            o.resetDelay = 30ms;
            o.unplugAfter = 3;
        };
        const QByteArray text = m_fx.text;
        const QList<QByteArray> lines = text.split('\n');
        const QByteArray tooLong = lines[0] + "\n" + lines[1] + "\n:" + QByteArray(70, '0') + "\r\n";
        QTest::addRow("idle") << "idle" << off << text << false << 0 << false;
        QTest::addRow("file dialog open") << "browsing" << off << text << false << 0 << false;
        QTest::addRow("failed-open notice open") << "open-failed-notice" << off << text << false << 0 << false;
        QTest::addRow("after a failed open") << "open-failed" << off << text << false << 0 << false;
        QTest::addRow("reset notice open") << "reset-notice" << off << text << true << 0 << false;
        QTest::addRow("waiting for the reset") << "waiting" << off << text << true << 0 << false;
        QTest::addRow("transferring") << "transferring" << slow << text << true << 3 << false;
        QTest::addRow("transferring under the reset notice") << "transferring-under-notice" << slow << text << true << 3
                                                             << false;
        QTest::addRow("final notice open") << "updated-notice" << resets << text << true << m_fx.records << true;
        QTest::addRow("done") << "done" << resets << text << true << m_fx.records << true;
        QTest::addRow("lost-link notice open") << "lost-notice" << pulled << text << false << 3 << false;
        QTest::addRow("too-long notice open") << "too-long-notice" << resets << tooLong << true << 2 << false;
    }
    void closingInEveryState()
    {
        QFETCH(QString, state);
        QFETCH(DeviceSetup, setup);
        QFETCH(QByteArray, file);
        QFETCH(bool, portOpen);
        QFETCH(int, minFrames);
        QFETCH(bool, done);
        w.reset();  // the program's own window is the one under test
        auto dev = device(29, setup);
        const QString slave = QString::fromStdString(dev->slavePath());
        QVERIFY(PointAlias(30, path(QStringLiteral("no-such-tty"))));
        const QString hex = path(QStringLiteral("close.hex"));
        QVERIFY(WriteFile(hex, file));
        const bool failing = state.startsWith(QLatin1String("open-failed"));

        auto app = StartProgram(QStringLiteral(FAULT_WINDOW_APP), {state, failing ? "30" : "29", hex});
        const ProgramEnd end = FinishProgram(*app, 20000);
        const QByteArray &out = end.out;
        QVERIFY2(!end.timedOut, "the window did not close");
        QVERIFY2(end.code == 0, end.err.constData());
        QVERIFY2(out.contains("closed: " + state.toLatin1() + "\n"), out.constData());
        if (portOpen)
            QVERIFY2(out.contains("reopened: 1 (open at close: 1)"), out.constData());
        else if (!dev->unplugged())
            QVERIFY2(out.contains("reopened: -"), out.constData());
        if (!dev->unplugged()) {
            QSerialPort next(slave);
            QVERIFY2(next.open(QIODevice::ReadWrite), qPrintable(next.errorString()));
        }
        const devsim::Summary s = dev->summary();
        QVERIFY2(s.frames >= minFrames, qPrintable(QString::number(s.frames)));
        QCOMPARE(s.done, done);
        if (!done && minFrames > 0 && state.startsWith(QLatin1String("transferring")))
            QVERIFY(s.frames < m_fx.records);
        QCOMPARE(s.violations, 0L);
    }
};

QTEST_MAIN(TestFaultsWindow)
#include "test_faults_window.moc"
