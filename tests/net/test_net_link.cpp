// The port component and the update controller through Debian's ser2net on 127.0.0.1, with a raw
// TCP and a telnet(rfc2217) accepter bridging a pseudo-terminal: whole updates against the
// simulated device, every byte value both ways, the line settings the server applies, the receive
// event's hand-over, and a server that goes away.

#include "DeviceSim.h"
#include "HexFixture.h"
#include "NetKit.h"
#include "PortFaults.h"
#include "PortNames.h"
#include "RecordingSurface.h"
#include "TestFiles.h"
#include "TestPty.h"
#include "UpdateController.h"
#include "WaitFor.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <optional>
#include <termios.h>

using namespace ostra;
using namespace std::chrono_literals;

namespace {

QByteArray Image(const devsim::Device &d)
{
    const auto img = d.image();
    return QByteArray(reinterpret_cast<const char *>(img.data()), qsizetype(img.size()));
}

// Every byte value, then the Telnet command bytes in runs a codec could trip over.
QByteArray AllBytes()
{
    QByteArray b;
    for (int i = 0; i < 256; ++i)
        b.append(char(i));
    b += QByteArray::fromHex("ffff ff fffb01 fffa2c6500fff0 fff0 ff");
    return b;
}

// Reads what the port receives through its receive event, as the controller does.
struct Collector {
    QByteArray bytes;
    int calls = 0, depth = 0, maxDepth = 0;
    QString error;
    std::function<void(int call)> during;  // runs inside the handler, after reading

    void attach(TComPort &port)
    {
        port.OnRxChar = [this](TComPort *sender, int) {
            ++calls;
            maxDepth = qMax(maxDepth, ++depth);
            try {
                char buf[64];
                while (sender->InputCount() > 0)
                    bytes.append(buf, int(sender->Read(buf, sizeof buf)));
            } catch (const EComPort &e) {
                error = e.Message();
            }
            if (during)
                during(calls);
            --depth;
        };
    }
};

} // namespace

class TestNetLink : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    HexFixture m_fx;
    QString m_hex;

    // ser2net with a raw accepter (0) and an RFC 2217 accepter (1) on one device.
    std::unique_ptr<Ser2Net> serve(const QString &device, const QString &line = QStringLiteral("115200n81"),
                                   const QStringList &options = {})
    {
        auto s = std::make_unique<Ser2Net>(QList<Ser2Net::Accepter>{{Ser2Net::Kind::Raw, device, line, 0},
                                                                    {Ser2Net::Kind::Rfc2217, device, line, 0}},
                                           m_dir.path(), options);
        const QString why = s->start();
        if (!why.isEmpty())
            qFatal("%s", qPrintable(why));
        return s;
    }

    static void kinds()
    {
        QTest::addColumn<bool>("rfc2217");
        QTest::addRow("raw TCP") << false;
        QTest::addRow("RFC 2217") << true;
    }

    // A pty played by hand behind ser2net, so that the far end can send what no device would.
    struct HandLink {
        TestPty pty;
        std::unique_ptr<Ser2Net> server;
        TComPort port;
        bool rfc2217 = false;

        // Opens the port and waits until the server has the device open (a byte from us came
        // through); empty when done, else why not.
        QString open()
        {
            port.ExplicitDevice = server->url(rfc2217 ? 1 : 0);
            try {
                port.Open();
                port.Write("S", 1);
            } catch (const EComPort &e) {
                return e.Message() + QStringLiteral(": ") + e.Reason();
            }
            return pty.read(1, 5000) == "S" ? QString() : QStringLiteral("the server never passed a byte on");
        }
    };

    std::unique_ptr<HandLink> handLink(bool rfc2217, const QString &line = QStringLiteral("115200n81"))
    {
        auto h = std::make_unique<HandLink>();
        h->rfc2217 = rfc2217;
        h->server = serve(h->pty.slavePath(), line);
        const QString why = h->open();
        if (!why.isEmpty())
            qFatal("%s", qPrintable(why));
        return h;
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        QVERIFY2(!Ser2Net::Executable().isEmpty(), "ser2net is not installed: scripts/deps.sh installs it");
        m_fx = MakeHex(0x08000000, 12 * 1024);
        m_hex = m_dir.filePath(QStringLiteral("firmware.hex"));
        QFile f(m_hex);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(m_fx.text);
    }

    void wholeUpdates_data()
    {
        QTest::addColumn<bool>("rfc2217");
        QTest::addColumn<bool>("noise");
        QTest::addColumn<int>("nakEvery");
        QTest::addColumn<bool>("charDelay");  // ser2net's default: answers held back a while
        QTest::addRow("raw TCP") << false << false << 0 << true;
        QTest::addRow("RFC 2217") << true << false << 0 << true;
        QTest::addRow("raw TCP, no char delay") << false << false << 0 << false;
        QTest::addRow("RFC 2217, no char delay") << true << false << 0 << false;
        QTest::addRow("raw TCP, device noise with 0xFF") << false << true << 0 << true;
        QTest::addRow("RFC 2217, device noise with 0xFF") << true << true << 0 << false;
        QTest::addRow("RFC 2217, every third frame refused") << true << false << 3 << true;
    }
    void wholeUpdates()
    {
        QFETCH(bool, rfc2217);
        QFETCH(bool, noise);
        QFETCH(int, nakEvery);
        QFETCH(bool, charDelay);
        devsim::Options o;
        o.powerOnAtStart = false;
        o.promptInterval = 20ms;
        o.noise = noise;
        o.nakEvery = nakEvery;
        std::atomic<int> updates{0};
        o.onDone = [&](const devsim::Summary &) { ++updates; };
        devsim::Device device(o);
        device.start();
        const auto server = serve(QString::fromStdString(device.slavePath()), QStringLiteral("115200n81"),
                                  charDelay ? QStringList() : QStringList{"chardelay: false"});
        const QString url = server->url(rfc2217 ? 1 : 0);
        QVERIFY(PointAlias(21, url));

        TComPort port;
        RecordingSurface surface;
        surface.portNumber = QStringLiteral("21");
        surface.path = m_hex;
        TUpdateController ctl(surface, port);
        port.OnRxChar = [&](TComPort *s, int n) { ctl.ComPortRxChar(s, n); };

        // Twice through the same connection, as an operator updates one device after another.
        for (int round = 1; round <= 2; ++round) {
            surface.clear();
            ctl.Button1Click();
            QCOMPARE(ctl.State(), TUpdateState::Waiting);
            QCOMPARE(surface.notices, QStringList{"Please reset the device"});
            device.powerOn();
            QVERIFY(WaitFor([&] { return updates.load() == round; }, 60000));
            QTRY_COMPARE(ctl.State(), TUpdateState::Done);
            QCOMPARE(surface.status, QStringLiteral("Device updated"));
            QCOMPARE(surface.notices, (QStringList{"Please reset the device", "Device updated"}));
            QCOMPARE(Image(device), m_fx.data);
            const devsim::Summary s = device.summary();
            QCOMPARE(s.accepted, long(m_fx.records));
            QCOMPARE(s.resends, s.refused);
            QCOMPARE(s.violations, 0L);
            if (!nakEvery)
                QCOMPARE(ctl.TotalSent(), std::int64_t(s.bytes));
        }
        QVERIFY(port.IsNetworkPort());
        QCOMPARE(port.DevicePath(), url);
        QVERIFY(port.LowLatency());  // TCP_NODELAY
        QCOMPARE(port.ErrorSignals(), 0L);
    }

    void bytesCrossUnchanged_data() { kinds(); }
    void bytesCrossUnchanged()
    {
        // The far end is played by hand on a pty, so that it can send what no device would.
        QFETCH(bool, rfc2217);
        const auto link = handLink(rfc2217);
        TestPty &pty = link->pty;
        TComPort &port = link->port;
        Collector got;
        got.attach(port);

        const QByteArray all = AllBytes();
        QCOMPARE(port.Write(all.constData(), all.size()), qint64(all.size()));
        QCOMPARE(pty.read(int(all.size()), 5000).toHex(' '), all.toHex(' '));

        // Device to host, in pieces that split the escapes differently each time.
        for (int split : {1, 3, 7, int(all.size())}) {
            got.bytes.clear();
            for (qsizetype at = 0; at < all.size(); at += split) {
                pty.write(all.mid(at, split));
                QCoreApplication::processEvents();
            }
            QVERIFY(WaitFor([&] { return got.bytes.size() >= all.size(); }, 5000));
            QTest::qWait(50);
            QCOMPARE(got.bytes.toHex(' '), all.toHex(' '));
        }
        QCOMPARE(got.maxDepth, 1);
        QVERIFY(got.error.isEmpty());
    }

    void lineSettings_data()
    {
        QTest::addColumn<bool>("rfc2217");
        QTest::addColumn<int>("speed");
        QTest::addColumn<bool>("oneStop");
        // The server's configuration says 9600 baud, 7 data bits, even parity, 2 stop bits. (A pty
        // keeps 8 data bits without parity whatever it is told, so those two show nothing here.)
        QTest::addRow("raw TCP: the server's settings stand") << false << int(B9600) << false;
        QTest::addRow("RFC 2217: the link's settings are applied") << true << int(B115200) << true;
    }
    void lineSettings()
    {
        QFETCH(bool, rfc2217);
        QFETCH(int, speed);
        QFETCH(bool, oneStop);
        const auto link = handLink(rfc2217, QStringLiteral("9600e72"));
        termios t{};
        QVERIFY(::tcgetattr(link->pty.master(), &t) == 0);  // a pty's master reports its slave's settings
        QCOMPARE(int(cfgetospeed(&t)), speed);
        QCOMPARE(!(t.c_cflag & CSTOPB), oneStop);
        QVERIFY(!(t.c_cflag & CRTSCTS));
        QVERIFY(!(t.c_iflag & (IXON | IXOFF)));
    }

    void receiveEventIsNeverReentered_data() { kinds(); }
    void receiveEventIsNeverReentered()
    {
        QFETCH(bool, rfc2217);
        const auto link = handLink(rfc2217);
        TestPty &pty = link->pty;
        TComPort &port = link->port;
        Collector got;
        got.during = [&](int call) {
            if (call != 1)
                return;
            // A modal notice: the event loop runs while more bytes (an IAC among them) come in.
            QTimer::singleShot(20, [&] { pty.write("b\xff" "c"); });
            QEventLoop loop;
            QTimer::singleShot(300, &loop, &QEventLoop::quit);
            loop.exec();
        };
        got.attach(port);
        pty.write("a");
        QVERIFY(WaitFor([&] { return got.bytes.size() >= 4; }, 5000));
        QTest::qWait(100);
        QCOMPARE(got.bytes, QByteArray("ab\xff" "c"));
        QCOMPARE(got.maxDepth, 1);
        QCOMPARE(got.calls, 2);
    }

    void portFaults_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<PortFault>("kind");
        QTest::addColumn<int>("code");
        QTest::addRow("nothing listens, raw TCP") << "absent tcp" << PortFault::Refused << ECONNREFUSED;
        QTest::addRow("nothing listens, RFC 2217") << "absent rfc2217" << PortFault::Refused << ECONNREFUSED;
        QTest::addRow("the server cannot open its device") << "no device" << PortFault::Gone << ECONNRESET;
        QTest::addRow("plain Telnet accepter") << "plain telnet" << PortFault::Protocol << EPROTONOSUPPORT;
        QTest::addRow("RFC 2217 to a server that never answers it") << "silent" << PortFault::TimedOut << ETIMEDOUT;
        QTest::addRow("port number 0") << "port 0" << PortFault::Other << EINVAL;
        QTest::addRow("server killed while open") << "killed" << PortFault::Gone << ECONNRESET;
    }
    void portFaults()
    {
        QFETCH(QString, setup);
        QFETCH(PortFault, kind);
        QFETCH(int, code);
        TestPty pty;
        const QString device =
            setup == QLatin1String("no device") ? m_dir.filePath(QStringLiteral("no-such-tty")) : pty.slavePath();
        // The device's raw accepter, an RFC 2217 one, and a Telnet one without COM port control.
        Ser2Net server({{Ser2Net::Kind::Raw, device, QStringLiteral("115200n81"), 0},
                        {Ser2Net::Kind::Rfc2217, device, QStringLiteral("115200n81"), 0},
                        {Ser2Net::Kind::PlainTelnet, device, QStringLiteral("115200n81"), 0}},
                       m_dir.path());
        QString url;
        if (setup.startsWith(QLatin1String("absent"))) {
            url = setup.mid(7) + QStringLiteral("://127.0.0.1:%1").arg(FreePort());
        } else if (setup == QLatin1String("port 0")) {
            url = QStringLiteral("tcp://127.0.0.1:0");
        } else {
            const QString why = server.start();
            QVERIFY2(why.isEmpty(), qPrintable(why));
            if (setup == QLatin1String("plain telnet"))
                url = server.url(2);
            else if (setup == QLatin1String("silent"))
                url = QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.port(0));
            else
                url = server.url(1);
        }

        TComPort port;
        port.ExplicitDevice = url;
        std::optional<EComPort> error = OpenError(port);
        if (setup == QLatin1String("killed")) {
            QVERIFY(!error);
            error = LossAfter(port, [&] { server.kill(); });
        }
        QVERIFY(error);
        QCOMPARE(error->Kind(), kind);
        QCOMPARE(error->Code(), code);
        QCOMPARE(error->Device(), url);
    }

    void serverGoneIsOneEvent_data() { kinds(); }
    void serverGoneIsOneEvent()
    {
        QFETCH(bool, rfc2217);
        const auto link = handLink(rfc2217);
        TComPort &port = link->port;
        Collector got;
        got.attach(port);
        const double cpu = ThreadCpuSeconds();
        link->server->kill();
        QVERIFY(WaitFor([&] { return !got.error.isEmpty(); }, 3000));
        QCOMPARE(got.error, QStringLiteral("Connection to com port lost (Error: 104)"));
        QVERIFY(!port.Connected());
        QTest::qWait(300);
        QCOMPARE(got.calls, 1);
        QCOMPARE(port.ErrorSignals(), 1L);
        QVERIFY2(ThreadCpuSeconds() - cpu < 0.2, "the loss made the thread spin");
        // Closed, and said so once: later use meets a closed port.
        try {
            port.InputCount();
            QFAIL("usable");
        } catch (const EComPort &e) {
            QCOMPARE(e.Text(), QStringLiteral("Com port not open"));
        }
        // A new server on the same port: the same component opens it again.
        QVERIFY2(link->server->start().isEmpty(), "restart");
        const QString again = link->open();
        QVERIFY2(again.isEmpty(), qPrintable(again));
    }
};

QTEST_GUILESS_MAIN(TestNetLink)
#include "test_net_link.moc"
