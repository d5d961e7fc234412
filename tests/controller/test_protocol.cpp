// The update controller against a device played by hand on a pseudo-terminal, so that every
// read boundary is the test's choice: the prompt exchange, the reply phase, the cumulative
// receive buffer, and how transfers end.

#include "PortFaults.h"
#include "PortNames.h"
#include "RecordingSurface.h"
#include "TestFiles.h"
#include "TestPty.h"
#include "UpdateController.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace ostra;

namespace {
const QByteArray Ack("\x06");
const QByteArray Xon("\x11");
const QByteArray AckXon("\x06\x11");
// Each data record is 19 characters and the end record 11. A frame is the record plus a CR, so the
// tests expect 20 and 12 bytes back; the file's own line ends are added by each test.
const QByteArray Rec1(":0400000001020304F2");
const QByteArray Rec2(":0400040005060708D6");
const QByteArray Eof(":00000001FF");

// What an observer hears, in order, as data.
struct Heard : IUpdateObserver {
    // Copies of what was told, so that they can be checked after the transfer has ended.
    QList<TProgress> progress;
    QList<TUpdateOutcome> ends;
    QStringList said;  // "status <kind>: text", "notice <kind>: text"
    void StatusSet(TStatusKind kind, const QString &text, const TUpdateOutcome *) override
    {
        said << QStringLiteral("status %1: %2").arg(int(kind)).arg(text);
    }
    void NoticeShown(TNoticeKind kind, const QString &text, const TUpdateOutcome *) override
    {
        said << QStringLiteral("notice %1: %2").arg(int(kind)).arg(text);
    }
    void FrameAccepted(const TProgress &p) override
    {
        // The copy is stored first and its frame pointer cleared in the copy, as the argument
        // itself is const.
        progress << p;
        progress.last().frame = nullptr;  // valid only during the call
    }
    void UpdateEnded(const TUpdateOutcome &o) override { ends << o; }
};
} // namespace

// Each test plays the device's side: "?" is answered with "1", "!" starts the transfer with the
// first record, ACK and XON together bring the next one, and XON without ACK brings the same one
// again. The controller, port, surface and pseudo-terminal are made anew for each test, so no
// buffer or state carries over.
class TestProtocol : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<TestPty> pty;
    std::unique_ptr<TComPort> port;
    std::unique_ptr<RecordingSurface> surface;
    std::unique_ptr<TUpdateController> ctl;

    QString hexFile(const QByteArray &content, const QString &name = QStringLiteral("fw.hex"))
    {
        return WriteFixture(m_dir.filePath(name), content);
    }
    // Device sends bytes; returns what the host sent back within the wait.
    QByteArray device(const QByteArray &bytes, int expect, int waitMs = 2000)
    {
        // A caller that expects silence passes 0 and gets a fixed 150 ms window in place of
        // waitMs; it then compares the result with an empty array, so that an unwanted frame shows
        // up in the failure.
        pty->write(bytes);
        return pty->read(expect, expect > 0 ? waitMs : 150);
    }
    // Goes as far as the wait for a reset: the port is open and the file named, but no "!" has
    // come yet. The caller sends it, and with it the transfer begins.
    void connectAndEnterBootMode(const QByteArray &file)
    {
        surface->path = hexFile(file);
        ctl->Button1Click();
        QCOMPARE(ctl->State(), TUpdateState::Waiting);
    }

private Q_SLOTS:
    // Runs before the first init(), so that configuration looked up through XDG_CONFIG_HOME is
    // found in the temporary folder and not in the user's own.
    void initTestCase() { qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit()); }

    void init()
    {
        // The terminal comes first because its slave path is what alias 12 must point at before a
        // test presses Connect.
        pty = std::make_unique<TestPty>();
        QVERIFY(PointAlias(12, pty->slavePath()));
        port = std::make_unique<TComPort>();
        surface = std::make_unique<RecordingSurface>();
        surface->portNumber = QStringLiteral("12");
        // The controller is given references to the surface and the port, so both must exist
        // before it and outlive it.
        ctl = std::make_unique<TUpdateController>(*surface, *port);
        // The handler finds the controller through the test object at each call, so ctl must be
        // set whenever the port can deliver bytes.
        port->OnRxChar = [this](TComPort *sender, int count) { ctl->ComPortRxChar(sender, count); };
    }
    void cleanup()
    {
        // The controller goes first, while the port and surface it refers to still exist; the port
        // goes before the terminal, so that closing the terminal is not taken for a lost link.
        ctl.reset();
        port.reset();
        pty.reset();
        surface.reset();
    }

    void connectOpensAndAsksForReset()
    {
        surface->path = hexFile(Rec1 + "\r\n");
        ctl->Button1Click();
        // The order counts as well as the texts: both buttons are off before the notice asks for
        // the reset.
        QCOMPARE(surface->events, (QStringList{"status: COM12 opened, waiting for device manual reset", "connect: off",
                                               "browse: off", "notice: Please reset the device"}));
        QVERIFY(ctl->LinkOpen());
        QVERIFY(!ctl->BootMode());
        QCOMPARE(ctl->State(), TUpdateState::Waiting);
        // The path is that of the terminal behind the alias, not the alias itself.
        QCOMPARE(port->DevicePath(), pty->slavePath());
    }

    void promptIsAnsweredWhileItStaysInTheBuffer()
    {
        connectAndEnterBootMode(Rec1 + "\r\n");
        QCOMPARE(device("?", 1), QByteArray("1"));
        QCOMPARE(surface->status, QStringLiteral("Device connected"));
        // No "!" yet: any later receive event answers again, the "?" still being in the buffer.
        QCOMPARE(device("\x13", 1), QByteArray("1"));
        QCOMPARE(device("x", 1), QByteArray("1"));
        QVERIFY(!ctl->BootMode());
        // "!" wins over any number of "?".
        QCOMPARE(device("?" "?!?", Rec1.size() + 1), QByteArray(Rec1 + "\r"));
        // From the first bootloader status to the end of the list there is one entry: the later
        // "?" brought no second "Device connected", and no progress is told before a reply.
        QCOMPARE(surface->statuses().mid(surface->statuses().indexOf("Device in bootloader mode")),
                 QStringList{"Device in bootloader mode"});
        QCOMPARE(ctl->State(), TUpdateState::Transferring);
    }

    // The buffer is judged as a whole once per event, so a "!" already there starts the transfer
    // at once; the expected bytes begin with the record, with no "1" before it.
    void promptAndBangInOneReadSendNoAnswer()
    {
        connectAndEnterBootMode(Rec1 + "\r\n" + Eof + "\r\n");
        QCOMPARE(device("?!", Rec1.size() + 1), QByteArray(Rec1 + "\r"));
        QVERIFY(!surface->statuses().contains("Device connected"));
    }

    void wholeTransfer()
    {
        // Two lines of 19 + 2 bytes and one of 11 + 2 make 55. The frames carry CR but no LF, so
        // 20 + 20 + 12 = 52 bytes are sent, and the last progress is 52 / 55 = 94.5, shown as 95
        // %.
        const QByteArray file = Rec1 + "\r\n" + Rec2 + "\r\n" + Eof + "\r\n";  // 55 bytes
        connectAndEnterBootMode(file);
        QCOMPARE(device("!", 20), QByteArray(Rec1 + "\r"));
        QCOMPARE(device(AckXon, 20), QByteArray(Rec2 + "\r"));
        QCOMPARE(device(AckXon, 12), QByteArray(Eof + "\r"));
        // Clearing here leaves just the events of the last reply to compare.
        surface->clear();
        // The last frame is counted when its reply arrives, so its progress and the end of the
        // update come in this one event, with nothing more to send.
        QCOMPARE(device(AckXon, 0), QByteArray());
        QCOMPARE(surface->events, (QStringList{"status: Device loaded 52 bytes (95%)", "status: Device updated",
                                               "connect: on", "browse: on", "notice: Device updated"}));
        QCOMPARE(ctl->TotalSent(), std::int64_t(20 + 20 + 12));
        QCOMPARE(ctl->State(), TUpdateState::Done);
        QVERIFY(!ctl->Feeder().IsOpen());
        // The end of a transfer closes the file but not the port, and bootloader mode stays noted
        // until the next Connect.
        QVERIFY(ctl->LinkOpen() && ctl->BootMode() && !ctl->AwaitingReply());
    }

    // With LF alone a line is as long as its frame, the CR taking the LF's place, so the count can
    // reach the file's size: 20 / 52 = 38.5 gives 38, 40 / 52 = 76.9 gives 77, and 52 / 52 gives
    // 100.
    void progressTexts()
    {
        connectAndEnterBootMode(Rec1 + "\n" + Rec2 + "\n" + Eof + "\n");  // 52 bytes, LF only
        device("!", 20);
        device(AckXon, 20);
        device(AckXon, 12);
        device(AckXon, 0);
        QCOMPARE(surface->statuses().filter("loaded"),
                 (QStringList{"Device loaded 20 bytes (38%)", "Device loaded 40 bytes (77%)",
                              "Device loaded 52 bytes (100%)"}));
    }

    // The reply is looked for in the gathered buffer, so an ACK is remembered until its XON comes,
    // however the reads cut them.
    void ackAndXonInSeparateEvents()
    {
        connectAndEnterBootMode(Rec1 + "\r\n" + Rec2 + "\r\n");
        device("!", 20);
        // ACK alone: nothing is sent, nothing counted.
        QCOMPARE(device(Ack, 0), QByteArray());
        QCOMPARE(ctl->TotalSent(), std::int64_t(0));
        QVERIFY(ctl->AwaitingReply());
        // The XON in the next event completes the reply.
        QCOMPARE(device(Xon, 20), QByteArray(Rec2 + "\r"));
        QCOMPARE(ctl->TotalSent(), std::int64_t(20));
    }

    // An XON with no ACK before it means the frame was not taken. Five in a row each bring the
    // same record, and none adds to TotalSent, which counts accepted frames.
    void xonAloneResendsTheSameFrame()
    {
        connectAndEnterBootMode(Rec1 + "\r\n" + Rec2 + "\r\n");
        device("!", 20);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(device(Xon, 20), QByteArray(Rec1 + "\r"));
        QCOMPARE(ctl->TotalSent(), std::int64_t(0));
        // Noise in the reply phase changes nothing; XOFF is data.
        QCOMPARE(device(QByteArray("\x13\0?!1", 5), 0), QByteArray());
        // The noise before it did not spoil the reply: ACK and XON are found behind the other
        // bytes and the transfer moves on to the second record.
        QCOMPARE(device(AckXon, 20), QByteArray(Rec2 + "\r"));
    }

    // Sending a frame empties the receive buffer, so a reply counts just when it arrives after its
    // frame.
    void bytesAfterBangAreDiscardedByTheFirstFrame()
    {
        connectAndEnterBootMode(Rec1 + "\r\n" + Rec2 + "\r\n");
        // ACK and XON in the same read as "!" belong to no frame.
        QCOMPARE(device("!" + AckXon, 20), QByteArray(Rec1 + "\r"));
        // This byte makes the controller look at its buffer once more. Had the early ACK and XON
        // been kept, the second record would be sent now and the total would be 20.
        QCOMPARE(device("\x13", 0), QByteArray());
        QCOMPARE(ctl->TotalSent(), std::int64_t(0));
    }

    void doneIgnoresBytesAndConnectAgainReusesTheLink()
    {
        connectAndEnterBootMode(Eof + "\r\n");
        device("!", 12);
        device(AckXon, 0);
        QCOMPARE(ctl->State(), TUpdateState::Done);
        QCOMPARE(device("?!" + AckXon, 0), QByteArray());
        QCOMPARE(ctl->State(), TUpdateState::Done);

        // The same descriptor before and after Connect shows that the open link was kept, not
        // closed and opened again.
        const qintptr handle = port->Serial().handle();
        surface->clear();
        ctl->Button1Click();
        QCOMPARE(port->Serial().handle(), handle);  // not reopened
        // Connect resets the counters even though the port stays open; otherwise old bytes or the
        // old total would leak into the second update.
        QCOMPARE(ctl->UART()->RxCount, std::uint16_t(0));
        QCOMPARE(ctl->TotalSent(), std::int64_t(0));
        QCOMPARE(surface->events, (QStringList{"status: COM12 opened, waiting for device manual reset", "connect: off",
                                               "browse: off", "notice: Please reset the device"}));
        // The bytes of the Done state were emptied: a lone XOFF is no "!" and no "?".
        QCOMPARE(device("\x13", 0), QByteArray());
        // The file is read again from its start, so the second update sends the same record as the
        // first.
        QCOMPARE(device("!", 12), QByteArray(Eof + "\r"));
    }

    // Lines without a record give no frame, so the feeder reaches the end of the file on the first
    // request. The update then ends in the same event as the "!", with no reply awaited and no
    // progress told.
    void fileWithoutRecordsEndsAtOnce()
    {
        connectAndEnterBootMode("no records here\r\n\r\n");
        surface->clear();
        QCOMPARE(device("!", 0), QByteArray());
        QCOMPARE(surface->events, (QStringList{"status: Device in bootloader mode", "connect: off",
                                               "status: Device updated", "connect: on", "browse: on",
                                               "notice: Device updated"}));
    }

    void tooLongLineAbortsWithoutClaimingSuccess()
    {
        // The second line has no ":" either, yet it ends the update where such lines are otherwise
        // passed over: the length limit holds for every line read. The file is 21 + 65 + 13 = 99
        // bytes, so 20 sent bytes show as 20 %.
        connectAndEnterBootMode(Rec1 + "\r\n" + QByteArray(63, 'F') + "\r\n" + Eof + "\r\n");
        device("!", 20);
        surface->clear();
        QCOMPARE(device(AckXon, 0), QByteArray());
        // The accepted frame is still reported before the next line is found too long. The abort
        // status comes last, after the notice and the buttons, so it is what stays on show.
        QCOMPARE(surface->events,
                 (QStringList{"status: Device loaded 20 bytes (20%)",
                              "notice: Delphi buffer too small for this HEX, or invalid HEX", "connect: on",
                              "browse: on", "status: Device update aborted"}));
        QVERIFY(!ctl->Feeder().IsOpen());
        QVERIFY(!ctl->AwaitingReply());
        QCOMPARE(ctl->State(), TUpdateState::Done);
        // A bad file says nothing against the port, so the next Connect can reuse it.
        QVERIFY(ctl->LinkOpen());
    }

    void openFailureLeavesButtonsAlone()
    {
        surface->portNumber = QStringLiteral("13");
        // The alias exists but its target does not, so the open fails with ENOENT, the 2 in the
        // message.
        QVERIFY(PointAlias(13, m_dir.filePath(QStringLiteral("absent"))));
        surface->path = hexFile(Eof + "\n");
        ctl->Button1Click();
        // No button event is in the list: the buttons are switched off after a successful open, so
        // a failure has nothing to switch back on.
        QCOMPARE(surface->events,
                 (QStringList{"notice: EComPort error raised, with message:\rUnable to open com port (Error: 2)",
                              "status: COM13 failed"}));
        QCOMPARE(ctl->State(), TUpdateState::Idle);
        QVERIFY(!ctl->LinkOpen());
        // An empty number field gives "COM", which is no port.
        surface->portNumber.clear();
        surface->clear();
        ctl->Button1Click();
        QCOMPARE(surface->statuses(), QStringList{"COM failed"});
        // Then the right number opens.
        surface->portNumber = QStringLiteral("12");
        ctl->Button1Click();
        QCOMPARE(ctl->State(), TUpdateState::Waiting);
    }

    // The file is opened when "!" arrives, not at Connect, so one removed in between is noticed
    // here, before any frame goes out.
    void fileErrorAtBangIsReported()
    {
        connectAndEnterBootMode(Rec1 + "\r\n");
        QVERIFY(QFile::remove(surface->path));
        surface->clear();
        QCOMPARE(device("!", 0), QByteArray());
        QCOMPARE(surface->notices.size(), 1);
        // Compared by its beginning, so the test does not fix what may follow the error number.
        QVERIFY2(surface->notices[0].startsWith("EHexFile error raised, with message:\rCannot open \"" + surface->path
                                                + "\": No such file or directory (Error: 2)"),
                 qPrintable(surface->notices[0]));
        QCOMPARE(surface->status, QStringLiteral("Device update aborted"));
        QVERIFY(surface->connectEnabled && surface->browseEnabled);
        QVERIFY(ctl->LinkOpen());  // the port is fine
    }

    // A lost link, unlike a file's error, closes the port and returns the state to Idle, so the
    // next Connect opens the device afresh.
    void lostLinkMidTransferClosesAndReopens()
    {
        connectAndEnterBootMode(Rec1 + "\r\n" + Rec2 + "\r\n" + Eof + "\r\n");
        device("!", 20);
        surface->clear();
        pty->closeMaster();
        // The loss is noticed in the event loop, which this check keeps running until the notice
        // appears.
        QTRY_COMPARE(surface->notices.size(), 1);
        QCOMPARE(surface->notices[0],
                 QStringLiteral("EComPort error raised, with message:\rConnection to com port lost (Error: 5)"));
        QCOMPARE(surface->status, QStringLiteral("Device update aborted"));
        QVERIFY(surface->connectEnabled && surface->browseEnabled);
        QVERIFY(!ctl->LinkOpen());
        QVERIFY(!port->Connected());
        QVERIFY(!ctl->Feeder().IsOpen());
        QCOMPARE(ctl->State(), TUpdateState::Idle);
        QCOMPARE(port->ErrorSignals(), 1L);
        // Gives a repeated error time to arrive; the count must still be one after it.
        QTest::qWait(100);
        QCOMPARE(surface->notices.size(), 1);

        // Plugged back in (a new device node behind the same name): the next Connect opens it.
        pty = std::make_unique<TestPty>();
        // The new terminal may have another slave path, so the alias must be pointed at it before
        // Connect looks it up.
        QVERIFY(PointAlias(12, pty->slavePath()));
        ctl->Button1Click();
        QVERIFY(port->Connected());
        QCOMPARE(port->DevicePath(), pty->slavePath());
        // The first record again: nothing of the broken transfer is resumed.
        QCOMPARE(device("!", 20), QByteArray(Rec1 + "\r"));
    }

    // An open link is reused for the same number alone; another number makes Connect leave the
    // first terminal and open the second, whose "!" then starts the transfer.
    void anotherPortNumberOpensThatPort()
    {
        connectAndEnterBootMode(Eof + "\r\n");
        TestPty other;
        QVERIFY(PointAlias(14, other.slavePath()));
        surface->portNumber = QStringLiteral("14");
        ctl->Button1Click();
        QCOMPARE(port->DevicePath(), other.slavePath());
        QCOMPARE(surface->status, QStringLiteral("COM14 opened, waiting for device manual reset"));
        other.write("!");
        QCOMPARE(other.read(12, 2000), QByteArray(Eof + "\r"));
    }

    void hiddenFileStillShowsAPercentage()
    {
        surface->path = hexFile(Rec1 + "\n" + Eof + "\n", QStringLiteral(".hidden.hex"));
        ctl->Button1Click();
        device("!", 20);
        device(AckXon, 12);
        // The feeder gives 0 as the size of this hidden file, so the percentage must come from a
        // size found another way. The file holds 20 + 12 = 32 bytes; 20 / 32 is 62.5, and a half
        // goes to the even number, 62.
        QCOMPARE(ctl->Feeder().HexFileSize(), std::int64_t(0));
        QCOMPARE(surface->status, QStringLiteral("Device loaded 20 bytes (62%)"));
    }

    void progressReachesTheObserverAsData()
    {
        Heard heard;
        ctl->SetObserver(&heard);
        connectAndEnterBootMode(Rec1 + "\n" + Rec2 + "\n\n" + Eof + "\n");  // 53 bytes, a blank line 3
        device("!", 20);
        device(AckXon, 20);
        device(AckXon, 12);
        device(AckXon, 0);
        QCOMPARE(heard.progress.size(), 3);
        const std::uint64_t lines[] = {1, 2, 4};
        const std::int64_t bytes[] = {20, 40, 52};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(heard.progress[i].line, lines[i]);
            QCOMPARE(heard.progress[i].bytes, bytes[i]);
            QCOMPARE(heard.progress[i].fileSize, std::int64_t(53));
            QCOMPARE(heard.progress[i].percent, ProgressPercent(bytes[i], 53));
        }
        // Each told with its meaning, and the status text the window shows built from the same figures.
        QCOMPARE(heard.said.filter(QStringLiteral("status %1:").arg(int(TStatusKind::Loaded))).last(),
                 QStringLiteral("status %1: %2").arg(int(TStatusKind::Loaded)).arg(Texts::Loaded(52, 98)));
        QCOMPARE(surface->statuses().filter("loaded").last(), Texts::Loaded(52, 98));
        QCOMPARE(heard.ends.size(), 1);
        QCOMPARE(heard.ends[0].end, TUpdateEnd::Updated);
        QCOMPARE(heard.ends[0].line, std::uint64_t(4));
        QCOMPARE(heard.ends[0].file, surface->path);
        QCOMPARE(heard.ends[0].device, pty->slavePath());
        QVERIFY(heard.ends[0].errorClass.isEmpty());
        // The observer lives on this function's stack and the controller outlives it, so it must
        // be taken away before the return.
        ctl->SetObserver(nullptr);
    }

    // "how" picks the branch that brings the ending about. "line" is the file line reached by
    // then: 2 for the overlong one, 0 when the file could not be opened, and 1 while the first
    // record is in flight or was the last one.
    void endsReachTheObserverAsData_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("errorClass");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("line");
        QTest::addColumn<bool>("aborted");
        QTest::addRow("line too long") << 0 << int(TUpdateEnd::TooLong) << QString() << 0 << 2 << true;
        QTest::addRow("file gone at the bootloader's answer")
            << 1 << int(TUpdateEnd::FileError) << QStringLiteral("EHexFile") << ENOENT << 0 << true;
        QTest::addRow("link lost mid-transfer") << 2 << int(TUpdateEnd::PortError) << QStringLiteral("EComPort") << EIO
                                                << 1 << true;
        QTest::addRow("stopped from outside") << 3 << int(TUpdateEnd::Stopped) << QString() << 0 << 1 << true;
        QTest::addRow("link lost after the end") << 4 << int(TUpdateEnd::PortError) << QStringLiteral("EComPort") << EIO
                                                 << 1 << false;
    }
    void endsReachTheObserverAsData()
    {
        QFETCH(int, how);
        QFETCH(int, end);
        QFETCH(QString, errorClass);
        QFETCH(int, code);
        QFETCH(int, line);
        QFETCH(bool, aborted);
        Heard heard;
        ctl->SetObserver(&heard);
        // One file serves the first four cases: its second line is too long, but a case that stops
        // during the first record never gets to it.
        connectAndEnterBootMode(Rec1 + "\r\n" + QByteArray(63, 'F') + "\r\n" + Eof + "\r\n");
        switch (how) {
        case 0:
            device("!", 20);
            device(AckXon, 0);
            break;
        case 1:
            QVERIFY(QFile::remove(surface->path));
            device("!", 0);
            break;
        case 2:
            device("!", 20);
            pty->closeMaster();
            QVERIFY(QTest::qWaitFor([&] { return !heard.ends.isEmpty(); }));
            break;
        case 3:
            device("!", 20);
            ctl->StopUpdate(QStringLiteral("enough"));
            break;
        case 4:
            // The file is replaced after Connect but before "!", which is when it is opened, so
            // this update has a single record and ends well.
            surface->path = hexFile(Rec1 + "\r\n");
            device("!", 20);
            device(AckXon, 0);
            QCOMPARE(heard.ends.size(), 1);
            // The successful end is dropped, so that the checks below see the lost link alone.
            heard.ends.clear();
            surface->clear();
            pty->closeMaster();
            QVERIFY(QTest::qWaitFor([&] { return !heard.ends.isEmpty(); }));
            break;
        }
        QCOMPARE(heard.ends.size(), 1);
        const TUpdateOutcome &o = heard.ends[0];
        QCOMPARE(int(o.end), end);
        QCOMPARE(o.errorClass, errorClass);
        QCOMPARE(o.code, code);
        QCOMPARE(o.line, std::uint64_t(line));
        QCOMPARE(o.aborted, aborted);
        QCOMPARE(o.device, pty->slavePath());
        QCOMPARE(o.file, surface->path);
        // A port's error keeps its kind; no other ending has one.
        QCOMPARE(o.portFault, errorClass == QLatin1String(EComPort::ClassName) ? std::optional(PortFault::Gone)
                                                                               : std::nullopt);
        // An ending with a system error carries the system's own words for it and ends its message
        // with the number; a code of 0 means there was none, as for an overlong line or a stop
        // from outside.
        if (code) {
            QCOMPARE(o.reason, QString::fromLocal8Bit(std::strerror(code)));
            QVERIFY2(o.message.endsWith(QStringLiteral(" (Error: %1)").arg(code)), qPrintable(o.message));
        }
        // The window's texts are built from the same data.
        QCOMPARE(surface->notices.isEmpty() ? QString() : surface->notices.last(),
                 o.end == TUpdateEnd::Updated ? QString() : Texts::EndNotice(o));
        // Checked both ways: the abort text must stand after an aborted update and must not after
        // a link lost once the update was over.
        QCOMPARE(surface->status == Texts::UpdateAborted, aborted);
        ctl->SetObserver(nullptr);
    }

    void progressTextOfAnySize_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("percent");
        QTest::addColumn<QString>("text");
        QTest::addRow("nothing yet") << 0LL << 0LL << QStringLiteral("Device loaded 0 bytes (0%)");
        QTest::addRow("one digit") << 9LL << 7LL << QStringLiteral("Device loaded 9 bytes (7%)");
        QTest::addRow("powers of ten") << 10000LL << 100LL << QStringLiteral("Device loaded 10000 bytes (100%)");
        QTest::addRow("past 32 bits") << (5LL << 30) << 99LL << QStringLiteral("Device loaded 5368709120 bytes (99%)");
    }
    void progressTextOfAnySize()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, percent);
        QFETCH(QString, text);
        // The overload that fills a given string must replace all of it: 9 bytes give 26
        // characters, and the 35 already there must leave no tail.
        QString kept = QStringLiteral("a longer text that was there before");
        Texts::Loaded(kept, bytes, percent);
        QCOMPARE(kept, text);
        QCOMPARE(Texts::Loaded(bytes, percent), text);
    }

    // Exact halves go to the even neighbour: 12.5 gives 12, 1.5 gives 2, 2.5 gives 2 and 3.5 gives
    // 4. Other values go to the nearest, as 66.7 to 67.
    void percentRounding_data()
    {
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("percent");
        QTest::addRow("2 of 16") << 2LL << 16LL << 12LL;
        QTest::addRow("3 of 200") << 3LL << 200LL << 2LL;
        QTest::addRow("5 of 200") << 5LL << 200LL << 2LL;
        QTest::addRow("7 of 200") << 7LL << 200LL << 4LL;
        QTest::addRow("1 of 3") << 1LL << 3LL << 33LL;
        QTest::addRow("2 of 3") << 2LL << 3LL << 67LL;
        QTest::addRow("all") << 90LL << 90LL << 100LL;
        // Past 21,474,836 bytes a 32-bit product would overflow.
        QTest::addRow("30 MB of 60 MB") << 30000000LL << 60000000LL << 50LL;
        // Here the counts themselves are past 31 bits, even before the multiplication by 100.
        QTest::addRow("3 GiB of 4 GiB") << (3LL << 30) << (4LL << 30) << 75LL;
    }

    void percentRounding()
    {
        QFETCH(qint64, sent);
        QFETCH(qint64, size);
        QFETCH(qint64, percent);
        // RoundedRatio takes a numerator already multiplied by 100, while ProgressPercent takes
        // the plain counts; both must agree.
        QCOMPARE(RoundedRatio(sent * 100, size), percent);
        // What the controller's Percent() gives for these counts; whole transfers check it end to end.
        QCOMPARE(qint64(ProgressPercent(sent, size)), percent);
    }
};

// Gives the tests an event loop, which the serial port needs, without a display.
QTEST_GUILESS_MAIN(TestProtocol)
#include "test_protocol.moc"
