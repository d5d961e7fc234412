// The serial link over real pseudo-terminals: settings, reads through the scratch block, open
// failures and what kind each is, port names, the 16-bit count, a vanished device, and the receive
// event's hand-over.

#include "PortFaults.h"
#include "PortNames.h"
#include "TComPort.h"
#include "TestFiles.h"
#include "TestPrograms.h"
#include "TestPty.h"
#include "Unit_UART.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace ostra;

// Each test makes its own pseudo-terminal and points a COM number at its slave side with
// PointAlias. The test then plays the device on the master side while a TComPort has the slave
// open. Numbers differ from test to test, as aliases made earlier may still be there.
class TestLink : public QObject {
    Q_OBJECT
    QTemporaryDir m_config;

private Q_SLOTS:
    // Qt Test calls this before the other slots. Whatever is looked up through XDG_CONFIG_HOME
    // then lies in the temporary directory, not in the home of whoever runs the tests.
    void initTestCase() { qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit()); }

    void portNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("device");
        // The rows take both ends of each block: 1 to 32 are ttyS, 33 to 64 ttyUSB, 65 to 96
        // ttyACM, 97 to 99 ttyAMA, each counted from 0. So COM64 is 64 - 33 = ttyUSB31.
        QTest::addRow("COM1") << "COM1" << "/dev/ttyS0";
        QTest::addRow("COM32") << "COM32" << "/dev/ttyS31";
        QTest::addRow("COM33") << "COM33" << "/dev/ttyUSB0";
        QTest::addRow("COM64") << "COM64" << "/dev/ttyUSB31";
        QTest::addRow("COM65") << "COM65" << "/dev/ttyACM0";
        QTest::addRow("COM96") << "COM96" << "/dev/ttyACM31";
        QTest::addRow("COM97") << "COM97" << "/dev/ttyAMA0";
        QTest::addRow("COM99") << "COM99" << "/dev/ttyAMA2";
        // No port at all: none of these may ever become part of a path.
        for (const char *bad : {"COM", "COM0", "COM07", "COM+3", "COM-3", "COM 1", " COM1", "COM1 ", "com1",
                                "COM1/../x", "COM1/../../tmp/x", "COM3.0", "COMx", "COM100", "COM1000",
                                "COM١", "/dev/ttyS0", ""})
            QTest::addRow("%s", bad[0] ? bad : "(empty)") << QString::fromUtf8(bad) << QString();
        // Far more digits than an integer holds: the number must be refused, not wrapped into a
        // valid one.
        QTest::addRow("400 digits") << QStringLiteral("COM") + QString(400, QLatin1Char('9')) << QString();
    }

    void portNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, device);
        const auto target = ResolvePortName(name);
        // An empty device column marks a name that must not resolve. Opening it has to fail as
        // well, with the code for a missing file (2, ENOENT) and no device path left behind.
        if (device.isEmpty()) {
            QVERIFY(!target);
            TComPort port;
            port.Port = name;
            try {
                port.Open();
                QFAIL("opened");
            } catch (const EComPort &e) {
                QCOMPARE(e.Message(), QStringLiteral("Unable to open com port (Error: 2)"));
            }
            QVERIFY(port.DevicePath().isEmpty());
        } else {
            QVERIFY(target);
            QCOMPARE(target->device, device);
        }
    }

    void aliasWinsOverTable()
    {
        TestPty pty;
        // By the table COM3 would be /dev/ttyS2, so getting the pty back shows that the alias is
        // asked first.
        QVERIFY(PointAlias(3, pty.slavePath()));
        QCOMPARE(ResolvePortName(QStringLiteral("COM3"))->device, pty.slavePath());
        QCOMPARE(DescribePort(QStringLiteral("COM3")), QStringLiteral("COM3 = %1 (present)").arg(pty.slavePath()));
        QCOMPARE(DescribePort(QStringLiteral("COM97")), QStringLiteral("COM97 = /dev/ttyAMA0 (not present)"));
        // A higher alias number than the table knows is still a port name.
        QVERIFY(PointAlias(150, pty.slavePath()));
        // Without an alias the table ends at 99, which is why COM100 is refused in the rows above
        // while COM150 resolves here.
        QCOMPARE(ResolvePortName(QStringLiteral("COM150"))->device, pty.slavePath());
    }

    void settingsAreApplied()
    {
        TestPty pty;
        QVERIFY(PointAlias(4, pty.slavePath()));
        TComPort port;
        port.Port = QStringLiteral("COM4");
        port.Open();
        QVERIFY(port.Connected());
        QCOMPARE(port.DevicePath(), pty.slavePath());
        termios t{};
        // Asks the kernel through the port's own descriptor, so the checks see the settings in
        // force and not the ones requested.
        QVERIFY(::tcgetattr(int(port.Serial().handle()), &t) == 0);
        QCOMPARE(cfgetospeed(&t), speed_t(B115200));
        QCOMPARE(cfgetispeed(&t), speed_t(B115200));
        QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
        // No parity, one stop bit and no hardware flow control. Together with CS8 above this is
        // 8N1.
        QVERIFY(!(t.c_cflag & (PARENB | CSTOPB | CRTSCTS)));
        // IXON or IXOFF would swallow 0x11 and 0x13 as flow control, and the CR and LF flags would
        // change line ends. The bytes sent below include all four.
        QVERIFY(!(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP)));
        QVERIFY(!(t.c_oflag & OPOST));
        // Without ICANON bytes arrive at once and not line by line. Without ECHO the port does not
        // send back what it receives.
        QVERIFY(!(t.c_lflag & (ICANON | ECHO | ISIG)));
        QCOMPARE(port.ErrorSignals(), 0L);  // a pty refusing the modem lines is no failure

        // XON and XOFF are data both ways, and CR / LF are never translated.
        const QByteArray both("\x11\x13\r\n\x06?!\r", 8);
        pty.write(both);
        QByteArray got;
        // A lost byte ends the loop after 3 seconds and shows up in the comparison, where a plain
        // wait would hang.
        QDeadlineTimer deadline(3000);
        while (got.size() < both.size() && !deadline.hasExpired()) {
            // Input reaches the port's buffer while events are processed, so InputCount would not
            // grow without this.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (port.InputCount() > 0) {
                char buf[64];
                got.append(buf, int(port.Read(buf, sizeof buf)));
            }
        }
        QCOMPARE(got, both);
        QCOMPARE(port.Write(both.constData(), both.size()), qint64(both.size()));
        QCOMPARE(pty.read(both.size(), 3000), both);
    }

    void receiveWaitingReadsInScratchBlocks()
    {
        TestPty pty;
        QVERIFY(PointAlias(5, pty.slavePath()));
        TComPort port;
        TUART uart(port, {});
        QVERIFY(uart.OpenLink(QStringLiteral("COM5")));
        QList<qint64> reads;
        // OnTrace reports each transfer with its direction and size. Keeping the sizes of the
        // reads shows how ReceiveWaiting splits its work.
        port.OnTrace = [&](bool sent, const char *, qint64 n) {
            if (!sent)
                reads << n;
        };
        QByteArray bytes(130, 'x');
        // Consecutive values from 0 to 129, so a block that is swapped, repeated or lost changes
        // the result.
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i);
        pty.write(bytes);
        // Waits until the whole burst is in. A smaller count would be split into other blocks than
        // those expected below.
        QTRY_COMPARE(port.InputCount(), qint64(130));
        uart.RxCount = 7;  // earlier bytes stay in front
        uart.ReceiveWaiting(port.InputCount());
        // 130 bytes through a 64-byte block: two full reads and a rest of 2.
        QCOMPARE(reads, (QList<qint64>{64, 64, 2}));
        // The 7 bytes already counted plus 130 new ones. The new ones start at index 7, behind the
        // old.
        QCOMPARE(int(uart.RxCount), 137);
        QCOMPARE(uart.RxData.mid(7, 130), bytes);

        // Emptied by the caller: only the new bytes are there afterwards.
        uart.RxCount = 0;
        pty.write("abc");
        QTRY_COMPARE(port.InputCount(), qint64(3));
        uart.ReceiveWaiting(3);
        QCOMPARE(int(uart.RxCount), 3);
        QCOMPARE(uart.RxData.left(uart.RxCount), QByteArray("abc"));

        // A count below 1 writes nothing.
        QCOMPARE(uart.SendBytes("zz", 0), qint64(0));
        QCOMPARE(uart.SendBytes("zz", -1), qint64(0));
        // Waits 100 ms on the device's side to show that neither call put a byte on the line.
        QCOMPARE(pty.read(1, 100), QByteArray());
    }

    void openFailureShowsTheNotice()
    {
        QStringList notices;
        TComPort port;
        // Stands in for the message box: the failure arrives here as text, and OpenLink returns
        // false instead of throwing.
        TUART uart(port, [&](const QString &t, const EComPort &) { notices << t; });
        QVERIFY(PointAlias(6, m_config.filePath(QStringLiteral("no-such-device"))));
        QVERIFY(!uart.OpenLink(QStringLiteral("COM6")));
        // The carriage return separates the fixed heading from the port's own message. Code 2 is
        // ENOENT, as the alias leads to a path that does not exist.
        QCOMPARE(notices, QStringList{QStringLiteral("EComPort error raised, with message:\rUnable to open com port (Error: 2)")});
        QVERIFY(!port.Connected());
        // The same link opens another port afterwards.
        TestPty pty;
        QVERIFY(PointAlias(7, pty.slavePath()));
        QVERIFY(uart.OpenLink(QStringLiteral("COM7")));
        // Still the one notice from before: a successful open adds none.
        QCOMPARE(notices.size(), 1);
    }

    void portHeldByAnotherProgram()
    {
        TestPty pty;
        QVERIFY(PointAlias(8, pty.slavePath()));
        TComPort first, second;
        first.Port = second.Port = QStringLiteral("COM8");
        first.Open();
        try {
            second.Open();
            QFAIL("opened twice");
        } catch (const EComPort &e) {
            // Code 16 is EBUSY. The message carries the number alone, and the explanation in words
            // is in Reason().
            QCOMPARE(e.Message(), QStringLiteral("Unable to open com port (Error: 16)"));
            QVERIFY2(e.Reason().contains(QStringLiteral("another program")), qPrintable(e.Reason()));
        }
        first.Close();
        // Open succeeds without any wait, so Close has to give up the hold on the device before it
        // returns.
        second.Open();  // released at once
        QVERIFY(second.Connected());
    }

    void portFaults_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("asUser");  // met only without root's power over devices
        QTest::addColumn<PortFault>("kind");
        QTest::addColumn<int>("code");
        QTest::addRow("no port of that name") << "COM0" << false << PortFault::NotFound << ENOENT;
        QTest::addRow("alias to a missing node") << "missing" << false << PortFault::NotFound << ENOENT;
        // Root passes file permissions and the exclusive flag, so this row and the next need an
        // ordinary user.
        QTest::addRow("pty without permission") << "no permission" << true << PortFault::NoPermission << EACCES;
        QTest::addRow("pty held exclusively") << "exclusive" << true << PortFault::Busy << EBUSY;
        QTest::addRow("pty open in another port of ours") << "ours" << false << PortFault::Busy << EBUSY;
        QTest::addRow("a node that is no terminal") << "not a terminal" << false << PortFault::Other << ENOTTY;
        QTest::addRow("pty pulled while open") << "pulled" << false << PortFault::Gone << EIO;
    }
    void portFaults()
    {
        QFETCH(QString, setup);
        QFETCH(bool, asUser);
        QFETCH(PortFault, kind);
        QFETCH(int, code);
        // As root, the same row is run again without privileges, named as function:row for Qt
        // Test. An empty result means it passed there. If the system refuses such a run the row is
        // skipped, otherwise the text is the failure.
        if (asUser && Privileged()) {
            bool refused = false;
            const QString failed = RunUnprivileged(QStringLiteral("portFaults:") + QLatin1String(QTest::currentDataTag()),
                                                   &refused);
            if (refused)
                QSKIP(qPrintable(QStringLiteral("root sees no such failure, and no user namespace is allowed here: ")
                                 + failed));
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            return;
        }
        TestPty pty;
        const QByteArray slave = pty.slavePath().toLocal8Bit();
        QString name = QStringLiteral("COM12");
        QString device = pty.slavePath();
        int held = -1;
        TComPort ours;
        if (setup == QLatin1String("COM0")) {
            name = setup;
        } else if (setup == QLatin1String("missing")) {
            device = m_config.filePath(QStringLiteral("no-such-device"));
        } else if (setup == QLatin1String("no permission")) {
            // The slave node loses all its permission bits, so an ordinary user's open fails with
            // EACCES.
            QCOMPARE(::chmod(slave.constData(), 0), 0);
        } else if (setup == QLatin1String("exclusive")) {
            held = ::open(slave.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            // TIOCEXCL makes later opens of this terminal fail with EBUSY for as long as it is in
            // force, so the descriptor has to stay open until the port has tried.
            QVERIFY(held >= 0 && ::ioctl(held, TIOCEXCL) == 0);
        } else if (setup == QLatin1String("not a terminal")) {
            // Opens without trouble but is no terminal, so the failure comes from the terminal
            // calls after the open, as ENOTTY.
            device = QStringLiteral("/dev/null");
        }
        // QVERIFY and QCOMPARE return from the slot when they fail. The destructor closes the held
        // descriptor on those paths too, and -1 means that nothing is held.
        struct Close {
            int fd;
            ~Close()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } closeHeld{held};
        QVERIFY(PointAlias(12, device));
        if (setup == QLatin1String("ours")) {
            ours.Port = name;
            // Must come before the port under test is opened below, which then meets a device
            // already in use within the same process.
            ours.Open();
        }

        TComPort port;
        port.Port = name;
        std::optional<EComPort> error = OpenError(port);
        if (setup == QLatin1String("pulled")) {
            // In this row the open has to work first. The error checked below is the one that
            // comes when the master side closes.
            QVERIFY(!error);
            error = LossAfter(port, [&] { pty.closeMaster(); });
        }
        QVERIFY(error);
        QCOMPARE(error->Kind(), kind);
        QCOMPARE(error->Code(), code);
        const QString what = setup == QLatin1String("pulled") ? QStringLiteral("Connection to com port lost")
                                                              : QStringLiteral("Unable to open com port");
        QCOMPARE(error->Message(), QStringLiteral("%1 (Error: %2)").arg(what).arg(code));
        // COM0 is refused as a name and never leads to a device, so there is no path to compare.
        if (setup != QLatin1String("COM0")) {
            QVERIFY2(error->Reason().startsWith(QString::fromLocal8Bit(std::strerror(code))), qPrintable(error->Reason()));
            QCOMPARE(error->Device(), device);
        }
    }

    // The one map from a failing call's code to what it means for the port. The same code means
    // one thing at an open and another on an open port.
    void faultKindOfSystemCode_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<PortUse>("use");
        QTest::addColumn<PortFault>("kind");
        // The second argument decides the case for ENXIO and ENODEV: NotFound while opening, Gone
        // on a port already open.
        const PortUse opening = PortUse::Opening, open = PortUse::Open;
        // A node whose device is not there: nothing to open, or what was open has gone.
        QTest::addRow("ENXIO at an open") << ENXIO << opening << PortFault::NotFound;
        QTest::addRow("ENXIO on an open port") << ENXIO << open << PortFault::Gone;
        QTest::addRow("ENODEV at an open") << ENODEV << opening << PortFault::NotFound;
        QTest::addRow("ENODEV on an open port") << ENODEV << open << PortFault::Gone;
        QTest::addRow("ENOENT") << ENOENT << opening << PortFault::NotFound;
        // EIO is what a read on a pty slave gives once the master is closed, the same code as in
        // the tests that pull the device.
        QTest::addRow("EIO, a line hung up") << EIO << open << PortFault::Gone;
        QTest::addRow("EBADF") << EBADF << open << PortFault::Gone;
        QTest::addRow("EBUSY") << EBUSY << opening << PortFault::Busy;
        QTest::addRow("EACCES") << EACCES << opening << PortFault::NoPermission;
        QTest::addRow("ECONNREFUSED") << ECONNREFUSED << opening << PortFault::Refused;
        QTest::addRow("ECONNRESET") << ECONNRESET << open << PortFault::Gone;
        QTest::addRow("EHOSTUNREACH") << EHOSTUNREACH << opening << PortFault::Unreachable;
        QTest::addRow("ETIMEDOUT") << ETIMEDOUT << opening << PortFault::TimedOut;
        QTest::addRow("EPROTO") << EPROTO << opening << PortFault::Protocol;
        // A code without a meaning of its own for a port falls to Other.
        QTest::addRow("ENOTTY") << ENOTTY << opening << PortFault::Other;
    }
    void faultKindOfSystemCode()
    {
        QFETCH(int, code);
        QFETCH(PortUse, use);
        QFETCH(PortFault, kind);
        QCOMPARE(FaultOfSystemCode(code, use), kind);
    }

    void floodNeverWrapsTheCount()
    {
        TestPty pty;
        QVERIFY(PointAlias(9, pty.slavePath()));
        TComPort port;
        TUART uart(port, {});
        QVERIFY(uart.OpenLink(QStringLiteral("COM9")));
        // More than 65,535 bytes without an emptying; the markers must all still be found.
        QByteArray flood(70000, '?');
        // One marker sits near the start and two near the end. The early one is the easiest to
        // lose when old bytes are dropped.
        flood[10] = 0x06;
        flood[69990] = '!';
        flood[69999] = 0x11;
        qint64 total = 0;
        int chunk = 0;
        while (total < flood.size()) {
            // 17 pieces of 4,000 and a last one of 2,000, since mid stops at the end of the data.
            // Each piece is read in full before the next is written.
            const QByteArray part = flood.mid(chunk * 4000, 4000);
            ++chunk;
            pty.write(part);
            QDeadlineTimer deadline(3000);
            qint64 got = 0;
            while (got < part.size() && !deadline.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                const qint64 n = port.InputCount();
                if (n > 0) {
                    uart.ReceiveWaiting(n);
                    // Counts on ReceiveWaiting to take all n bytes. Any left over would be counted
                    // again in the next round.
                    got += n;
                }
            }
            QCOMPARE(got, qint64(part.size()));
            total += got;
        }
        // Proves that the limit was really met. Without a compaction the marker checks would say
        // nothing about it.
        QVERIFY(uart.Compactions() >= 1);
        const QByteArray kept = uart.RxData.left(uart.RxCount);
        for (char marker : {'?', '!', char(0x06), char(0x11)})
            QVERIFY2(kept.contains(marker), qPrintable(QString::number(marker)));
        // No x was ever sent, so one found here would be a byte that did not come from the line.
        QVERIFY(!kept.contains('x'));
    }

    void vanishedDeviceEndsInOneEvent()
    {
        TestPty pty;
        QVERIFY(PointAlias(10, pty.slavePath()));
        TComPort port;
        port.Port = QStringLiteral("COM10");
        port.Open();
        int events = 0;
        QString message;
        // The event also announces a loss. The handler learns of it when InputCount throws, and
        // catches it there so that no exception passes through Qt's event loop.
        port.OnRxChar = [&](TComPort *sender, int) {
            ++events;
            try {
                sender->InputCount();
            } catch (const EComPort &e) {
                message = e.Message();
            }
        };
        pty.closeMaster();
        QTRY_VERIFY(!port.Connected());
        QTRY_COMPARE(events, 1);
        // Leaves time for a second, unwanted event before the count is checked again.
        QTest::qWait(200);
        QCOMPARE(events, 1);
        // Code 5 is EIO.
        QCOMPARE(message, QStringLiteral("Connection to com port lost (Error: 5)"));
        QCOMPARE(port.ErrorSignals(), 1L);
    }

    // Bytes that came in while the handler was away (under a modal notice) and then the line went:
    // the handler reads them first (a device's last answer, written just before it left), then
    // meets the loss, once.
    void bytesBeforeALossAreReadFirst()
    {
        TestPty pty;
        QVERIFY(PointAlias(13, pty.slavePath()));
        TComPort port;
        port.Port = QStringLiteral("COM13");
        port.Open();
        int calls = 0;
        QByteArray seen;
        QStringList losses;
        port.OnRxChar = [&](TComPort *sender, int) {
            ++calls;
            char buf[64];
            try {
                // InputCount returns what is still buffered and throws for the loss only once that
                // is used up, so this loop collects the last bytes before it ends in the catch.
                while (sender->InputCount() > 0)
                    seen.append(buf, int(sender->Read(buf, sizeof buf)));
            } catch (const EComPort &e) {
                losses << e.Message();
            }
            // Only the first call opens the nested loop. The later one has to run through and meet
            // the loss.
            if (calls == 1) {
                // A modal notice: the loop runs on while the device answers and leaves.
                QEventLoop loop;
                // A zero timer fires once loop.exec() is running, so everything in it happens
                // while the first handler call is still on the stack.
                QTimer::singleShot(0, &loop, [&] {
                    pty.write("\x06\x11");
                    // Taken in by the port before the line goes; the system would drop them after.
                    QDeadlineTimer deadline(10000);
                    while (sender->InputCount() < 2 && !deadline.hasExpired())
                        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                    pty.closeMaster();
                    // The port must notice the loss while the handler is still busy. Both the
                    // bytes and the loss are then pending when the handler returns.
                    while (sender->Connected() && !deadline.hasExpired())
                        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                    // Reached after the deadline too, so a port that misses the loss fails the
                    // checks below and does not hang the test.
                    loop.quit();
                });
                loop.exec();
            }
        };
        pty.write("a");
        QTRY_COMPARE(losses.size(), 1);
        // The first byte from the first call, then both answer bytes, complete and in order,
        // although the line was gone by the time they were read.
        QCOMPARE(seen, QByteArray("a\x06\x11"));
        QCOMPARE(losses.first(), QStringLiteral("Connection to com port lost (Error: 5)"));
        QTest::qWait(100);
        QCOMPARE(losses.size(), 1);
        QCOMPARE(port.ErrorSignals(), 1L);
    }

    void receiveEventIsNeverReentered()
    {
        TestPty pty;
        QVERIFY(PointAlias(11, pty.slavePath()));
        TComPort port;
        port.Port = QStringLiteral("COM11");
        port.Open();
        int depth = 0, maxDepth = 0, calls = 0;
        QByteArray seen;
        port.OnRxChar = [&](TComPort *sender, int) {
            ++calls;
            // Counts how many calls are on the stack at once. A handler called again from the
            // nested loop would bring this to 2.
            maxDepth = qMax(maxDepth, ++depth);
            char buf[64];
            while (sender->InputCount() > 0)
                seen.append(buf, int(sender->Read(buf, sizeof buf)));
            if (calls == 1) {
                // A modal notice: the event loop runs while more bytes come in.
                QTimer::singleShot(20, [&] { pty.write("b"); });
                QEventLoop loop;
                QTimer::singleShot(200, &loop, &QEventLoop::quit);
                loop.exec();
            }
            --depth;
        };
        pty.write("a");
        QTRY_COMPARE(seen, QByteArray("ab"));
        QCOMPARE(maxDepth, 1);
        // One call for "a" and one for "b". The event held back during the nested loop is made up
        // for after the first call returns, otherwise "b" would lie unread.
        QCOMPARE(calls, 2);
    }
};

// Runs the slots under a QCoreApplication, which gives the ports and timers an event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestLink)
#include "test_link.moc"
