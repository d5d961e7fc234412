// Whole updates: the real controller, port component and QSerialPort against the simulated
// device on a pseudo-terminal, clean and under the device's faults.

#include "DeviceSim.h"
#include "HexFixture.h"
#include "PortNames.h"
#include "RecordingSurface.h"
#include "TestFiles.h"
#include "UpdateController.h"
#include "WaitFor.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace ostra;
using namespace std::chrono_literals;

// Lets the options travel in a QVariant, as the columns of a data-driven test do.
Q_DECLARE_METATYPE(devsim::Options)

class TestUpdateE2E : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Made once in initTestCase and then just read: the file's text, the image it describes, its
    // base address and its number of records.
    HexFixture m_fx;
    QString m_hex;

    // The controller refers to the surface and the port, so it is declared last: it is built after
    // them and destroyed before them. The device comes first and so outlives the port connected to
    // it.
    struct Rig {
        devsim::Device device;
        TComPort port;
        RecordingSurface surface;
        TUpdateController ctl{surface, port};
        explicit Rig(const devsim::Options &o) : device(o) {}
    };

    // As an operator works: Connect first, then the device is switched on.
    static void connectAndReset(Rig &r)
    {
        r.ctl.Button1Click();
        r.device.powerOn();
    }

    // Returned by pointer because the receive handler keeps the Rig's address, which must not
    // change. The device stays off whatever the options say, so that no prompt is sent before the
    // port is open.
    std::unique_ptr<Rig> rig(devsim::Options o, int number = 21)
    {
        o.powerOnAtStart = false;
        auto r = std::make_unique<Rig>(o);
        r->device.start();
        // The function returns a value, so QVERIFY, which leaves with a bare return, cannot be
        // used here.
        if (!PointAlias(number, QString::fromStdString(r->device.slavePath())))
            qFatal("alias");
        r->surface.portNumber = QString::number(number);
        r->surface.path = m_hex;
        r->port.OnRxChar = [p = r.get()](TComPort *s, int n) { p->ctl.ComPortRxChar(s, n); };
        return r;
    }

private Q_SLOTS:
    // From 0x0800F000 the image passes 0x08010000 after 4096 bytes. A record's own address has 16
    // bits, so the file needs a new upper address part in its middle, and the device must follow
    // it.
    void initTestCase()
    {
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
        // A real-world shape: CR LF, 16-byte records, ~64 KiB crossing a 64 KiB boundary.
        m_fx = MakeHex(0x0800F000, 64 * 1024);
        m_hex = m_dir.filePath(QStringLiteral("firmware.hex"));
        QVERIFY(WriteFile(m_hex, m_fx.text));
    }

    void imageMatchesAnIndependentReader()
    {
        const QString bin = m_dir.filePath(QStringLiteral("srec.bin"));
        QProcess srec;
        // The offset moves the lowest address to 0. Without it the binary would begin with more
        // than 128 MiB of empty space below 0x0800F000.
        srec.start(QStringLiteral("srec_cat"), {m_hex, "-Intel", "-offset", "-", "-minimum-address", m_hex, "-Intel",
                                                "-o", bin, "-Binary"});
        QVERIFY2(srec.waitForFinished(30000) && srec.exitCode() == 0, srec.readAllStandardError().constData());
        QFile f(bin);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray expected = f.readAll();
        QCOMPARE(expected, m_fx.data);  // the fixture says what srec_cat reads

        auto r = rig({});
        connectAndReset(*r);
        QVERIFY(WaitFor([&] { return r->device.summary().done; }, 60000));
        // The device is done before the controller has handled its last reply, so the status may
        // need a moment more.
        QTRY_COMPARE(r->surface.status, QStringLiteral("Device updated"));
        const devsim::Summary s = r->device.summary();
        QCOMPARE(BytesOf(r->device.image()), expected);
        QCOMPARE(s.imageBase, m_fx.base);
        // Every record counts as one accepted frame, the address and end records included.
        QCOMPARE(s.accepted, long(m_fx.records));
        QCOMPARE(s.refused, 0L);
        QCOMPARE(s.violations, 0L);
        QCOMPARE(r->ctl.State(), TUpdateState::Done);
        QVERIFY(r->surface.connectEnabled && r->surface.browseEnabled);
        QCOMPARE(r->surface.notices, (QStringList{"Please reset the device", "Device updated"}));
        // Frame bytes, CR included, against file bytes with CR LF: the last progress stays below 100 %.
        const QStringList progress = r->surface.statuses().filter(QStringLiteral("Device loaded"));
        QCOMPARE(progress.size(), m_fx.records);
        // Each record ends in CR LF in the file but goes out with CR alone, one byte less per
        // record. A 16-byte record is 45 bytes in the file and 44 in its frame, about 98 %.
        QCOMPARE(progress.last(), Texts::Loaded(m_fx.text.size() - m_fx.records, RoundedRatio(
                                      (m_fx.text.size() - m_fx.records) * 100LL, m_fx.text.size())));
        // With no frame refused, the bytes counted as accepted are all the bytes the device
        // received.
        QCOMPARE(r->ctl.TotalSent(), std::int64_t(s.bytes));
    }

    void faults_data()
    {
        QTest::addColumn<devsim::Options>("options");
        QTest::addColumn<bool>("updated");
        devsim::Options o;
        o.nakEvery = 3;
        QTest::addRow("every third frame refused") << o << true;
        // Reset before each further row, so that each holds one fault alone.
        o = {};
        o.splitMs = 3;
        QTest::addRow("ACK and XON apart") << o << true;
        o = {};
        o.noise = true;
        QTest::addRow("noise around answers") << o << true;
        o = {};
        // More than the 65535 a 16-bit receive count can hold, so the buffer must be compacted on
        // the way for the "!" still to be found.
        o.flood = 70000;
        QTest::addRow("70000 prompts before bootloader mode") << o << true;
        o = {};
        o.both = true;
        QTest::addRow("prompt and bootloader mode at once") << o << true;
        o = {};
        o.unplugAfter = 40;
        QTest::addRow("adapter pulled mid-transfer") << o << false;
    }

    void faults()
    {
        QFETCH(devsim::Options, options);
        QFETCH(bool, updated);
        options.promptInterval = 20ms;
        auto r = rig(options);
        connectAndReset(*r);
        if (updated) {
            QVERIFY(WaitFor([&] { return r->device.summary().done; }, 60000));
            QTRY_COMPARE(r->surface.status, QStringLiteral("Device updated"));
            QCOMPARE(BytesOf(r->device.image()), m_fx.data);
            const devsim::Summary s = r->device.summary();
            QCOMPARE(s.accepted, long(m_fx.records));
            // Each refusal leads to exactly one repeat, and no frame is repeated without one.
            QCOMPARE(s.resends, s.refused);
            QCOMPARE(s.violations, 0L);
            // A lower bound: refused frames are sent again and add to the frames counted, so there
            // are more refusals than records / 3.
            if (options.nakEvery)
                QVERIFY(s.refused >= m_fx.records / options.nakEvery);
            if (options.both)
                QCOMPARE(s.prompts, 0L);  // "?!" in one read: no "1" is ever sent
            if (options.flood)
                QVERIFY(r->ctl.UART()->Compactions() > 0);
        } else {
            QVERIFY(WaitFor([&] { return r->surface.status == QStringLiteral("Device update aborted"); }));
            QCOMPARE(r->surface.notices.last(),
                     QStringLiteral("EComPort error raised, with message:\rConnection to com port lost (Error: 5)"));
            // Once from the read side, or not at all when the next frame's write met the loss first.
            QVERIFY(r->port.ErrorSignals() <= 1);
            QCOMPARE(r->ctl.State(), TUpdateState::Idle);
            QVERIFY(r->surface.connectEnabled && r->surface.browseEnabled);
            // Time for repeated errors to show before the notices are counted.
            QTest::qWait(200);
            QCOMPARE(r->surface.notices.size(), 2);  // the reset prompt and the error, no storm
        }
        QVERIFY(!r->ctl.Feeder().IsOpen());
    }

    void silentDeviceIsWaitedFor()
    {
        // No time-out in the controller: it waits, with the last status, buttons disabled.
        devsim::Options o;
        o.silentAfter = 10;
        auto r = rig(o);
        connectAndReset(*r);
        // Ten frames are answered and the eleventh is received without a reply; the count must
        // then stay at 11, since a silent device gets no repeat.
        QVERIFY(WaitFor([&] { return r->device.summary().frames == 11; }));
        QTest::qWait(500);
        QCOMPARE(r->device.summary().frames, 11L);
        QCOMPARE(r->ctl.State(), TUpdateState::Transferring);
        QVERIFY(r->surface.status.startsWith(QStringLiteral("Device loaded")));
        QVERIFY(!r->surface.connectEnabled && !r->surface.browseEnabled);
    }

    void secondUpdateReusesTheLink()
    {
        devsim::Options o;
        o.promptInterval = 20ms;
        // Atomic because the device may report from a thread of its own, and declared before the
        // rig so that it outlives the callback using it.
        std::atomic<int> updates{0};
        o.onDone = [&](const devsim::Summary &) { ++updates; };
        auto r = rig(o);
        connectAndReset(*r);
        QVERIFY(WaitFor([&] { return updates.load() == 1; }, 60000));
        // Connect must not be pressed until the controller too has finished, which is later than
        // the device's own report.
        QTRY_COMPARE(r->ctl.State(), TUpdateState::Done);
        const qintptr handle = r->port.Serial().handle();
        r->ctl.Button1Click();
        QCOMPARE(r->ctl.State(), TUpdateState::Waiting);
        // Stands for the operator's second reset; without it the device would send no new prompt
        // and the controller would stay in Waiting.
        r->device.powerOn();
        QVERIFY(WaitFor([&] { return updates.load() == 2; }, 60000));
        QTRY_COMPARE(r->ctl.State(), TUpdateState::Done);
        QCOMPARE(r->port.Serial().handle(), handle);
        QCOMPARE(BytesOf(r->device.image()), m_fx.data);
        // The surface was not cleared in between, so both updates are counted.
        QCOMPARE(r->surface.notices.count(QStringLiteral("Device updated")), 2);
    }
};

QTEST_GUILESS_MAIN(TestUpdateE2E)
#include "test_update_e2e.moc"
