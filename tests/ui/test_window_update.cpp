// Whole updates through the window against the simulated device on a pseudo-terminal: the
// operator types the port number and the path, clicks Connect, answers the notices and resets the
// device; the device checks every record it receives.

#include "DeviceSim.h"
#include "FormCOM.h"
#include "HexFixture.h"
#include "ModalOperator.h"
#include "PortNames.h"
#include "PortNumberBox.h"
#include "TestFiles.h"
#include "WindowTestKit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

using namespace ostra;

namespace {
// Drives the real main window with typed text and mouse clicks while a simulated device answers at
// the other end of an aliased port. init() builds a fresh window for each test. A test starts its
// device unpowered, sets up a ModalOperator before clicking Connect, and calls powerOn() when the
// window asks for a reset. What the window showed along the way is gathered as strings in order
// and compared as one list, then the device's summary and image are held against the fixture.
const QString PleaseReset = QStringLiteral("Please reset the device");
const QString Updated = QStringLiteral("Device updated");

// Lets the test look at the window at chosen moments of a transfer.
struct Watch : IUpdateObserver {
    // Either callback may be left empty; the overrides test for that before calling.
    std::function<void(TUpdateState)> onState;
    std::function<void(int accepted)> onAccepted;
    // Counts from construction and is not reset between transfers, so frame numbers hold for the
    // first transfer watched.
    int accepted = 0;
    void StateChanged(TUpdateState s) override
    {
        if (onState)
            onState(s);
    }
    void FrameAccepted(const TProgress &) override
    {
        ++accepted;
        if (onAccepted)
            onAccepted(accepted);
    }
};
} // namespace

class TestWindowUpdate : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Owned by pointer so that a test can destroy the window itself; the reset() in cleanup() then
    // does nothing.
    std::unique_ptr<TFormMain> w;

    // The device keeps the bare pointer to the counter, so the counter must outlive it: the tests
    // declare it before the Device, which is therefore destroyed first.
    devsim::Options deviceOn(int number, std::atomic<int> *updates)
    {
        devsim::Options o;
        o.powerOnAtStart = false;  // the operator switches it on when told to
        o.aliasDir = PortsFolder().toStdString();
        // Must be the number the test types into PortNumber, or the window will not reach this
        // device.
        o.aliasNumber = number;
        o.onDone = [updates](const devsim::Summary &) { ++*updates; };
        return o;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before InitApplication() and the first window, so that configuration looked up the
        // XDG way lands in the temporary directory and not in the user's own.
        qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toLocal8Bit());
        // Closing the only window would otherwise ask the application to quit, and
        // closingDuringATransfer() still needs events after that.
        QApplication::setQuitOnLastWindowClosed(false);
        InitApplication();
    }
    void init()
    {
        w = std::make_unique<TFormMain>();
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
    }
    void cleanup()
    {
        // The window goes first and closes its port with it, before the aliases are removed.
        w.reset();
        ClearAliases();
    }

    void failedOpenThenTwoUpdates()
    {
        const HexFixture fx = MakeHex(0x08000000, 40 * 16);
        const QString firmware = WriteFixture(m_dir.filePath("fw.hex"), fx.text);
        const QString other = WriteFixture(m_dir.filePath("other.hex"));
        std::atomic<int> updates{0};
        devsim::Device dev(deviceOn(21, &updates));
        dev.start();
        // The alias exists but its target does not, so the open fails with code 2, no such file,
        // which the notice below must carry.
        QVERIFY(PointAlias(22, m_dir.filePath("no-such-tty")));

        kit::typeInto(w->Edit1, firmware);
        QVERIFY(w->Button1->isEnabled());

        // A port whose device is missing: the notice, and the buttons stay as they were.
        kit::typeInto(w->PortNumber, QStringLiteral("22"));
        ModalOperator op;
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(op.texts(),
                 QStringList{"EComPort error raised, with message:\nUnable to open com port (Error: 2)"});
        QCOMPARE(w->StatusPanel->text(), QStringLiteral("COM22 failed"));
        QVERIFY(w->Button1->isEnabled() && w->Button2->isEnabled());
        QCOMPARE(w->Controller.State(), TUpdateState::Idle);

        // The device's port. The operator resets the device while the notice is still up and
        // leaves it there: the whole transfer runs underneath it.
        QStringList looks;
        Watch watch;
        watch.onState = [&](TUpdateState s) {
            // arg() writes a bool as a number, so an enabled button reads 1 and a locked one 0.
            if (s == TUpdateState::Transferring)
                looks << QStringLiteral("transferring: connect %1, browse %2")
                             .arg(w->Button1->isEnabled())
                             .arg(w->Button2->isEnabled());
        };
        watch.onAccepted = [&](int n) {
            if (n != 5)
                return;
            // Keeps the 14 characters of "Device loaded ", its last space included; the rest of
            // the text is not checked.
            looks << QStringLiteral("status: ") + w->StatusPanel->text().left(14);
            // Naming another existing file mid-transfer leaves Connect locked.
            w->Edit1->setText(other);
            looks << QStringLiteral("edited: connect %1").arg(w->Button1->isEnabled());
            // Put back at once, because the second Connect below must send the same firmware.
            w->Edit1->setText(firmware);
        };
        w->Controller.SetObserver(&watch);
        // Forgets the failed open, so that texts() and the indexes below count from this update.
        op.notices.clear();
        bool switchedOn = false;
        // True dismisses the notice and false leaves it up to be asked about again. The reset
        // notice gets false until "Device updated" has appeared, so the second notice opens on top
        // of the first.
        op.answer = [&](QMessageBox *box) {
            if (box->text() != PleaseReset)
                return true;
            // The same notice is asked about repeatedly, but the device must be switched on and
            // the buttons noted only once.
            if (!switchedOn) {
                switchedOn = true;
                looks << QStringLiteral("reset notice: connect %1, browse %2")
                             .arg(w->Button1->isEnabled())
                             .arg(w->Button2->isEnabled());
                dev.powerOn();
            }
            return op.texts().contains(Updated);
        };
        kit::typeInto(w->PortNumber, QStringLiteral("21"));
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QVERIFY(!op.gaveUp);
        QCOMPARE(op.texts(), (QStringList{PleaseReset, Updated}));
        QVERIFY(op.notices[1].stacked);
        QCOMPARE(looks, (QStringList{"reset notice: connect 0, browse 0", "transferring: connect 0, browse 0",
                                     "status: Device loaded ", "edited: connect 0"}));
        QCOMPARE(w->StatusPanel->text(), Updated);
        QVERIFY(w->Button1->isEnabled() && w->Button2->isEnabled());
        QCOMPARE(w->Controller.State(), TUpdateState::Done);
        // The device may report its end a little after the window does, hence the wait; the
        // summary is read only after it.
        QTRY_COMPARE(updates.load(), 1);
        devsim::Summary s = dev.summary();
        QCOMPARE(s.accepted, long(fx.records));
        QCOMPARE(s.refused, 0L);
        QCOMPARE(s.violations, 0L);
        QCOMPARE(BytesOf(dev.image()), fx.data);

        // Connect again after Done: the same open port, and this time the operator dismisses the
        // notice first and resets the device after.
        const qintptr handle = w->ComPort.Serial().handle();
        w->Controller.SetObserver(nullptr);
        op.notices.clear();
        // Every notice is dismissed at once, so the click returns with the wait still on and the
        // transfer runs later, while QTRY_COMPARE_WITH_TIMEOUT handles events.
        op.answer = [](QMessageBox *) { return true; };
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(op.texts(), QStringList{PleaseReset});
        QCOMPARE(w->ComPort.Serial().handle(), handle);
        QCOMPARE(w->StatusPanel->text(), QStringLiteral("COM21 opened, waiting for device manual reset"));
        QVERIFY(!w->Button1->isEnabled() && !w->Button2->isEnabled());
        dev.powerOn();
        QTRY_COMPARE_WITH_TIMEOUT(op.texts(), (QStringList{PleaseReset, Updated}), 10000);
        QVERIFY(!op.notices[1].stacked);
        QTRY_COMPARE(updates.load(), 2);
        QCOMPARE(w->StatusPanel->text(), Updated);
        QVERIFY(w->Button1->isEnabled() && w->Button2->isEnabled());
        QCOMPARE(w->ComPort.Serial().handle(), handle);
        s = dev.summary();
        // One file's records and not two: the summary covers the latest update alone.
        QCOMPARE(s.accepted, long(fx.records));
        QCOMPARE(s.violations, 0L);
        QCOMPARE(BytesOf(dev.image()), fx.data);
    }

    // Connect stays locked from the start of a transfer to its end, whenever the path was edited:
    // pressed in between, it would drop the transfer with the device half written.
    void connectLockedThroughATransfer_data()
    {
        // Must match a string given to editAtThe() exactly; otherwise no edit happens and the
        // "edited" entry is missing from the list.
        QTest::addColumn<QString>("editAt");
        QTest::addColumn<QStringList>("looks");
        const QString waiting = QStringLiteral("waiting: connect 0"), transferring = QStringLiteral("transferring: connect 0"),
                      frame5 = QStringLiteral("frame 5: connect 0"), frame10 = QStringLiteral("frame 10: connect 0"),
                      done = QStringLiteral("done: connect 1");
        QTest::addRow("before Connect") << "before Connect"
                                        << QStringList{"edited: connect 1", waiting, transferring, frame5, frame10, done};
        // Waiting, an edit may enable Connect (pressing it restarts the wait); the transfer locks it.
        QTest::addRow("while waiting") << "while waiting"
                                       << QStringList{waiting, "edited: connect 1", transferring, frame5, frame10, done};
        // The edit is made inside StateChanged() itself, so Connect must already be locked when
        // the observer hears of the transfer.
        QTest::addRow("right after \"!\"") << "right after !"
                                           << QStringList{waiting, "edited: connect 0", transferring, frame5, frame10, done};
        QTest::addRow("mid-transfer") << "mid-transfer"
                                      << QStringList{waiting, transferring, "edited: connect 0", frame5, frame10, done};
        QTest::addRow("after the end") << "after the end"
                                       << QStringList{waiting, transferring, frame5, frame10, done, "edited: connect 1"};
    }
    void connectLockedThroughATransfer()
    {
        QFETCH(QString, editAt);
        QFETCH(QStringList, looks);
        const HexFixture fx = MakeHex(0x08000000, 40 * 16);
        const QString firmware = WriteFixture(m_dir.filePath("lock.hex"), fx.text);
        const QString copy = WriteFixture(m_dir.filePath("lock copy.hex"), fx.text);
        std::atomic<int> updates{0};
        devsim::Device dev(deviceOn(24, &updates));
        dev.start();

        QStringList seen;
        auto look = [&](const char *phase) {
            seen << QStringLiteral("%1: connect %2").arg(QLatin1String(phase)).arg(w->Button1->isEnabled());
        };
        // Another existing file with the same records, so that the device's image tells nothing apart.
        auto editAtThe = [&](const char *moment) {
            if (editAt != QLatin1String(moment))
                return;
            // Swaps between the two names, so the text really changes whichever moment the row
            // picks.
            w->Edit1->setText(w->Edit1->text() == firmware ? copy : firmware);
            look("edited");
        };
        Watch watch;
        watch.onState = [&](TUpdateState s) {
            if (s != TUpdateState::Transferring)
                return;
            // The edit comes before the look, so "transferring" also shows that the lock survived
            // it.
            editAtThe("right after !");
            look("transferring");
        };
        watch.onAccepted = [&](int n) {
            if (n == 5) {
                editAtThe("mid-transfer");
                look("frame 5");
            } else if (n == 10) {
                look("frame 10");
            }
        };
        w->Controller.SetObserver(&watch);

        w->Edit1->setText(firmware);
        kit::typeInto(w->PortNumber, QStringLiteral("24"));
        editAtThe("before Connect");
        ModalOperator op;
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(op.texts(), QStringList{PleaseReset});
        look("waiting");
        editAtThe("while waiting");
        dev.powerOn();
        QTRY_COMPARE_WITH_TIMEOUT(op.texts(), (QStringList{PleaseReset, Updated}), 10000);
        look("done");
        editAtThe("after the end");
        // The watch and the locals it captures end with this function, while the window lives
        // until cleanup().
        w->Controller.SetObserver(nullptr);

        QCOMPARE(seen, looks);
        QVERIFY(!op.gaveUp);
        QCOMPARE(w->StatusPanel->text(), Updated);
        QTRY_COMPARE(updates.load(), 1);
        const devsim::Summary sum = dev.summary();
        QCOMPARE(sum.accepted, long(fx.records));
        QCOMPARE(sum.violations, 0L);
        QCOMPARE(BytesOf(dev.image()), fx.data);
    }

    void closingDuringATransfer()
    {
        // 6400 bytes, ten times the other tests' firmware, so that plenty is left to send after
        // frame 3.
        const HexFixture fx = MakeHex(0x00000000, 400 * 16);
        const QString firmware = WriteFixture(m_dir.filePath("big.hex"), fx.text);
        std::atomic<int> updates{0};
        devsim::Options o = deviceOn(23, &updates);
        o.flashUs = 1000;  // long enough to be closed in the middle
        devsim::Device dev(o);
        dev.start();

        QStringList order;
        // Together these two record the order of destruction: the controls must go while the port
        // is still open. Had close() alone shut the port, "port" would come first.
        connect(w->Edit1, &QObject::destroyed, this, [&] { order << QStringLiteral("controls"); });
        connect(&w->ComPort.Serial(), &QIODevice::aboutToClose, this, [&] { order << QStringLiteral("port"); });
        Watch watch;
        watch.onAccepted = [&](int n) {
            // Equality, not "at least", so the closing is queued once. It is deferred to the event
            // loop because this callback runs inside the controller's own call, and destroying the
            // window here would pull the controller from under it.
            if (n == 3)
                QTimer::singleShot(0, this, [&] {
                    w->close();
                    w.reset();
                });
        };
        w->Controller.SetObserver(&watch);
        w->Edit1->setText(firmware);
        kit::typeInto(w->PortNumber, QStringLiteral("23"));
        ModalOperator op;
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(op.texts(), QStringList{PleaseReset});
        dev.powerOn();
        QTRY_VERIFY_WITH_TIMEOUT(!w, 10000);
        QCOMPARE(order, (QStringList{"controls", "port"}));
        QVERIFY(!dev.summary().done);
        // More frames may be accepted before the queued close runs, so 3 is a lower bound; the
        // upper one proves the transfer was cut short.
        QVERIFY(watch.accepted >= 3 && watch.accepted < fx.records);
        QCOMPARE(updates.load(), 0);
    }
};

// Widgets need the full QApplication this macro creates. The .moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestWindowUpdate)
#include "test_window_update.moc"
