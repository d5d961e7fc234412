// Whole updates under Wine: the real controller and port component on the Win32 serial calls,
// through a Wine COM port to the Linux simulated device (with-device.sh starts it and says where
// in OSTRA_TEST_COM and OSTRA_TEST_IMAGE; its options make the row).

#include "HexFixture.h"
#include "RecordingSurface.h"
#include "TComPort.h"
#include "TestFiles.h"
#include "UpdateController.h"
#include "WaitFor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace ostra;

namespace {

// Times the transfer: from bootloader mode to the last frame's answer.
class TimedSurface : public RecordingSurface {
public:
    QElapsedTimer clock;
    qint64 transferNs = 0;
    void SetStatus(const QString &text) override
    {
        RecordingSurface::SetStatus(text);
        if (text == Texts::DeviceInBootMode)
            clock.start();
        else if (text == Texts::DeviceUpdated)
            transferNs = clock.nsecsElapsed();
    }
};

bool Ended(const RecordingSurface &s)
{
    return s.status == Texts::DeviceUpdated || s.status == Texts::UpdateAborted;
}

} // namespace

class TestWindowsLink : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    HexFixture m_fx;
    QString m_hex;
    QString m_port;
    QString m_image;

private Q_SLOTS:
    void initTestCase()
    {
        const int number = qEnvironmentVariableIntValue("OSTRA_TEST_COM");
        if (number <= 0)
            QSKIP("needs the simulated device on a COM port: run through tests/windows/with-device.sh");
        m_port = QStringLiteral("COM%1").arg(number);
        m_image = qEnvironmentVariable("OSTRA_TEST_IMAGE");
        // 64 KiB in 16-byte records with CR LF, across a 64 KiB boundary.
        m_fx = MakeHex(0x0800F000, 64 * 1024);
        m_hex = m_dir.filePath(QStringLiteral("firmware.hex"));
        QVERIFY(WriteFile(m_hex, m_fx.text));
    }

    void update_data()
    {
        QTest::addColumn<bool>("updated");
        QTest::addRow("clean") << true;
        QTest::addRow("refusals") << true;  // every third frame refused, sent again
        QTest::addRow("noise") << true;     // stray bytes, XOFF among them, around each answer
        QTest::addRow("split") << true;     // ACK and XON 3 ms apart: XON comes to a read of its own
        QTest::addRow("flood") << true;     // 70,000 prompts before bootloader mode
        QTest::addRow("pulled") << false;   // the device's end closed after 40 frames
    }

    void update()
    {
        QFETCH(bool, updated);
        TComPort port;
        TimedSurface surface;
        surface.portNumber = m_port.mid(3);
        surface.path = m_hex;
        TUpdateController ctl(surface, port);
        port.OnRxChar = [&ctl](TComPort *sender, int count) { ctl.ComPortRxChar(sender, count); };

        ctl.Button1Click();
        QVERIFY2(WaitFor([&] { return Ended(surface); }, 180000), qPrintable(surface.events.join(QLatin1Char('\n'))));
        if (updated) {
            QCOMPARE(surface.status, Texts::DeviceUpdated);
            QCOMPARE(surface.notices, (QStringList{Texts::PleaseReset, Texts::DeviceUpdated}));
            QVERIFY(port.Connected());  // open for the next device
            QCOMPARE(port.ErrorSignals(), 0L);
            QVERIFY(WaitFor([&] { return QFileInfo(m_image).size() == m_fx.data.size(); }, 10000));
            QFile image(m_image);
            QVERIFY(image.open(QIODevice::ReadOnly));
            QCOMPARE(image.readAll(), m_fx.data);
            // What a frame costs here: the device answers at once, so this is the host's turnaround
            // and the emulated port's one-byte exchange.
            qInfo("%d frames in %.0f ms: %.0f us a frame", m_fx.records, surface.transferNs / 1e6,
                  surface.transferNs / 1e3 / m_fx.records);
            return;
        }
        // A lost link ends the update once and leaves the port closed: no storm of notices.
        QCOMPARE(surface.status, Texts::UpdateAborted);
        QCOMPARE(surface.notices.size(), 2);
        const QString lost = QStringLiteral("EComPort error raised, with message:\rConnection to com port lost (Error: ");
        QVERIFY2(surface.notices.last().startsWith(lost), qPrintable(surface.notices.last()));
        QVERIFY(!port.Connected());
        QCOMPARE(port.ErrorSignals(), 1L);
        const int events = int(surface.events.size());
        QTest::qWait(500);
        QCOMPARE(surface.events.size(), events);
    }
};

QTEST_GUILESS_MAIN(TestWindowsLink)
#include "test_windows_link.moc"
