// Network port names: the URL rules, comN links in the ports folder that name a network port, the
// port number's description, and that no such text ever opens a path; and each system's own names
// for its ports and aliases, which lead back to their numbers.

#include "PortNames.h"
#include "PortSystem.h"
#include "TestFiles.h"
#include "TComPort.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#ifndef Q_OS_WIN
#include "TestPty.h"
#include <unistd.h>
#endif

using namespace ostra;

class TestPortUrls : public QObject {
    Q_OBJECT
    QTemporaryDir m_config;

    static QString link(int n, const QString &target)
    {
        if (!PointAlias(n, target))
            qFatal("cannot link com%d", n);
        return AliasPath(n);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The ports folder of this run only, where each system looks for it.
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
        qputenv("APPDATA", QDir::toNativeSeparators(m_config.path()).toLocal8Bit());
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("url");  // as shown; empty when refused
        QTest::addColumn<QString>("why");  // part of the reason when refused
        QTest::addRow("raw, IPv4") << "tcp://127.0.0.1:4000" << "tcp://127.0.0.1:4000" << "";
        QTest::addRow("rfc2217, name") << "rfc2217://bench-pi.local:4001" << "rfc2217://bench-pi.local:4001" << "";
        QTest::addRow("scheme in capitals, trailing slash") << "RFC2217://Bench-Pi:4001/" << "rfc2217://Bench-Pi:4001" << "";
        QTest::addRow("IPv6 in brackets") << "tcp://[::1]:4000" << "tcp://[::1]:4000" << "";
        QTest::addRow("IPv6 in capitals") << "tcp://[FE80::1]:1" << "tcp://[fe80::1]:1" << "";
        QTest::addRow("fully qualified name") << "tcp://ser.example.:65535" << "tcp://ser.example.:65535" << "";
        QTest::addRow("underscore in a name") << "tcp://ser_2net:2000" << "tcp://ser_2net:2000" << "";

        QTest::addRow("no port") << "tcp://host" << "" << "port number is missing";
        QTest::addRow("empty port") << "tcp://host:" << "" << "1 to 65535";
        QTest::addRow("port 0") << "tcp://host:0" << "" << "1 to 65535";
        QTest::addRow("port 65536") << "tcp://host:65536" << "" << "1 to 65535";
        QTest::addRow("leading zero") << "tcp://host:04000" << "" << "1 to 65535";
        QTest::addRow("signed port") << "tcp://host:+4000" << "" << "1 to 65535";
        QTest::addRow("path") << "tcp://host:4000/x" << "" << "nothing may follow";
        QTest::addRow("query") << "rfc2217://host:4000?baud=9600" << "" << "nothing may follow";
        QTest::addRow("fragment") << "tcp://host:4000#x" << "" << "nothing may follow";
        QTest::addRow("user") << "tcp://user@host:4000" << "" << "no user name or password";
        QTest::addRow("user and password") << "rfc2217://user:secret@host:4000" << "" << "no user name or password";
        QTest::addRow("IPv6 without brackets") << "tcp://::1:4000" << "" << "brackets";
        QTest::addRow("IPv6, no colon before the port") << "tcp://[::1]4000" << "" << "port number is missing";
        QTest::addRow("IPv6, bracket not closed") << "tcp://[::1:4000" << "" << "ends with";
        QTest::addRow("IPv4 in brackets") << "tcp://[10.0.0.1]:4000" << "" << "not an IPv6 address";
        QTest::addRow("IPv6 zone") << "tcp://[fe80::1%25eth0]:4000" << "" << "not an IPv6 address";
        QTest::addRow("IPv6 with a blank before it") << "tcp://[ ::1]:4000" << "" << "not an IPv6 address";
        QTest::addRow("IPv6 with a control character in it") << "tcp://[::\v1]:4000" << "" << "not an IPv6 address";
        QTest::addRow("no host") << "tcp://:4000" << "" << "host is missing";
        QTest::addRow("IPv4 part over 255") << "tcp://999.1.1.1:4000" << "" << "not an IPv4 address";
        QTest::addRow("IPv4 in three parts") << "tcp://10.1.2:4000" << "" << "not an IPv4 address";
        // Numbers and dots are an address however written; only the canonical form names the one it looks like.
        QTest::addRow("IPv4 in two parts") << "tcp://127.1:4000" << "" << "not an IPv4 address";
        QTest::addRow("IPv4 as one number") << "tcp://2130706433:4000" << "" << "not an IPv4 address";
        QTest::addRow("IPv4 part in hex") << "tcp://0x7f.0.0.1:4000" << "" << "not an IPv4 address";
        QTest::addRow("IPv4 part in hex, capital X") << "tcp://10.0.0.0X1:4000" << "" << "not an IPv4 address";
        QTest::addRow("IPv4 as one hex number") << "tcp://0x7f000001:4000" << "" << "not an IPv4 address";
        QTest::addRow("IPv4 part with a leading zero (octal)") << "tcp://010.0.0.1:4000" << "" << "not an IPv4 address";
        QTest::addRow("IPv4 with a final dot") << "tcp://10.0.0.1.:4000" << "" << "not an IPv4 address";
        QTest::addRow("bare hex prefix") << "tcp://0x.1.1.1:4000" << "" << "not an IPv4 address";
        QTest::addRow("IPv4 zeros") << "tcp://0.0.0.0:4000" << "tcp://0.0.0.0:4000" << "";
        QTest::addRow("IPv4 at the top") << "tcp://255.255.255.255:4000" << "tcp://255.255.255.255:4000" << "";
        QTest::addRow("name of hex digits") << "tcp://deadbeef:4000" << "tcp://deadbeef:4000" << "";
        QTest::addRow("name with a hex-looking label") << "tcp://0xdead.beef:4000" << "tcp://0xdead.beef:4000" << "";
        QTest::addRow("name starting with 0x") << "tcp://0xbench:4000" << "tcp://0xbench:4000" << "";
        QTest::addRow("name ending in a number") << "tcp://rack.7:4000" << "tcp://rack.7:4000" << "";
        QTest::addRow("label starts with a hyphen") << "tcp://-host:4000" << "" << "not a host name";
        QTest::addRow("empty label") << "tcp://a..b:4000" << "" << "not a host name";
        QTest::addRow("label of 64") << "tcp://" + QString(64, u'a') + ":4000" << "" << "not a host name";
        QTest::addRow("name of 254") << "tcp://" + QString(254, u'a') + ":4000" << "" << "longer than 253";
        QTest::addRow("space") << "tcp://ho st:4000" << "" << "only letters, digits";
        QTest::addRow("not ASCII") << "tcp://hóst:4000" << "" << "only letters, digits";
        QTest::addRow("percent-encoding") << "tcp://%2e%2e:4000" << "" << "only letters, digits";
        QTest::addRow("a path for a host") << "tcp://../../etc/passwd:1" << "" << "nothing may follow";
        QTest::addRow("other scheme") << "telnet://host:23" << "" << "only tcp:// and rfc2217://";
        QTest::addRow("no slashes") << "tcp:host:4000" << "" << "is written tcp://HOST:PORT";
        QTest::addRow("one slash") << "rfc2217:/host:4000" << "" << "is written tcp://HOST:PORT";
        QTest::addRow("too long") << "tcp://" + QString(400, u'a') << "" << "too long";
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QString, url);
        QFETCH(QString, why);
        QVERIFY(LooksLikeNetworkPort(text));
        QString reason;
        const auto port = ParseNetworkPort(text, &reason);
        if (url.isEmpty()) {
            QVERIFY2(!port, qPrintable(port ? port->Url() : QString()));
            QVERIFY2(reason.contains(why), qPrintable(reason));
        } else {
            QVERIFY2(port, qPrintable(reason));
            QCOMPARE(port->Url(), url);
            QCOMPARE(port->kind, url.startsWith(QLatin1String("rfc2217")) ? NetworkKind::Rfc2217 : NetworkKind::RawTcp);
            QVERIFY(port->port >= 1);
        }
    }

    // Whatever this system calls COMn and its alias, and however it spells them (Windows in any
    // case, through the device namespace), leads back to n; no other number does.
    void systemNamesLeadBackToTheirNumbers()
    {
        int devices = 0;
        for (int n = 1; n <= 999; ++n) {
            const QString file = PortSystem::AliasFileName(n);
            QCOMPARE(PortSystem::AliasNumber(file), std::optional<int>(n));
            if (PortSystem::CaseBlindNames)
                QCOMPARE(PortSystem::AliasNumber(file.toUpper()), std::optional<int>(n));
            const auto device = PortSystem::DeviceOfNumber(n);
            if (!device)
                continue;
            ++devices;
            QCOMPARE(PortSystem::NumberOfDevice(*device), std::optional<int>(n));
            QCOMPARE(ResolvePortName(QStringLiteral("COM%1").arg(n))->device, *device);
        }
        QVERIFY(devices >= 99);
        for (const char *none : {"com0", "com07", "com1000", "com", "com7x", "ports"})
            QVERIFY2(!PortSystem::AliasNumber(QLatin1String(none)), none);
    }

    void pathsAreNoNetworkPorts_data()
    {
        QTest::addColumn<QString>("text");
        for (const char *path : {"/dev/ttyUSB0", "./ttyS1", "../x", "ttyACM0", "COM3", "/dev/a://b", "tcp", "tcp.d/x"})
            QTest::addRow("%s", path) << QString::fromLatin1(path);
    }
    void pathsAreNoNetworkPorts()
    {
        QFETCH(QString, text);
        QVERIFY(!LooksLikeNetworkPort(text));
        QVERIFY(!DeviceTarget(text).network);
        QCOMPARE(DeviceTarget(text).device, text);
    }

    void portsFolderNamesNetworkPorts()
    {
        const QString com5 = link(5, QStringLiteral("tcp://127.0.0.1:4000"));
        const auto target = ResolvePortName(QStringLiteral("COM5"));
        QVERIFY(target && target->network);
        QCOMPARE(target->device, QStringLiteral("tcp://127.0.0.1:4000"));
        QCOMPARE(target->alias, com5);
        QCOMPARE(target->network->host, QStringLiteral("127.0.0.1"));
        QCOMPARE(target->network->port, quint16(4000));
        QCOMPARE(DescribePort(QStringLiteral("COM5")), QStringLiteral("COM5 = tcp://127.0.0.1:4000 (network port)"));

        link(6, QStringLiteral("RFC2217://[::1]:4001/"));
        QCOMPARE(DescribePort(QStringLiteral("COM6")), QStringLiteral("COM6 = rfc2217://[::1]:4001 (network port)"));

        link(7, QStringLiteral("tcp://bench-pi:99999"));
        QVERIFY(!ResolvePortName(QStringLiteral("COM7"))->network);
        QCOMPARE(DescribePort(QStringLiteral("COM7")),
                 QStringLiteral("COM7 = tcp://bench-pi:99999 (no network port: the port number must be 1 to 65535)"));

#ifndef Q_OS_WIN
        // A device link keeps its meaning, a relative one inside the folder as before.
        link(8, QStringLiteral("ttyUSB7"));
        QCOMPARE(ResolvePortName(QStringLiteral("COM8"))->device, PortsFolder() + QStringLiteral("/ttyUSB7"));
        QVERIFY(!ResolvePortName(QStringLiteral("COM8"))->network);
#endif
    }

    // A user name or password is refused wherever the URL comes from, and shown nowhere: a link's
    // target, a description, an open's error.
    void userInfoIsNeverShown_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown");  // the masked text that stands for it
        QTest::addColumn<QString>("why");
        const QString userInfo = QStringLiteral("no user name or password in a network port");
        QTest::addRow("user and password") << "tcp://operator:secret@bench-pi:4002" << "tcp://***@bench-pi:4002" << userInfo;
        QTest::addRow("password alone") << "rfc2217://:secret@127.0.0.1:4001" << "rfc2217://***@127.0.0.1:4001" << userInfo;
        QTest::addRow("@ in the password") << "tcp://operator:se@cret@bench-pi:1" << "tcp://***@bench-pi:1" << userInfo;
        QTest::addRow("no slashes") << "tcp:operator:secret@bench-pi:1" << "tcp:***@bench-pi:1"
                                    << "is written tcp://HOST:PORT";
        QTest::addRow("another scheme") << "telnet://operator:secret@bench-pi:23" << "telnet://***@bench-pi:23"
                                        << "only tcp:// and rfc2217://";
        QTest::addRow("a path after the password") << "tcp://operator:secret/x@bench-pi:1" << "tcp://***@bench-pi:1"
                                                   << userInfo;
    }
    void userInfoIsNeverShown()
    {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        QFETCH(QString, why);
        const auto clean = [](const QString &text) {
            return !text.contains(QLatin1String("secret")) && !text.contains(QLatin1String("operator"));
        };
        QString reason;
        QVERIFY(!ParseNetworkPort(url, &reason));
        QVERIFY2(reason.contains(why), qPrintable(reason));

        link(12, url);
        const auto viaLink = ResolvePortName(QStringLiteral("COM12"));
        const PortTarget direct = DeviceTarget(url);
        QVERIFY(viaLink);
        for (const PortTarget &t : {*viaLink, direct}) {
            QVERIFY(!t.network);
            QCOMPARE(t.device, shown);
            QCOMPARE(t.problem, reason);  // refused as the same text on the command line is
        }
        const QString described = DescribePort(QStringLiteral("COM12"));
        QVERIFY2(clean(described) && described.contains(reason), qPrintable(described));

        for (bool explicitly : {false, true}) {
            TComPort port;
            if (explicitly)
                port.ExplicitDevice = url;
            else
                port.Port = QStringLiteral("COM12");
            try {
                port.Open();
                QFAIL("opened");
            } catch (const EComPort &e) {
                QCOMPARE(e.Device(), shown);
                QVERIFY2(clean(e.Reason()) && clean(e.Message()), qPrintable(e.Reason()));
            }
            QVERIFY2(clean(port.DevicePath()), qPrintable(port.DevicePath()));
        }
    }

    // Pseudo-terminals waiting where a wrong URL would lead, which Windows has not.
#ifndef Q_OS_WIN

    void wrongUrlsNeverOpenAPath_data()
    {
        QTest::addColumn<QString>("target");  // what comN points at, relative to the ports folder
        QTest::addColumn<QString>("why");
        QTest::addColumn<QString>("device");  // as the error names it
        QTest::addRow("one slash") << "tcp:/pty" << "is written tcp://HOST:PORT" << "tcp:/pty";
        QTest::addRow("no port") << "rfc2217://pty" << "port number is missing" << "rfc2217://pty";
        QTest::addRow("user") << "tcp://me@pty:1" << "no user name or password" << "tcp://***@pty:1";
    }
    void wrongUrlsNeverOpenAPath()
    {
        QFETCH(QString, target);
        QFETCH(QString, why);
        QFETCH(QString, device);
        // A pty waits at the very path the text would make relative to the folder, and in the
        // working directory: opening the text as a path would succeed.
        struct Cleanup {
            ~Cleanup()
            {
                QDir(QDir::currentPath() + QStringLiteral("/tcp:")).removeRecursively();
                QDir(QDir::currentPath() + QStringLiteral("/rfc2217:")).removeRecursively();
            }
        } cleanup;
        TestPty pty;
        for (const QString &base : {PortsFolder(), QDir::currentPath()}) {
            const QString decoy = base + QLatin1Char('/') + QString(target).replace(QLatin1String("://"), QLatin1String(":/"));
            QDir().mkpath(QFileInfo(decoy).absolutePath());
            QFile::remove(decoy);
            QVERIFY(QFile::link(pty.slavePath(), decoy));
        }
        link(9, target);

        for (bool explicitly : {false, true}) {
            TComPort port;
            if (explicitly)
                port.ExplicitDevice = target;
            else
                port.Port = QStringLiteral("COM9");
            try {
                port.Open();
                QFAIL("opened");
            } catch (const EComPort &e) {
                QCOMPARE(e.Message(), QStringLiteral("Unable to open com port (Error: 22)"));
                QVERIFY2(e.Reason().contains(why), qPrintable(e.Reason()));
                QCOMPARE(e.Device(), device);
            }
            QVERIFY(!port.Connected());
            QVERIFY(!port.Serial().isOpen());
            QVERIFY(port.Serial().portName().isEmpty());
        }
    }
#endif
};

QTEST_GUILESS_MAIN(TestPortUrls)
#include "test_port_urls.moc"
