// ostra-flash through Debian's ser2net on 127.0.0.1: whole updates through raw TCP and RFC 2217,
// named outright or through a comN link, and the faults of a network port, each judged by its exit
// status, its texts, its time and its CPU, with an update through a working server after it.
// Nothing leaves 127.0.0.1; the name that does not resolve is looked up in a network namespace of
// its own.

#include "DeviceSim.h"
#include "HexFixture.h"
#include "NetKit.h"
#include "TestFiles.h"
#include "TestPrograms.h"
#include "WaitFor.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <csignal>


using namespace std::chrono_literals;

namespace {

const QString Flash = QStringLiteral(OSTRA_BIN_DIR "/ostra-flash");

// A device and a ser2net with a raw (0), an RFC 2217 (1) and a plain Telnet (2) accepter bridging it.
struct Served {
    std::unique_ptr<devsim::Device> device;
    std::unique_ptr<Ser2Net> server;  // stopped before the device goes

    ~Served() { server.reset(); }
};

devsim::Options DeviceOptions(const std::function<void(devsim::Options &)> &set = {})
{
    devsim::Options o;
    o.promptInterval = 20ms;
    if (set)
        set(o);
    return o;
}

QString Lines(const QByteArray &err) { return QString::fromLocal8Bit(err); }

} // namespace

class TestNetFlash : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    HexFixture m_fx;
    QString m_hex;
    std::unique_ptr<Served> m_good;

    // device: what the server opens instead of the simulated device's pty.
    std::unique_ptr<Served> serve(const devsim::Options &o, const QString &device = {})
    {
        auto s = std::make_unique<Served>();
        s->device = std::make_unique<devsim::Device>(o);
        s->device->start();
        const QString path = device.isEmpty() ? QString::fromStdString(s->device->slavePath()) : device;
        s->server = std::make_unique<Ser2Net>(
            QList<Ser2Net::Accepter>{{Ser2Net::Kind::Raw, path, QStringLiteral("115200n81"), 0},
                                     {Ser2Net::Kind::Rfc2217, path, QStringLiteral("115200n81"), 0},
                                     {Ser2Net::Kind::PlainTelnet, path, QStringLiteral("115200n81"), 0}},
            m_dir.path(), QStringList{"chardelay: false"});
        const QString why = s->server->start();
        if (!why.isEmpty())
            qFatal("%s", qPrintable(why));
        return s;
    }

    static ChildRun flash(const QStringList &args, int timeoutMs = 30000,
                          const std::function<void(const std::function<QByteArray()> &)> &meanwhile = {})
    {
        return RunMeasured(Flash, args, timeoutMs, meanwhile);
    }

    // An update through the working server, switched on anew: exit 0 and the image the file holds.
    void updateThrough(const QString &port)
    {
        m_good->device->powerOn();
        const ChildRun r = flash({"--port", port, m_hex});
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(m_good->device->waitDone(5s));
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
        m_fx = MakeHex(0x08000000, 4 * 1024);
        m_hex = WriteFixture(m_dir.filePath(QStringLiteral("fw.hex")), m_fx.text);
    }

    void init() { m_good = serve(DeviceOptions([](devsim::Options &o) { o.powerOnAtStart = false; })); }

    void cleanup()
    {
        m_good.reset();
        ClearAliases();
    }

    void wholeUpdates_data()
    {
        QTest::addColumn<int>("accepter");
        QTest::addColumn<QString>("port");    // %1: the accepter's port number
        QTest::addColumn<int>("alias");       // a link comN to the accepter's URL, 0: none
        QTest::addColumn<QString>("opened");  // how the port is named in "... opened"
        QTest::addColumn<bool>("noise");
        QTest::addRow("raw TCP") << 0 << "tcp://127.0.0.1:%1" << 0 << "tcp://127.0.0.1:%1" << false;
        QTest::addRow("RFC 2217") << 1 << "rfc2217://127.0.0.1:%1" << 0 << "rfc2217://127.0.0.1:%1" << false;
        QTest::addRow("RFC 2217, device noise with 0xFF")
            << 1 << "rfc2217://127.0.0.1:%1" << 0 << "rfc2217://127.0.0.1:%1" << true;
        QTest::addRow("scheme in capitals, trailing slash")
            << 1 << "RFC2217://127.0.0.1:%1/" << 0 << "rfc2217://127.0.0.1:%1" << false;
        QTest::addRow("raw TCP through COM40") << 0 << "COM40" << 40 << "COM40" << false;
        QTest::addRow("RFC 2217 through COM41") << 1 << "COM41" << 41 << "COM41" << false;
        // A URL that a link names is shown by its number, as a device path is.
        QTest::addRow("RFC 2217 URL that COM42 names") << 1 << "rfc2217://127.0.0.1:%1" << 42 << "COM42" << false;
    }
    void wholeUpdates()
    {
        QFETCH(int, accepter);
        QFETCH(QString, port);
        QFETCH(int, alias);
        QFETCH(QString, opened);
        QFETCH(bool, noise);
        m_good = serve(DeviceOptions([&](devsim::Options &o) {
            o.powerOnAtStart = false;
            o.noiseFf = noise;
        }));
        const QString number = QString::number(m_good->server->port(accepter));
        if (alias)
            QVERIFY(PointAlias(alias, m_good->server->url(accepter)));
        port.replace(QLatin1String("%1"), number);
        opened.replace(QLatin1String("%1"), number);

        // Twice, as an operator updates one device after another.
        for (int round = 1; round <= 2; ++round) {
            m_good->device->powerOn();
            const ChildRun r = flash({"--port", port, m_hex});
            QVERIFY2(r.code == 0, r.err.constData());
            QVERIFY(m_good->device->waitDone(5s));
            QCOMPARE(BytesOf(m_good->device->image()), m_fx.data);
            const devsim::Summary s = m_good->device->summary();
            QCOMPARE(s.accepted, long(m_fx.records));
            QCOMPARE(s.violations, 0L);
            const QStringList lines = Lines(r.err).split(u'\n', Qt::SkipEmptyParts);
            QCOMPARE(lines.mid(0, 2), (QStringList{opened + " opened, waiting for device manual reset",
                                                   "Please reset the device"}));
            QCOMPARE(lines.filter(QStringLiteral("Device updated")).size(), 1);
            QVERIFY(lines.last().contains(QStringLiteral("%1 frames").arg(m_fx.records)));
        }
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("says");  // %1: the port number
        QTest::addColumn<double>("atLeast");    // seconds
        QTest::addColumn<double>("atMost");     // at once: well before the 5 s an open may take
        QTest::addRow("nothing listening, raw TCP")
            << "refused tcp"
            << QStringList{"cannot open tcp://127.0.0.1:%1: Connection refused (errno 111)",
                           "Nothing listens on port %1 of 127.0.0.1", "(accepter: tcp,%1 in its configuration)"}
            << 0.0 << 4.0;
        QTest::addRow("nothing listening, RFC 2217")
            << "refused rfc2217"
            << QStringList{"cannot open rfc2217://127.0.0.1:%1: Connection refused (errno 111)",
                           "(accepter: telnet(rfc2217),tcp,%1 in its configuration)"}
            << 0.0 << 4.0;
        QTest::addRow("RFC 2217 to a raw accepter on a silent device")
            << "silent"
            << QStringList{"cannot open rfc2217://127.0.0.1:%1: no answer to COM port control (RFC 2217) within 5 s "
                           "(errno 110)",
                           "No answer from port %1 of 127.0.0.1 within 5 s",
                           "A raw accepter (tcp,%1) never answers COM port control: use tcp://127.0.0.1:%1 for it"}
            << 4.9 << 9.0;
        QTest::addRow("plain Telnet accepter, no COM port control")
            << "plain telnet"
            << QStringList{"cannot open rfc2217://127.0.0.1:%1: the server refused COM port control (RFC 2217) "
                           "(errno 93)",
                           "speaks Telnet but refuses COM port control: its accepter is plain telnet. Make it "
                           "telnet(rfc2217),tcp,%1"}
            << 0.0 << 4.0;
        QTest::addRow("RFC 2217 accepter whose device cannot be opened")
            << "no device"
            << QStringList{"cannot open rfc2217://127.0.0.1:%1: the server closed the connection", "(errno 104)",
                           "The server on port %1 of 127.0.0.1 closed the connection as it opened"}
            << 0.0 << 4.0;
        QTest::addRow("COM33 linked to a URL with port 0")
            << "bad link"
            << QStringList{"cannot open tcp://127.0.0.1:0: the port number must be 1 to 65535 (errno 22) (the port "
                           "COM33)",
                           "A network port is written tcp://HOST:PORT or rfc2217://HOST:PORT"}
            << 0.0 << 4.0;
    }
    void openFailures()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, says);
        QFETCH(double, atLeast);
        QFETCH(double, atMost);
        std::unique_ptr<Served> faulty;
        QString port;
        quint16 number = 0;
        if (setup.startsWith(QLatin1String("refused"))) {
            number = FreePort();
            port = setup.mid(8) + QStringLiteral("://127.0.0.1:%1").arg(number);
        } else if (setup == QLatin1String("silent")) {
            faulty = serve(DeviceOptions([](devsim::Options &o) { o.powerOnAtStart = false; }));
            number = faulty->server->port(0);
            port = QStringLiteral("rfc2217://127.0.0.1:%1").arg(number);
        } else if (setup == QLatin1String("plain telnet")) {
            faulty = serve(DeviceOptions());
            number = faulty->server->port(2);
            port = faulty->server->url(2);
        } else if (setup == QLatin1String("no device")) {
            faulty = serve(DeviceOptions(), m_dir.filePath(QStringLiteral("no-such-tty")));
            number = faulty->server->port(1);
            port = faulty->server->url(1);
        } else {
            QVERIFY(PointAlias(33, QStringLiteral("tcp://127.0.0.1:0")));
            port = QStringLiteral("COM33");
        }

        const ChildRun r = flash({"--port", port, m_hex});
        const QString err = Lines(r.err);
        QCOMPARE(r.code, 3);
        for (QString s : says)
            QVERIFY2(err.contains(s.replace(QLatin1String("%1"), QString::number(number))), qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("EComPort error raised, with message:\nUnable to open com port (Error: ")),
                 qPrintable(err));
        const double seconds = r.ms / 1000.0;
        QVERIFY2(seconds >= atLeast && seconds <= atMost, qPrintable(QString::number(seconds)));
        // Waiting is asleep: start-up and the attempt, nothing that grows with the wait (some 180 ms
        // under a sanitizer, against the 5 s waited).
        if (atLeast > 0)
            QVERIFY2(r.cpuMs * 4 < r.ms, qPrintable(QStringLiteral("%1 ms of CPU in %2 s").arg(r.cpuMs).arg(seconds)));
        if (setup == QLatin1String("silent"))
            QVERIFY(!faulty->device->hostBytes().empty());  // the Telnet offer reached the device as data

        updateThrough(m_good->server->url(1));
    }

    void interruptWhileTheServerIsSilent_data()
    {
        QTest::addColumn<int>("ports");
        QTest::addRow("one port") << 1;
        QTest::addRow("a gang of three") << 3;
    }
    void interruptWhileTheServerIsSilent()
    {
        // Raw accepters opened as RFC 2217: each takes the connection and never answers the
        // negotiation, which would end on its own after 5 s.
        QFETCH(int, ports);
        std::vector<std::unique_ptr<devsim::Device>> devices;
        QList<Ser2Net::Accepter> accepters;
        for (int i = 0; i < ports; ++i) {
            devices.push_back(std::make_unique<devsim::Device>(DeviceOptions([](devsim::Options &o) {
                o.powerOnAtStart = false;
            })));
            devices.back()->start();
            accepters.push_back({Ser2Net::Kind::Raw, QString::fromStdString(devices.back()->slavePath())});
        }
        Ser2Net server(accepters, m_dir.path(), QStringList{"chardelay: false"});
        QVERIFY2(server.start().isEmpty(), "ser2net");
        const QString report = m_dir.filePath(QStringLiteral("interrupted.jsonl"));
        QFile::remove(report);
        QStringList args{"--report", report};
        QStringList urls;
        for (int i = 0; i < ports; ++i) {
            urls << QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.port(i));
            args << "--port" << urls.last();
        }

        QTemporaryFile out, err;
        QVERIFY(out.open() && err.open());
        Child child;
        QElapsedTimer sinceStart;
        sinceStart.start();
        QVERIFY(child.start(QStringList{Flash} + args << m_hex, out.handle(), err.handle()));
        // Every port's negotiation under way (the server has passed its offer on to the device), a
        // second after the start.
        QVERIFY(WaitUntil([&] {
            return std::all_of(devices.begin(), devices.end(), [](const auto &d) { return !d->hostBytes().empty(); });
        }, 4000));
        QThread::msleep(unsigned(std::max<qint64>(0, 1000 - sinceStart.elapsed())));
        QElapsedTimer sinceSignal;
        sinceSignal.start();
        const ChildEnd end = child.stop(SIGINT, 8000);
        const qint64 latency = sinceSignal.elapsed();
        qInfo("exit %d %lld ms after the signal", end.code, latency);
        err.seek(0);  // the child moved the shared offset
        const QString said = QString::fromLocal8Bit(err.readAll());
        QVERIFY2(end.code == 130, qPrintable(said));
        // At once, not when the open's own 5 s are up; a sanitizer's exit on a busy machine counts too.
        QVERIFY2(latency < 1000, qPrintable(QStringLiteral("%1 ms after the signal").arg(latency)));
        QVERIFY2(!said.contains(QStringLiteral("within 5 s")), qPrintable(said));

        QFile records(report);
        QVERIFY(records.open(QIODevice::ReadOnly));
        QStringList seen;
        for (const QByteArray &line : records.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject row = QJsonDocument::fromJson(line).object();
            QCOMPARE(row["result"].toString(), QStringLiteral("interrupted"));
            QCOMPARE(row["exit"].toInt(), 130);
            seen << row["port"].toString();
        }
        seen.sort();
        urls.sort();
        QCOMPARE(seen, urls);
        // Said by each port (a gang's with the port before it), apart from the table at the end.
        const QRegularExpression interrupted(QStringLiteral("(^|: )Interrupted before the transfer began: no record "
                                                            "was sent\\.$"),
                                             QRegularExpression::MultilineOption);
        QVERIFY2(said.count(interrupted) == ports, qPrintable(said));

        updateThrough(m_good->server->url(1));
    }

    void lostLinks_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("accepter");
        QTest::addRow("ser2net killed mid-transfer, raw TCP") << "kill" << 0;
        QTest::addRow("ser2net killed mid-transfer, RFC 2217") << "kill" << 1;
        QTest::addRow("ser2net killed while waiting for the reset, raw TCP") << "kill waiting" << 0;
        QTest::addRow("ser2net killed while waiting for the reset, RFC 2217") << "kill waiting" << 1;
        QTest::addRow("device gone behind the server mid-transfer, RFC 2217") << "unplug" << 1;
        QTest::addRow("raw accepter whose device cannot be opened") << "no device" << 0;
    }
    void lostLinks()
    {
        QFETCH(QString, setup);
        QFETCH(int, accepter);
        const bool midTransfer = setup == QLatin1String("kill") || setup == QLatin1String("unplug");
        // Paced like the line, so that the transfer lasts long enough to be cut.
        std::unique_ptr<Served> through = serve(
            DeviceOptions([&](devsim::Options &o) {
                o.baud = 115200;
                o.powerOnAtStart = setup != QLatin1String("kill waiting");
                if (setup == QLatin1String("unplug"))
                    o.unplugAfter = 40;
            }),
            setup == QLatin1String("no device") ? m_dir.filePath(QStringLiteral("no-such-tty")) : QString());
        const QString url = through->server->url(accepter);

        QElapsedTimer sinceLoss;
        const ChildRun r = flash({"--port", url, m_hex}, 30000, [&](const std::function<QByteArray()> &err) {
            if (setup == QLatin1String("kill")) {
                QVERIFY(WaitUntil([&] { return through->device->summary().accepted >= 40; }, 10000));
                through->server->kill();
            } else if (setup == QLatin1String("kill waiting")) {
                QVERIFY(WaitUntil([&] { return err().contains("Please reset the device"); }, 10000));
                through->server->kill();
            }
            sinceLoss.start();
        });
        const QString err = Lines(r.err);
        QCOMPARE(r.code, 3);
        // The read side meets the server's close (ECONNRESET), or the next frame's write does
        // (ECONNRESET or EPIPE).
        const QString lost = midTransfer ? QStringLiteral("ostra-flash: link lost at frame ")
                                         : QStringLiteral("ostra-flash: link lost while waiting for the device: ");
        QVERIFY2(err.contains(lost), qPrintable(err));
        QVERIFY2(err.contains(url + QStringLiteral(": Connection reset by peer (errno 104)"))
                     || err.contains(url + QStringLiteral(": Broken pipe (errno 32)")),
                 qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("The serial server on port %1 of 127.0.0.1 closed the connection")
                                  .arg(through->server->port(accepter))),
                 qPrintable(err));
        if (midTransfer) {
            QVERIFY(err.contains("must be updated again"));
            const long accepted = through->device->summary().accepted;
            QVERIFY2(accepted >= 40 && accepted < long(m_fx.records), qPrintable(QString::number(accepted)));
        }
        // A network port is no node to watch for its return: lost is lost, at once.
        QVERIFY2(!err.contains("has gone"), qPrintable(err));
        // Noticed at once, not at the answer's time-out (10 s); a sanitizer's exit on a busy machine counts too.
        QVERIFY2(sinceLoss.elapsed() < 8000, qPrintable(QString::number(sinceLoss.elapsed())));
        // Told once.
        QCOMPARE(err.count(QStringLiteral("Connection to com port lost")), 1);
        QCOMPARE(err.count(QStringLiteral("link lost")), 1);

        if (setup.startsWith(QLatin1String("kill"))) {
            // The server back on the same port: the same URL works again.
            through->device->powerOn();
            QVERIFY2(through->server->start().isEmpty(), "restart");
            const ChildRun again = flash({"--port", url, m_hex});
            QVERIFY2(again.code == 0, again.err.constData());
            QVERIFY(through->device->waitDone(5s));
            QCOMPARE(BytesOf(through->device->image()), m_fx.data);
        } else {
            updateThrough(m_good->server->url(0));
        }
    }

    void nameThatDoesNotResolve()
    {
        if (!InOwnNetwork()) {
            // Again where the lookup cannot leave the machine.
            const QString failed = RunInOwnNetwork(QStringLiteral("nameThatDoesNotResolve"));
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            return;
        }
        QVERIFY(PointAlias(35, QStringLiteral("tcp://no-such-host.invalid:4000")));
        for (const QString &port : {QStringLiteral("rfc2217://no-such-host.invalid:4000"), QStringLiteral("COM35")}) {
            const ChildRun r = flash({"--port", port, m_hex});
            const QString err = Lines(r.err);
            QCOMPARE(r.code, 3);
            // "Host not found", or "Temporary failure in name resolution" where no name server is known.
            // The resolver's failure is no system error: no number follows.
            QVERIFY2(err.contains(QRegularExpression(QStringLiteral(": no-such-host\\.invalid( \\(the port COM35\\))?\n"))),
                     qPrintable(err));
            QVERIFY2(err.contains(QStringLiteral("The host name no-such-host.invalid does not resolve here")),
                     qPrintable(err));
            if (port == QLatin1String("COM35"))
                QVERIFY2(err.contains(QStringLiteral("cannot open tcp://no-such-host.invalid:4000: ")), qPrintable(err));
            QVERIFY2(r.ms < 6000, qPrintable(QString::number(r.ms)));
        }
        updateThrough(m_good->server->url(0));
    }
};

QTEST_GUILESS_MAIN(TestNetFlash)
#include "test_net_flash.moc"
