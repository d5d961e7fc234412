// ostra-flash as a person or a script runs it: the real program against the simulated device on a
// pseudo-terminal, judged by its exit status, its texts, its JSON and the image the device built.

#include "DeviceSim.h"
#include "HexFixture.h"
#include "PortNames.h"
#include "TestFiles.h"
#include "TestPrograms.h"
#include "WaitFor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QByteArray Eof(":00000001FF");

struct Result {
    int code = -1;
    QByteArray out;
    QByteArray err;
    qint64 ms = 0;
    QStringList errLines() const { return QString::fromLocal8Bit(err).split(u'\n', Qt::SkipEmptyParts); }
};

// --progress json's events; an empty list when a line is no JSON object.
QList<QJsonObject> JsonLines(const QByteArray &out)
{
    QList<QJsonObject> events;
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return {};
        events << doc.object();
    }
    return events;
}

} // namespace

class TestFlash : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<devsim::Device> m_device;

    QString file(const QByteArray &content, const QString &name = QStringLiteral("fw.hex"))
    {
        return WriteFixture(m_dir.filePath(name), content);
    }

    devsim::Device &device(const std::function<void(devsim::Options &)> &set = {}, int alias = 0)
    {
        devsim::Options o;
        o.promptInterval = 50ms;
        if (alias) {
            o.aliasDir = ostra::PortsFolder().toStdString();
            o.aliasNumber = alias;
        }
        if (set)
            set(o);
        m_device = std::make_unique<devsim::Device>(o);
        m_device->start();
        return *m_device;
    }
    QString port() const { return QString::fromStdString(m_device->slavePath()); }
    static QString goneDevice() { return QStringLiteral("/dev/ostra-gone-%1").arg(QCoreApplication::applicationPid()); }

    std::unique_ptr<QProcess> start(const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path());
        return StartProgram(QStringLiteral(OSTRA_BIN_DIR "/ostra-flash"), args, env);
    }
    static Result finish(QProcess &p, int timeoutMs, const QElapsedTimer &clock)
    {
        const ProgramEnd end = FinishProgram(p, timeoutMs);
        return Result{end.code, end.out, end.err, clock.elapsed()};
    }
    Result flash(const QStringList &args, int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        auto p = start(args);
        return finish(*p, timeoutMs, clock);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
        QVERIFY(QFileInfo::exists(QStringLiteral(OSTRA_BIN_DIR "/ostra-flash")));
    }
    void cleanup()
    {
        m_device.reset();
        // Every test starts with an empty ports folder.
        ClearAliases();
    }

    void cleanTransferThroughComAlias()
    {
        const HexFixture fw = MakeHex(0x0800FF00, 2048);  // crosses into a second segment
        const QString path = file(fw.text);
        devsim::Device &dev = device({}, 7);
        const Result r = flash({QStringLiteral("--port"), QStringLiteral("COM7"), path});
        QCOMPARE(r.code, 0);
        QVERIFY(dev.waitDone(5s));
        QCOMPARE(BytesOf(dev.image()), fw.data);
        QCOMPARE(dev.summary().imageBase, fw.base);

        // The same bytes as the window: answers to the prompt, then every record line with a CR.
        QByteArray wire = BytesOf(dev.hostBytes());
        QVERIFY(wire.startsWith('1'));
        while (wire.startsWith('1'))
            wire.remove(0, 1);
        QCOMPARE(wire, FramesOf(fw.text).join());

        QVERIFY2(r.out.isEmpty(), r.out.constData());
        const QStringList lines = r.errLines();
        QCOMPARE(lines.mid(0, 4), (QStringList{"COM7 opened, waiting for device manual reset",
                                               "Please reset the device", "Device connected",
                                               "Device in bootloader mode"}));
        QVERIFY(lines.at(4).startsWith("Device loaded "));
        const int total = int(FramesOf(fw.text).join().size());
        const int percent = qRound(total * 100.0 / fw.text.size());
        QCOMPARE(lines.mid(lines.size() - 3, 2),
                 (QStringList{QStringLiteral("Device loaded %1 bytes (%2%)").arg(total).arg(percent),
                              "Device updated"}));
        QVERIFY(lines.last().contains(QStringLiteral("%1 frames, %2 bytes").arg(fw.records).arg(total)));
        for (char c : r.err)
            QVERIFY2(c == '\n' || uchar(c) >= 0x20, "control character in output without a terminal");
    }

    void updatedIsSaidOnce_data()
    {
        QTest::addColumn<QString>("mode");
        for (const char *mode : {"auto", "plain", "bar", "json"})
            QTest::addRow("%s", mode) << QString::fromLatin1(mode);
    }
    void updatedIsSaidOnce()
    {
        // The window shows it in the status bar and in a notice; a terminal has one place for both.
        QFETCH(QString, mode);
        const QString path = file(MakeHex(0, 64 * 16).text);
        device();
        const Result r = flash({"--progress", mode, "--port", port(), path});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.err.count("Device updated"), qsizetype(1));
        QCOMPARE(r.err.count("Please reset the device"), qsizetype(1));
        if (mode == QLatin1String("json"))
            QVERIFY2(r.out.trimmed().endsWith(R"("message":"Device updated"})"), r.out.constData());
    }

    void progressJsonFollowsTheTransfer()
    {
        const HexFixture fw = MakeHex(0x20000000, 512);
        const QString path = file(fw.text);
        devsim::Device &dev = device([](devsim::Options &o) { o.nakEvery = 4; });
        const Result r = flash({"--progress", "json", "--port", port(), path});
        QCOMPARE(r.code, 0);
        QVERIFY(dev.waitDone(5s));

        const QList<QJsonObject> events = JsonLines(r.out);
        QVERIFY2(events.size() > 3, r.out.constData());
        for (const QJsonObject &e : events)
            for (const char *key : {"event", "state", "bytes", "percent", "frame", "frames", "line", "resends", "elapsed"})
                QVERIFY2(e.contains(QLatin1String(key)), key);

        QStringList states;
        qint64 bytes = 0;
        double elapsed = 0;
        int progress = 0, resends = 0;
        for (const QJsonObject &e : events) {
            const QString kind = e["event"].toString();
            if (kind == "state")
                states << e["state"].toString();
            if (kind == "progress") {
                ++progress;
                QVERIFY(e["bytes"].toInteger() > bytes);
            }
            if (kind == "resend")
                ++resends;
            bytes = e["bytes"].toInteger();
            QVERIFY(e["elapsed"].toDouble() >= elapsed);
            elapsed = e["elapsed"].toDouble();
        }
        QCOMPARE(states, (QStringList{"waiting", "transferring", "done"}));
        QCOMPARE(progress, int(fw.records));
        QCOMPARE(long(resends), dev.summary().refused);
        QVERIFY(resends > 0);

        const QJsonObject end = events.last();
        QCOMPARE(end["event"].toString(), QStringLiteral("end"));
        QCOMPARE(end["result"].toString(), QStringLiteral("updated"));
        QCOMPARE(end["exit"].toInt(), 0);
        QCOMPARE(end["frames"].toInteger(), qint64(fw.records));
        QCOMPARE(end["frame"].toInteger(), qint64(fw.records));
        QCOMPARE(end["bytes"].toInteger(), qint64(FramesOf(fw.text).join().size()));
        QCOMPARE(end["resends"].toInt(), resends);
        QCOMPARE(end["line"].toInteger(), qint64(fw.records));
    }

    // Repacked: the device builds the file's image from fewer, fuller records, and the progress and
    // summary count what goes on the wire.
    void repackedUpdate_data()
    {
        QTest::addColumn<int>("perRecord");
        QTest::addColumn<QString>("option");
        QTest::addColumn<int>("maxData");
        QTest::addColumn<int>("frames");
        // 256 bytes below a 64 KiB boundary and 3,744 above: an address record and the data of each
        // segment, and the end record.
        QTest::addRow("--repack") << 16 << "--repack" << 25 << 1 + 11 + 1 + 150 + 1;
        QTest::addRow("--repack=7") << 16 << "--repack=7" << 7 << 1 + 37 + 1 + 535 + 1;
        // Lines of 75 characters: too long for a frame as they stand.
        QTest::addRow("32-byte records, --repack") << 32 << "--repack" << 25 << 1 + 11 + 1 + 150 + 1;
    }
    void repackedUpdate()
    {
        QFETCH(int, perRecord);
        QFETCH(QString, option);
        QFETCH(int, maxData);
        QFETCH(int, frames);
        const HexFixture fw = MakeHex(0x0800FF00, 4000, perRecord);
        const QString path = file(fw.text);
        devsim::Device &dev = device();
        const Result r = flash({option, "--progress", "json", "--port", port(), path});
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(dev.waitDone(5s));
        QCOMPARE(BytesOf(dev.image()), fw.data);
        QCOMPARE(dev.summary().imageBase, fw.base);
        QCOMPARE(dev.summary().accepted, long(frames));

        // Only valid records of at most maxData data bytes went out.
        QByteArray wire = BytesOf(dev.hostBytes());
        wire = wire.mid(wire.indexOf(':'));
        QVERIFY(wire.endsWith('\r'));
        wire.chop(1);
        const QByteArrayList sent = wire.split('\r');
        QCOMPARE(sent.size(), frames);
        for (const QByteArray &f : sent)
            QVERIFY2(f.startsWith(':') && f.size() <= 11 + 2 * maxData && f.size() <= 61, f.constData());

        // The percentage is of the bytes to send, and ends at 100.
        const QList<QJsonObject> events = JsonLines(r.out);
        QVERIFY2(!events.isEmpty(), r.out.constData());
        const qint64 total = qint64(dev.summary().bytes);
        int progress = 0, lastPercent = -1;
        for (const QJsonObject &e : events) {
            QCOMPARE(e["frames"].toInteger(), qint64(frames));
            if (e["event"].toString() != QLatin1String("progress"))
                continue;
            ++progress;
            const int percent = e["percent"].toInt();
            QVERIFY(percent >= lastPercent);
            QVERIFY2(std::abs(percent - e["bytes"].toDouble() * 100 / double(total)) <= 0.5,
                     qPrintable(QJsonDocument(e).toJson(QJsonDocument::Compact)));
            lastPercent = percent;
        }
        QCOMPARE(progress, frames);
        QCOMPARE(lastPercent, 100);
        QCOMPARE(events.last()["frame"].toInteger(), qint64(frames));
        QCOMPARE(events.last()["bytes"].toInteger(), total);
        QVERIFY2(r.err.contains(QStringLiteral("Device loaded %1 bytes (100%)").arg(total).toLocal8Bit()),
                 r.err.constData());
        QVERIFY2(r.errLines().last().startsWith(
                     QStringLiteral("ostra-flash: %1 frames (the file's %2 records, repacked into records of at most %3 "
                                    "data bytes), %4 bytes in ")
                         .arg(frames)
                         .arg(fw.records)
                         .arg(maxData)
                         .arg(total)),
                 qPrintable(r.errLines().last()));
    }

    void limitsEndTheRun_data()
    {
        QTest::addColumn<std::function<void(devsim::Options &)>>("setDevice");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");

        const HexFixture fw = MakeHex(0, 256);  // line 1 the address record, then data
        const QByteArray text = fw.text;
        const QString of = QStringLiteral(" of %1").arg(fw.records);
        QTest::addRow("device never reset")
            << std::function<void(devsim::Options &)>([](devsim::Options &o) { o.powerOnAtStart = false; }) << text
            << QStringList{"--reset-timeout", "0.5"} << 4
            << QStringLiteral("No answer from the device within 0.5 s of the port opening");
        QTest::addRow("device prompts but never enters bootloader mode")
            << std::function<void(devsim::Options &)>([](devsim::Options &o) { o.flood = 1'000'000'000; }) << text
            << QStringList{"--reset-timeout", "0.5"} << 4
            << QStringLiteral("did not enter bootloader mode within 0.5 s");
        QTest::addRow("device falls silent")
            << std::function<void(devsim::Options &)>([](devsim::Options &o) { o.silentAfter = 3; }) << text
            << QStringList{"--timeout", "0.4"} << 4
            << QStringLiteral("No answer from the device for 0.4 s to frame 4%1 (line 4)").arg(of);
        QTest::addRow("device refuses every frame")
            << std::function<void(devsim::Options &)>([](devsim::Options &o) { o.nakEvery = 1; }) << text
            << QStringList{"--retries", "3"} << 1
            << QStringLiteral("The device refused frame 1%1 (line 1) 3 times in a row").arg(of);

        QList<QByteArray> badSum = fw.lines();
        badSum[2] = badSum[2].chopped(2) + (badSum[2].endsWith("00") ? "01" : "00");
        QByteArray badSumText;
        for (const QByteArray &l : badSum)
            badSumText += l + "\r\n";
        QTest::addRow("unchecked file with a bad checksum") << std::function<void(devsim::Options &)>() << badSumText
                                                             << QStringList{"--no-check", "--retries", "2"} << 1
                                                             << QStringLiteral("refused frame 3 (line 3) 2 times");
        QList<QByteArray> long3 = fw.lines();
        long3.insert(2, ':' + QByteArray(62, '0'));
        QByteArray longText;
        for (const QByteArray &l : long3)
            longText += l + "\r\n";
        QTest::addRow("unchecked file with a line too long") << std::function<void(devsim::Options &)>() << longText
                                                              << QStringList{"--no-check"} << 1
                                                              << QStringLiteral("line 3 is longer than a frame holds");
    }
    void limitsEndTheRun()
    {
        QFETCH(std::function<void(devsim::Options &)>, setDevice);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, message);
        const QString path = file(content);
        device(setDevice);
        const Result r = flash(args + QStringList{"--port", port(), path});
        QVERIFY2(r.err.contains(message.toLocal8Bit()), r.err.constData());
        QCOMPARE(r.code, code);
        // Ended by the limit given, not by a default it stands for (10 s, 120 s); the start of the
        // program counts too, slow under a sanitizer on a busy machine.
        QVERIFY2(r.ms < 8000, QByteArray::number(r.ms).constData());
        QVERIFY(r.errLines().contains("Device update aborted"));
        if (args.contains(QStringLiteral("--retries")))  // stopped at the last refusal, nothing sent after it
            QCOMPARE(m_device->summary().frames, m_device->summary().accepted + args.last().toLong());
    }

    void lostLinkEndsAtOnceWithoutAStorm()
    {
        const HexFixture fw = MakeHex(0, 1024);
        const QString path = file(fw.text);
        device([](devsim::Options &o) { o.unplugAfter = 5; });
        const Result r = flash({"--port", port(), path});
        QCOMPARE(r.code, 3);
        // At once: not after the answer's time-out (10 s), nor a wait for the port to come back.
        QVERIFY2(r.ms < 8000, QByteArray::number(r.ms).constData());
        QVERIFY2(r.err.contains(QStringLiteral("link lost at frame 6 of %1 (line 6)").arg(fw.records).toLocal8Bit()),
                 r.err.constData());
        QVERIFY(r.err.contains("must be updated again"));
        QVERIFY2(r.errLines().size() < 16, r.err.constData());
    }

    // A bootloader that starts its application, a device that leaves the USB bus: its port goes as
    // soon as the answer to the end record is read. However late the tool comes to that answer on
    // a busy machine, the device is updated; the port going after it is no fault.
    void deviceLeavingAfterItsLastAnswerIsUpdated()
    {
        const HexFixture fw = MakeHex(0, 512);
        const QString path = file(fw.text);
        // Every core busy, so that the tool is often not running when the answer comes.
        std::vector<std::unique_ptr<Child>> hogs;
        for (int i = 0; i < std::max(2, QThread::idealThreadCount()); ++i) {
            hogs.push_back(std::make_unique<Child>());
            QVERIFY(hogs.back()->start(
                {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("while :; do :; done")}));
        }
        for (int run = 1; run <= 20; ++run) {
            const QString at = QStringLiteral("run %1").arg(run);
            devsim::Device &dev = device([](devsim::Options &o) { o.leaveAtEnd = true; }, 8);
            const Result r = flash({"--port", "COM8", path}, 60000);
            const QByteArray said = (at + QLatin1String(": ")).toLocal8Bit() + r.err;
            QVERIFY2(r.code == 0, said.constData());
            QVERIFY2(r.errLines().contains("Device updated"), said.constData());
            QVERIFY2(!r.err.contains("EComPort") && !r.err.contains("lost"), said.constData());
            QVERIFY(dev.waitDone(30s));
            QVERIFY2(dev.unplugged(), qPrintable(at));
            QCOMPARE(BytesOf(dev.image()), fw.data);
        }
    }

    void portGoneWhileWaitingIsAwaited()
    {
        const HexFixture fw = MakeHex(0x08000000, 1024);
        const QString path = file(fw.text);
        devsim::Device &dev = device(
            [](devsim::Options &o) {
                o.powerOnAtStart = false;
                o.replug = 600ms;
            },
            5);
        QElapsedTimer clock;
        clock.start();
        auto p = start({"--port", "COM5", "--reset-timeout", "10", path});
        QByteArray err;
        QVERIFY(WaitForStderr(*p, err, "Please reset the device"));
        dev.powerOn();  // the port goes with the power and comes back as a new one
        // As the system drops a vanished adapter's links: the old number may soon be another test's pty.
        QVERIFY(WaitUntil([&] { return dev.unplugged(); }));
        QVERIFY(PointAlias(5, QStringLiteral("/dev/ostra-switched-off")));
        const Result r = finish(*p, 10000, clock);
        err += r.err;
        QVERIFY2(r.code == 0, err.constData());
        QVERIFY(dev.waitDone(5s));
        QCOMPARE(BytesOf(dev.image()), fw.data);
        QVERIFY(err.contains("has gone"));
        QVERIFY(err.contains("is back"));
        QVERIFY2(!err.contains("EComPort") && !err.contains("aborted"), err.constData());
        QCOMPARE(err.count("COM5 opened, waiting for device manual reset"), 2);
    }

    void portGoneForGoodTimesOut()
    {
        const QString path = file(MakeHex(0, 64).text);
        devsim::Device &dev = device([](devsim::Options &o) { o.powerOnAtStart = false; }, 6);
        QElapsedTimer clock;
        clock.start();
        auto p = start({"--port", "COM6", "--reset-timeout", "1.5", path});
        QByteArray err;
        QVERIFY(WaitForStderr(*p, err, "Please reset the device"));
        dev.unplug();
        QVERIFY(PointAlias(6, QStringLiteral("/dev/ostra-unplugged")));
        const Result r = finish(*p, 5000, clock);
        err += r.err;
        QCOMPARE(r.code, 4);
        QVERIFY2(err.contains("has gone") && err.contains("did not come back within 1.5 s"), err.constData());
    }

    void interruptStopsAtOnce_data()
    {
        QTest::addColumn<bool>("transferring");
        QTest::addColumn<QString>("message");
        QTest::addRow("during the transfer")
            << true << QStringLiteral("Interrupted at frame %1: the device was left partly written and must be updated again.");
        QTest::addRow("while waiting for the reset")
            << false << QStringLiteral("Interrupted before the transfer began: no record was sent.");
    }
    void interruptStopsAtOnce()
    {
        QFETCH(bool, transferring);
        QFETCH(QString, message);
        const HexFixture fw = MakeHex(0, 4096);
        const QString path = file(fw.text);
        devsim::Device &dev = device([&](devsim::Options &o) {
            o.powerOnAtStart = transferring;
            o.flashUs = 20000;  // slow enough to be caught in the middle: 5 s for the file
        });
        QElapsedTimer clock;
        clock.start();
        auto p = start({"--port", port(), path});
        QByteArray err;
        QVERIFY(WaitForStderr(*p, err, transferring ? "Device loaded" : "Please reset the device"));
        const qint64 pid = p->processId();
        QVERIFY(::kill(pid_t(pid), SIGINT) == 0);
        // Not after a limit (the 120 s reset wait), nor at the transfer's end: a sanitizer's exit
        // on a busy machine takes its time, and none of those.
        const Result r = finish(*p, 4000, clock);
        err += r.err;
        QCOMPARE(r.code, 130);
        if (transferring) {
            const long frames = dev.summary().frames;
            QVERIFY2(frames > 0 && frames < fw.records, QByteArray::number(qlonglong(frames)).constData());
            QVERIFY2(err.contains("Interrupted at frame "), err.constData());
            QVERIFY(err.contains("the device was left partly written and must be updated again."));
        } else {
            QVERIFY2(err.contains(message.toLocal8Bit()), err.constData());
        }
    }

    void checkFindsEveryFaultyLine_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("faults");  // "line: words of the reason"

        const QByteArray d1 = HexRecord(0, 0, QByteArray(16, '\x11'));
        const QByteArray d2 = HexRecord(0, 16, QByteArray(16, '\x22'));
        QTest::addRow("clean, LF endings, blank and other lines") << QByteArray(d1 + "\n\n  \nnote\n" + d2 + "\n" + Eof + "\n")
                                                                  << QStringList{};
        QTest::addRow("line of 63 characters") << QByteArray(d1 + "\r\n:" + QByteArray(62, 'F') + "\r\n" + Eof + "\r\n")
                                               << QStringList{"2: line is 63 characters long"};
        QTest::addRow("long line that is no record")
            << QByteArray(d1 + "\r\n" + QByteArray(70, ' ') + "\r\n" + Eof + "\r\n")
            << QStringList{"2: line is 70 characters long"};
        QTest::addRow("line of exactly 62 characters is fine")
            << QByteArray(HexRecord(0, 0, QByteArray(25, 'x')) + "\r\n" + Eof + "\r\n") << QStringList{};
        QByteArray notHex = d2;
        notHex[12] = 'G';
        QTest::addRow("not hex") << QByteArray(d1 + "\r\n" + notHex + "\r\n" + Eof + "\r\n")
                                 << QStringList{"2: \"G\" at column 13 is not a hex digit"};
        QTest::addRow("byte count larger than the data")
            << QByteArray(d1 + "\r\n" + ":11" + d2.mid(3) + "\r\n" + Eof + "\r\n")
            << QStringList{"2: byte count 11 says 17 data bytes, the record holds 16"};
        QTest::addRow("odd number of digits") << QByteArray(d1.chopped(1) + "\r\n" + Eof + "\r\n")
                                              << QStringList{"1: odd number of hex digits"};
        QTest::addRow("too short") << QByteArray(":0000\r\n" + Eof + "\r\n") << QStringList{"1: record too short"};
        QByteArray badSum = d1;
        badSum.chop(2);
        badSum += "00";
        QTest::addRow("checksum") << QByteArray(badSum + "\r\n" + Eof + "\r\n")
                                  << QStringList{"1: checksum 00 is wrong, the record's bytes need " + d1.right(2)};
        QTest::addRow("unknown record type") << QByteArray(HexRecord(6, 0, "ab") + "\r\n" + Eof + "\r\n")
                                             << QStringList{"1: unknown record type 06"};
        QTest::addRow("address record of the wrong length")
            << QByteArray(HexRecord(4, 0, QByteArray("\x08\x00\x00", 3)) + "\r\n" + d1 + "\r\n" + Eof + "\r\n")
            << QStringList{"1: an extended linear address record holds 2 data bytes, this one 3"};
        QTest::addRow("no end-of-file record") << QByteArray(d1 + "\r\n" + d2 + "\r\n")
                                               << QStringList{"2: the file ends without an end-of-file record"};
        QTest::addRow("empty file") << QByteArray() << QStringList{"1: the file ends without an end-of-file record"};
        QTest::addRow("records after the end")
            << QByteArray(d1 + "\r\n" + Eof + "\r\n" + d2 + "\r\n" + Eof + "\r\n")
            << QStringList{"3: record after the end-of-file record of line 2", "4: record after the end-of-file record"};
        QTest::addRow("indented record") << QByteArray(d1 + "\r\n  " + d2 + "\r\n" + Eof + "\r\n")
                                         << QStringList{"2: record does not begin the line"};
        QTest::addRow("Ctrl-Z ends the file before its end record")
            << QByteArray(d1 + "\r\n\x1A" + Eof + "\r\n") << QStringList{"1: the file ends without an end-of-file record"};
        QTest::addRow("every fault of a file, in order")
            << QByteArray(badSum + "\r\n" + d1 + "\r\n" + ":" + QByteArray(70, '0') + "\r\n" + notHex + "\r\n" + Eof
                          + "\r\n" + d2 + "\r\n")
            << QStringList{"1: checksum", "3: line is 71 characters long", "4: \"G\"", "6: record after"};
    }
    void checkFindsEveryFaultyLine()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, faults);
        const QString path = file(content);
        const Result r = flash({"--check", path});
        QCOMPARE(r.code, faults.isEmpty() ? 0 : 1);
        const QStringList lines = QString::fromLocal8Bit(r.out).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), faults.size());
        for (int i = 0; i < faults.size(); ++i)
            QVERIFY2(lines[i].startsWith(path + ':' + faults[i]), qPrintable(lines[i] + " / " + faults[i]));
    }

    void checkOfAnUnreadableFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::addRow("missing") << QStringLiteral("no-such.hex") << QStringLiteral("No such file or directory (errno 2)");
        QTest::addRow("directory") << QString() << QStringLiteral("Is a directory (errno 21)");
    }
    void checkOfAnUnreadableFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        const QString full = m_dir.filePath(path);
        for (const QStringList &args : {QStringList{"--check", full}, QStringList{"--port", "COM1", full},
                                        QStringList{"--no-check", "--port", "COM1", full}}) {
            const Result r = flash(args);
            QCOMPARE(r.code, 2);
            QVERIFY2(r.err.contains(reason.toLocal8Bit()), r.err.constData());
        }
    }

    void fileRewrittenWhileCheckedIsNotSent()
    {
        // A build writing the file just then: every check meets another file than its hash does.
        // The check of a small file can end within one tick of the kernel's file clock, so the
        // writer sets a new modification time of its own each time rather than "now".
        const QString path = file(MakeHex(0, 512 * 1024).text);
        devsim::Device &dev = device();
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const QByteArray name = QFile::encodeName(path);
            for (long n = 1; !stop; ++n) {
                const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000 + n / 1'000'000'000, n % 1'000'000'000}};
                ::utimensat(AT_FDCWD, name.constData(), times, 0);
                std::this_thread::sleep_for(50us);
            }
        });
        const Result r = flash({"--port", port(), path});
        stop = true;
        writer.join();
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains((path + " changed while it was checked, 3 times; nothing was sent").toLocal8Bit()),
                 r.err.constData());
        QThread::msleep(150);
        QVERIFY(dev.hostBytes().empty());
        QCOMPARE(dev.summary().prompts, 0L);
    }

    void faultyFileIsRefusedBeforeThePortOpens_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("fault");  // "line: words of the reason"
        const QByteArray d1 = HexRecord(0, 0, QByteArray(16, '\x11'));
        QTest::addRow("checksum") << QByteArray(HexRecord(0, 0, "abcd").chopped(1) + "0\r\n" + Eof + "\r\n")
                                  << QStringList{} << "1: checksum";
        QTest::addRow("unknown record type, repacked")
            << QByteArray(d1 + "\r\n" + HexRecord(6, 0, "ab") + "\r\n" + Eof + "\r\n") << QStringList{"--repack"}
            << "2: unknown record type 06";
        QTest::addRow("record across 64 KiB that 8-byte records cannot carry")
            << QByteArray(d1 + "\r\n" + HexRecord(0, 0xFFF8, QByteArray(16, '\x22')) + "\r\n" + Eof + "\r\n")
            << QStringList{"--repack=8"} << "2: data record at offset FFF8 runs 8 bytes past the 64 KiB boundary";
    }
    void faultyFileIsRefusedBeforeThePortOpens()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, args);
        QFETCH(QString, fault);
        const QString path = file(content);
        devsim::Device &dev = device();
        const Result r = flash(args + QStringList{"--port", port(), path});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("nothing was sent") && r.err.contains((path + ":" + fault).toLocal8Bit()),
                 r.err.constData());
        // --check with the same options names the same line.
        const Result checked = flash(QStringList{"--check"} + args + QStringList{path});
        QCOMPARE(checked.code, 1);
        QVERIFY2(checked.out.startsWith((path + ":" + fault).toLocal8Bit()), checked.out.constData());
        QVERIFY(!r.err.contains("opened"));
        QThread::msleep(150);
        QVERIFY(dev.hostBytes().empty());
        QCOMPARE(dev.summary().prompts, 0L);
    }

    void portErrorsSayWhatToDo_data()
    {
        QTest::addColumn<QString>("portText");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("says");
        for (const char *bad : {"com7", "COM0", "COM07", "COM1x", "COM1000", ""})
            QTest::addRow("\"%s\"", bad) << QString::fromLatin1(bad) << 2 << QStringList{"--port wants COMn"};
        // Names of this process alone: the port's lock file would make another run's attempt "busy".
        const QString missing = QStringLiteral("/dev/ostra-no-such-port-%1").arg(QCoreApplication::applicationPid());
        QTest::addRow("missing device path")
            << missing << 3
            << QStringList{"cannot open " + missing + ": No such file or directory (errno 2)", "present"};
        QTest::addRow("alias to a missing device")
            << QStringLiteral("COM9") << 3
            << QStringList{"No such file or directory (errno 2) (the port COM9)", "COM9 = " + goneDevice() + " (not present)",
                           "COM9  " + goneDevice() + "  alias"};
    }
    void portErrorsSayWhatToDo()
    {
        QFETCH(QString, portText);
        QFETCH(int, code);
        QFETCH(QStringList, says);
        QVERIFY(PointAlias(9, goneDevice()));
        const Result r = flash({"--port", portText, file(MakeHex(0, 16).text)});
        QFile::remove(AliasPath(9));
        QCOMPARE(r.code, code);
        for (const QString &s : says)
            QVERIFY2(r.err.contains(s.toLocal8Bit()), r.err.constData());
    }

    void portHeldByAnotherProgram()
    {
        device();
        QSerialPort other(port());
        QVERIFY(other.open(QIODevice::ReadWrite));
        const Result r = flash({"--port", port(), file(MakeHex(0, 16).text)});
        QCOMPARE(r.code, 3);
        QVERIFY2(r.err.contains("in use by another program") && r.err.contains("Another program has the port open"),
                 r.err.constData());
    }

    void permissionDeniedNamesTheGroup()
    {
        device();
        // Readable by anyone, for a run as another user.
        QTemporaryFile hex(QDir::tempPath() + QStringLiteral("/ostra-flash-XXXXXX.hex"));
        QVERIFY(hex.open());
        hex.write(MakeHex(0, 16).text);
        hex.close();
        QVERIFY(hex.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                   | QFileDevice::ReadOther));
        QString program = QStringLiteral(OSTRA_BIN_DIR "/ostra-flash");
        QStringList args{"--port", port(), hex.fileName()};
        if (::geteuid() == 0) {
            // Root opens any port: the run goes as nobody, without groups.
            const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv.isEmpty())
                QSKIP("running as root without setpriv to run as another user");
            args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program} + args;
            ClearStaleLock(port());
            program = setpriv;
        } else {
            QVERIFY(QFile::setPermissions(port(), QFileDevice::Permissions()));
        }
        QProcess p;
        p.start(program, args);
        QVERIFY(p.waitForFinished(10000));
        const QByteArray err = p.readAllStandardError();
        QCOMPARE(p.exitCode(), 3);
        QVERIFY2(err.contains("Permission denied (errno 13)") && err.contains("sudo usermod -aG ")
                     && err.contains(" $USER") && err.contains("log out and in again"),
                 err.constData());
    }

    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        const QString f = QStringLiteral("fw.hex");
        QTest::addRow("no file") << QStringList{"--port", "COM1"} << "no firmware file given";
        QTest::addRow("two files") << QStringList{"--port", "COM1", f, f} << "one firmware file at a time";
        QTest::addRow("no port") << QStringList{f} << "--port is required";
        QTest::addRow("unknown option") << QStringList{"--fast", f} << "Unknown option 'fast'";
        QTest::addRow("check and no-check") << QStringList{"--check", "--no-check", f} << "exclude each other";
        QTest::addRow("negative retries") << QStringList{"--port", "COM1", "--retries", "-1", f} << "--retries wants";
        QTest::addRow("timeout not a number") << QStringList{"--port", "COM1", "--timeout", "soon", f} << "--timeout wants";
        QTest::addRow("negative reset timeout")
            << QStringList{"--port", "COM1", "--reset-timeout", "-5", f} << "--reset-timeout wants";
        // Out of range is refused with the range named, never cut down to what fits.
        QTest::addRow("count beyond an int") << QStringList{"--port", "COM1", "--count", "99999999999", f}
                                             << "--count wants a whole number from 1 to 2147483647, not \"99999999999\"";
        QTest::addRow("retries beyond an int") << QStringList{"--port", "COM1", "--retries", "2147483648", f}
                                               << "--retries wants a whole number from 0 to 2147483647, not \"2147483648\"";
        QTest::addRow("timeout beyond its range") << QStringList{"--port", "COM1", "--timeout", "1e8", f}
                                                  << "--timeout wants seconds from 0 to 10000000, not \"1e8\"";
        QTest::addRow("reset timeout beyond its range")
            << QStringList{"--port", "COM1", "--reset-timeout", "10000001", f}
            << "--reset-timeout wants seconds from 0 to 10000000, not \"10000001\"";
        QTest::addRow("progress mode") << QStringList{"--port", "COM1", "--progress", "fancy", f} << "--progress is";
        QTest::addRow("list-ports with a file") << QStringList{"--list-ports", f} << "takes no file";
        for (const char *size : {"0", "26", "x", ""})
            QTest::addRow("--repack=%s", size) << QStringList{"--port", "COM1", QStringLiteral("--repack=") + size, f}
                                               << "--repack=N wants N, the data bytes a record holds at most, from 1 to 25";
        QTest::addRow("repack size as a word of its own")
            << QStringList{"--port", "COM1", "--repack", "16", f} << "--repack=16, not --repack 16";
        QTest::addRow("repack without the check") << QStringList{"--port", "COM1", "--no-check", "--repack", f}
                                                  << "--repack and --no-check exclude each other";
        QTest::addRow("repack=N without the check") << QStringList{"--port", "COM1", "--repack=8", "--no-check", f}
                                                    << "--repack and --no-check exclude each other";
        QTest::addRow("network port of another scheme")
            << QStringList{"--port", "ssh://bench-pi:22", f}
            << "--port \"ssh://bench-pi:22\" is no network port: only tcp:// and rfc2217:// network ports are known";
        QTest::addRow("network port with a password")
            << QStringList{"--port", "rfc2217://operator:secret@bench-pi:4002", f}
            << "--port is no network port: no user name or password in a network port";
        QTest::addRow("network port without its number")
            << QStringList{"--port", "tcp://bench-pi", f} << "the port number is missing: write HOST:PORT";
        QTest::addRow("network port as a path") << QStringList{"--port", "tcp:/bench-pi:4001", f}
                                                << "is no network port: a network port is written tcp://HOST:PORT";
    }
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        file(MakeHex(0, 16).text);
        const Result r = flash(args);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(says.toLocal8Bit()), r.err.constData());
        QVERIFY(r.out.isEmpty());
        QVERIFY2(!r.err.contains("secret"), "a password was written back out");
    }

    void helpDocumentsOptionsAndExitCodes()
    {
        const Result r = flash({"--help"});
        QCOMPARE(r.code, 0);
        for (const char *option : {"--port", "--list-ports", "--check", "--no-check", "--repack", "--reset-timeout",
                                   "--timeout", "--retries", "--progress", "--quiet", "--log", "--version"})
            QVERIFY2(r.out.contains(option), option);
        for (const char *code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  130 "})
            QVERIFY2(r.out.contains(code), code);
        const Result v = flash({"--version"});
        QCOMPARE(v.code, 0);
        QCOMPARE(v.out, QByteArray("ostra-flash " OSTRA_VERSION "\n"));
    }

    void quietPrintsOnlyErrors()
    {
        const QString path = file(MakeHex(0, 256).text);
        device();
        const Result ok = flash({"-q", "--port", port(), path});
        QCOMPARE(ok.code, 0);
        QVERIFY2(ok.err.isEmpty(), ok.err.constData());
        device([](devsim::Options &o) { o.nakEvery = 1; });
        const Result refused = flash({"-q", "--retries", "2", "--port", port(), path});
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains("refused frame 1") && !refused.err.contains("Please reset"), refused.err.constData());
    }

    void logTracesEveryByte()
    {
        const HexFixture fw = MakeHex(0, 32);
        const QString path = file(fw.text);
        const QString log = m_dir.filePath(QStringLiteral("trace.log"));
        device();
        const Result r = flash({"--log", log, "--port", port(), path});
        QCOMPARE(r.code, 0);
        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        QByteArray sent, received;
        double last = 0;
        for (const QByteArray &line : lines) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() < 3 || line.startsWith('#'))
                continue;
            const double t = parts[0].toDouble();
            QVERIFY(t >= last);
            last = t;
            if (parts[1] != ">" && parts[1] != "<")
                continue;
            QByteArray &into = parts[1] == ">" ? sent : received;
            for (int i = 2; i < parts.size() && !parts[i].startsWith('|'); ++i)
                into += QByteArray::fromHex(parts[i]);
        }
        QVERIFY(sent.startsWith('1'));
        QVERIFY(sent.endsWith(FramesOf(fw.text).join()));
        QVERIFY(received.contains('?') && received.contains('!'));
        QCOMPARE(received.count('\x11'), qsizetype(fw.records));
    }

    void aliasWithAPasswordIsShownNowhere()
    {
        // Refused as the same URL given to --port is, and never written back out: not in the
        // listing, the messages, the JSON events or the record of the unit.
        QVERIFY(PointAlias(43, QStringLiteral("rfc2217://benchuser:secret@127.0.0.1:4002")));
        const QString masked = QStringLiteral("rfc2217://***@127.0.0.1:4002");
        const QString why = QStringLiteral("no user name or password in a network port");
        const auto clean = [](const QByteArray &text) { return !text.contains("secret") && !text.contains("benchuser"); };

        const Result listed = flash({"--list-ports"});
        QCOMPARE(listed.code, 0);
        QVERIFY2(clean(listed.out) && clean(listed.err), listed.out.constData());
        const QRegularExpression row(QStringLiteral("^COM43 +%1 +alias %2, no network port: %3$")
                                         .arg(QRegularExpression::escape(masked),
                                              QRegularExpression::escape(AliasPath(43)), why));
        QVERIFY2(QString::fromLocal8Bit(listed.out).split(u'\n').filter(row).size() == 1, listed.out.constData());

        const QString report = m_dir.filePath(QStringLiteral("units.jsonl"));
        const Result r = flash({"--port", "COM43", "--progress", "json", "--report", report, file(MakeHex(0, 16).text)});
        QCOMPARE(r.code, 3);
        QVERIFY2(clean(r.err) && clean(r.out), r.err.constData());
        QVERIFY2(r.err.contains(QStringLiteral("cannot open %1: %2 (errno 22) (the port COM43)").arg(masked, why).toLocal8Bit()),
                 r.err.constData());
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray line = f.readAll();
        QVERIFY2(clean(line), line.constData());
        const QList<QJsonObject> units = JsonLines(line);
        QCOMPARE(units.size(), 1);
        QCOMPARE(units[0][QStringLiteral("device")].toString(), masked);
        QCOMPARE(units[0][QStringLiteral("result")].toString(), QStringLiteral("port-error"));
        QVERIFY(units[0][QStringLiteral("message")].toString().contains(why));
    }

    void listPortsShowsAliases()
    {
        device({}, 3);
        QVERIFY(PointAlias(4, QStringLiteral("/dev/ostra-unplugged")));
        // Network ports: listed, never looked up (the addresses are documentation's own).
        QVERIFY(PointAlias(40, QStringLiteral("tcp://192.0.2.7:4001")));
        QVERIFY(PointAlias(41, QStringLiteral("RFC2217://[2001:db8::7]:4002/")));
        QVERIFY(PointAlias(42, QStringLiteral("telnet://192.0.2.7:4002")));
        const Result r = flash({"--list-ports"});
        QFile::remove(AliasPath(4));
        QCOMPARE(r.code, 0);
        const QStringList lines = QString::fromLocal8Bit(r.out).split(u'\n', Qt::SkipEmptyParts);
        const QString pty = port();
        QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^COM3 +%1 +alias .*/com3$")
                                                     .arg(QRegularExpression::escape(pty))))
                         .size() == 1,
                 r.out.constData());
        QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^COM4 +/dev/ostra-unplugged +alias .*, not present$")))
                         .size() == 1,
                 r.out.constData());
        for (const char *row : {"^COM40 +tcp://192\\.0\\.2\\.7:4001 +alias .*/com40, network port$",
                                "^COM41 +rfc2217://\\[2001:db8::7\\]:4002 +alias .*/com41, network port$",
                                "^COM42 +telnet://192\\.0\\.2\\.7:4002 +alias .*/com42, no network port: only tcp:// "
                                "and rfc2217:// network ports are known$"})
            QVERIFY2(lines.filter(QRegularExpression(QLatin1String(row))).size() == 1, r.out.constData());
    }
};

QTEST_GUILESS_MAIN(TestFlash)
#include "test_flash.moc"
