// Network ports through the window: the port number names a network port through a comN link in
// the ports folder; whole updates through Debian's ser2net (raw TCP and RFC 2217) bridging the
// simulated device, and the faults of a network port, each followed by an update through a working
// server in the same window. Nothing leaves 127.0.0.1; the name that does not resolve is looked
// up in a network namespace of its own.

#include "DeviceSim.h"
#include "FormCOM.h"
#include "HexFixture.h"
#include "TestFiles.h"
#include "ModalOperator.h"
#include "NetKit.h"
#include "PortFaults.h"
#include "PortNumberBox.h"
#include "WaitFor.h"
#include "WindowTestKit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

using namespace ostra;
using namespace std::chrono_literals;

namespace {

const QString PleaseReset = QStringLiteral("Please reset the device");
const QString Updated = QStringLiteral("Device updated");
const QString Aborted = QStringLiteral("Device update aborted");
const QString PortError = QStringLiteral("EComPort error raised, with message:\n");

// The working server's port numbers in the window.
constexpr int RawPort = 31, TelnetPort = 32;

struct Watch : IUpdateObserver {
    std::function<void(int accepted)> onAccepted;
    int accepted = 0;
    void FrameAccepted(const TProgress &) override
    {
        if (onAccepted)
            onAccepted(++accepted);
    }
};

// A device and a ser2net with a raw (0), an RFC 2217 (1) and a plain Telnet (2) accepter bridging it.
struct Served {
    std::atomic<int> updates{0};
    std::unique_ptr<devsim::Device> device;
    std::unique_ptr<Ser2Net> server;  // stopped before the device goes
};

devsim::Options QuietDevice()
{
    devsim::Options o;
    o.powerOnAtStart = false;  // switched on when the operator is told to reset it
    o.promptInterval = 20ms;
    return o;
}

} // namespace

class TestNetWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    HexFixture m_fx;
    std::unique_ptr<Served> m_good;
    std::unique_ptr<TFormMain> w;

    // device: what the server opens instead of the simulated device's pty.
    std::unique_ptr<Served> serve(devsim::Options o, const QString &device = {})
    {
        auto s = std::make_unique<Served>();
        o.onDone = [p = s.get()](const devsim::Summary &) { ++p->updates; };
        s->device = std::make_unique<devsim::Device>(o);
        s->device->start();
        const QString path = device.isEmpty() ? QString::fromStdString(s->device->slavePath()) : device;
        s->server = std::make_unique<Ser2Net>(
            QList<Ser2Net::Accepter>{{Ser2Net::Kind::Raw, path, QStringLiteral("115200n81"), 0},
                                     {Ser2Net::Kind::Rfc2217, path, QStringLiteral("115200n81"), 0},
                                     {Ser2Net::Kind::PlainTelnet, path, QStringLiteral("115200n81"), 0}},
            m_dir.path());
        const QString why = s->server->start();
        if (!why.isEmpty())
            qFatal("%s", qPrintable(why));
        return s;
    }

    // One update through the working server as an operator does it: number, Connect, reset when
    // told; the image is checked.
    void updateThrough(int number)
    {
        kit::typeInto(w->PortNumber, QString::number(number));
        ModalOperator op;
        bool switchedOn = false;
        op.answer = [&](QMessageBox *box) {
            if (box->text() == PleaseReset && !switchedOn) {
                switchedOn = true;
                m_good->device->powerOn();
            }
            return true;
        };
        const int before = m_good->updates;
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(op.texts().contains(Updated) || op.texts().size() > 1, 30000);
        QCOMPARE(op.texts(), (QStringList{PleaseReset, Updated}));
        QTRY_COMPARE(m_good->updates.load(), before + 1);
        QCOMPARE(w->StatusPanel->text(), Updated);
        QVERIFY(w->Button1->isEnabled() && w->Button2->isEnabled());
        QCOMPARE(BytesOf(m_good->device->image()), m_fx.data);
        QCOMPARE(m_good->device->summary().violations, 0L);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!Ser2Net::Executable().isEmpty(), "ser2net is not installed: scripts/deps.sh installs it");
        if (InOwnNetwork()) {
            const QString why = PrepareOwnNetwork();
            QVERIFY2(why.isEmpty(), qPrintable(why));
        }
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        QApplication::setQuitOnLastWindowClosed(false);
        InitApplication();
        m_fx = MakeHex(0x08000000, 4 * 1024);
        WriteFixture(m_dir.filePath(QStringLiteral("fw.hex")), m_fx.text);
    }

    void init()
    {
        m_good = serve(QuietDevice());
        QVERIFY(PointAlias(RawPort, m_good->server->url(0)));
        QVERIFY(PointAlias(TelnetPort, m_good->server->url(1)));
        w = std::make_unique<TFormMain>();
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        kit::typeInto(w->Edit1, m_dir.filePath(QStringLiteral("fw.hex")));
    }

    void cleanup()
    {
        w.reset();
        m_good.reset();
        ClearAliases();
    }

    void wholeUpdates_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("accepter");
        QTest::addRow("raw TCP") << RawPort << 0;
        QTest::addRow("RFC 2217") << TelnetPort << 1;
    }
    void wholeUpdates()
    {
        QFETCH(int, number);
        QFETCH(int, accepter);
        w->PortNumber->setText(QString::number(number));
        QCOMPARE(w->PortNumber->toolTip(), QStringLiteral("COM%1 = %2 (network port)").arg(number).arg(m_good->server->url(accepter)));
        updateThrough(number);
        QCOMPARE(w->ComPort.DevicePath(), m_good->server->url(accepter));
        // Again, through the connection that stayed open.
        updateThrough(number);
        QCOMPARE(w->ComPort.ErrorSignals(), 0L);
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::addColumn<double>("atLeast");  // seconds
        QTest::addColumn<double>("atMost");
        QTest::addRow("nothing listening, raw TCP") << "refused tcp" << "Unable to open com port (Error: 111)" << 0.0 << 1.5;
        QTest::addRow("nothing listening, RFC 2217")
            << "refused rfc2217" << "Unable to open com port (Error: 111)" << 0.0 << 1.5;
        QTest::addRow("RFC 2217 to a raw accepter on a silent device")
            << "silent" << "Unable to open com port (Error: 110)" << 4.9 << 6.5;
        QTest::addRow("RFC 2217 to a raw accepter whose device sends Telnet garbage")
            << "garbage" << "Unable to open com port (Error: 110)" << 4.9 << 6.5;
        QTest::addRow("plain Telnet accepter, no COM port control")
            << "plain telnet" << "Unable to open com port (Error: 93)" << 0.0 << 1.5;
        QTest::addRow("RFC 2217 accepter whose device cannot be opened")
            << "no device" << "Unable to open com port (Error: 104)" << 0.0 << 2.0;
        QTest::addRow("port number 0 in the link") << "bad url" << "Unable to open com port (Error: 22)" << 0.0 << 0.5;
    }
    void openFailures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        QFETCH(double, atLeast);
        QFETCH(double, atMost);
        std::unique_ptr<Served> faulty;
        QString url;
        if (setup.startsWith(QLatin1String("refused"))) {
            url = setup.mid(8) + QStringLiteral("://127.0.0.1:%1").arg(FreePort());
        } else if (setup == QLatin1String("silent") || setup == QLatin1String("garbage")) {
            devsim::Options o = QuietDevice();
            if (setup == QLatin1String("garbage")) {
                o.powerOnAtStart = true;
                o.promptInterval = 5ms;
                o.promptNoise = true;  // 0xFF among the stray bytes
            }
            faulty = serve(o);
            url = QStringLiteral("rfc2217://127.0.0.1:%1").arg(faulty->server->port(0));
        } else if (setup == QLatin1String("plain telnet")) {
            faulty = serve(QuietDevice());
            url = faulty->server->url(2);
        } else if (setup == QLatin1String("no device")) {
            faulty = serve(QuietDevice(), m_dir.filePath(QStringLiteral("no-such-tty")));
            url = faulty->server->url(1);
        } else {
            url = QStringLiteral("tcp://127.0.0.1:0");
        }
        QVERIFY(PointAlias(33, url));

        kit::typeInto(w->PortNumber, QStringLiteral("33"));
        {
            ModalOperator op;
            QElapsedTimer clock;
            clock.start();
            const double cpu = ThreadCpuSeconds();
            QTest::mouseClick(w->Button1, Qt::LeftButton);
            QTRY_VERIFY(!op.notices.isEmpty());
            const double seconds = clock.elapsed() / 1000.0;
            const double used = ThreadCpuSeconds() - cpu;
            QCOMPARE(op.texts(), QStringList{PortError + message});
            QVERIFY2(seconds >= atLeast && seconds <= atMost, qPrintable(QString::number(seconds)));
            // The attempt and its notice (up to 50 ms under a sanitizer), and next to nothing while
            // waiting: awake, a 5 s wait would cost seconds.
            QVERIFY2(used < 0.3 + 0.02 * seconds, qPrintable(QStringLiteral("%1 s of CPU in %2 s").arg(used).arg(seconds)));
            QCOMPARE(w->StatusPanel->text(), QStringLiteral("COM33 failed"));
            QVERIFY(w->Button1->isEnabled() && w->Button2->isEnabled());
            QCOMPARE(w->Controller.State(), TUpdateState::Idle);
            QVERIFY(!w->ComPort.Connected());
            if (faulty && setup == QLatin1String("silent"))
                QVERIFY(faulty->device->hostBytes().size() > 0);  // our Telnet offer reached the device as data
        }

        updateThrough(TelnetPort);
    }

    void lostLinks_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("accepter");
        QTest::addRow("ser2net killed mid-transfer, raw TCP") << "kill" << 0;
        QTest::addRow("ser2net killed mid-transfer, RFC 2217") << "kill" << 1;
        QTest::addRow("device gone mid-transfer, raw TCP") << "unplug" << 0;
        QTest::addRow("device gone mid-transfer, RFC 2217") << "unplug" << 1;
        QTest::addRow("raw accepter whose device cannot be opened") << "no device" << 0;
    }
    void lostLinks()
    {
        QFETCH(QString, setup);
        QFETCH(int, accepter);
        std::unique_ptr<Served> unplugging;
        Served *through = m_good.get();
        if (setup == QLatin1String("unplug")) {
            devsim::Options o = QuietDevice();
            o.unplugAfter = 40;
            unplugging = serve(o);
            through = unplugging.get();
        } else if (setup == QLatin1String("no device")) {
            unplugging = serve(QuietDevice(), m_dir.filePath(QStringLiteral("no-such-tty")));
            through = unplugging.get();
        }
        QVERIFY(PointAlias(34, through->server->url(accepter)));

        QElapsedTimer sinceLoss;
        Watch watch;
        watch.onAccepted = [&](int n) {
            if (n == 40 && setup == QLatin1String("kill")) {
                through->server->kill();
                sinceLoss.start();
            }
        };
        w->Controller.SetObserver(&watch);
        kit::typeInto(w->PortNumber, QStringLiteral("34"));
        {
            ModalOperator op;
            bool switchedOn = false;
            op.answer = [&](QMessageBox *box) {
                if (box->text() == PleaseReset && !switchedOn) {
                    switchedOn = true;
                    through->device->powerOn();
                    if (setup != QLatin1String("kill"))
                        sinceLoss.start();
                }
                return true;
            };
            QTest::mouseClick(w->Button1, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(op.notices.size() >= 2, 20000);
            const double seconds = sinceLoss.elapsed() / 1000.0;
            // A server that closes at once may do so before the reset notice is first looked at.
            QStringList texts = op.texts();
            QCOMPARE(texts.size(), 2);
            QVERIFY(texts.removeOne(PleaseReset));
            // The read side meets the server's close (ECONNRESET), or the next frame's write does
            // (ECONNRESET or EPIPE).
            const QString lost = texts[0];
            QVERIFY2(lost == PortError + QStringLiteral("Connection to com port lost (Error: 104)")
                         || lost == PortError + QStringLiteral("Connection to com port lost (Error: 32)"),
                     qPrintable(lost));
            QVERIFY2(seconds < 3.0, qPrintable(QString::number(seconds)));
            QCOMPARE(w->StatusPanel->text(), Aborted);
            QVERIFY(w->Button1->isEnabled() && w->Button2->isEnabled());
            QCOMPARE(w->Controller.State(), TUpdateState::Idle);
            QVERIFY(!w->ComPort.Connected());
            QVERIFY(w->ComPort.ErrorSignals() <= 1);
            if (setup != QLatin1String("no device"))
                QVERIFY(watch.accepted >= 40 && watch.accepted < m_fx.records);
            // Told once, and nothing storms afterwards.
            const double cpu = ThreadCpuSeconds();
            QTest::qWait(300);
            QCOMPARE(op.texts().size(), 2);
            QVERIFY(ThreadCpuSeconds() - cpu < 0.1);
            w->Controller.SetObserver(nullptr);
        }

        if (setup == QLatin1String("kill")) {
            // The server is back on the same port: the same port number works again.
            QVERIFY2(m_good->server->start().isEmpty(), "restart");
            updateThrough(34);
        } else {
            updateThrough(RawPort);
        }
    }

    void rawServerOnASilentDeviceIsTheResetWait()
    {
        // Raw TCP cannot tell a silent device from a slow operator: the usual reset wait, idle.
        kit::typeInto(w->PortNumber, QString::number(RawPort));
        ModalOperator op;
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(op.texts(), QStringList{PleaseReset});
        const double cpu = ThreadCpuSeconds();
        QTest::qWait(1000);
        QVERIFY(ThreadCpuSeconds() - cpu < 0.1);
        QCOMPARE(w->Controller.State(), TUpdateState::Waiting);
        QCOMPARE(w->StatusPanel->text(), QStringLiteral("COM%1 opened, waiting for device manual reset").arg(RawPort));
        QCOMPARE(op.texts(), QStringList{PleaseReset});
        // The device is switched on late: the update runs as ever.
        m_good->device->powerOn();
        QTRY_COMPARE_WITH_TIMEOUT(op.texts(), (QStringList{PleaseReset, Updated}), 30000);
        QCOMPARE(BytesOf(m_good->device->image()), m_fx.data);
    }

    void nameThatDoesNotResolve()
    {
        if (!InOwnNetwork()) {
            // Again where the lookup cannot leave the machine.
            const QString failed = RunInOwnNetwork(QStringLiteral("nameThatDoesNotResolve"));
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            return;
        }
        {
            // The reason names the host and what the resolver said; the resolver's failure is no
            // system error and has no number.
            TComPort port;
            port.ExplicitDevice = QStringLiteral("rfc2217://no-such-host.invalid:4000");
            try {
                port.Open();
                QFAIL("opened");
            } catch (const EComPort &e) {
                QCOMPARE(e.Kind(), PortFault::NameNotFound);
                QCOMPARE(e.Code(), 0);
                QVERIFY2(e.Reason().endsWith(QLatin1String(": no-such-host.invalid")), qPrintable(e.Reason()));
                QCOMPARE(e.Device(), port.ExplicitDevice);
            }
        }
        QVERIFY(PointAlias(35, QStringLiteral("tcp://no-such-host.invalid:4000")));
        kit::typeInto(w->PortNumber, QStringLiteral("35"));
        {
            ModalOperator op;
            QElapsedTimer clock;
            clock.start();
            QTest::mouseClick(w->Button1, Qt::LeftButton);
            QTRY_VERIFY(!op.notices.isEmpty());
            QCOMPARE(op.texts(), QStringList{PortError + QStringLiteral("Unable to open com port")});
            QVERIFY2(clock.elapsed() < 5500, qPrintable(QString::number(clock.elapsed())));
            QCOMPARE(w->StatusPanel->text(), QStringLiteral("COM35 failed"));
        }
        updateThrough(RawPort);
    }
};

QTEST_MAIN(TestNetWindow)
#include "test_net_window.moc"
