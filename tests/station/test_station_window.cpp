// The station's window on the offscreen platform, driven as an operator drives it (typing, clicking,
// the keyboard alone), against simulated devices on pseudo-terminals: each row's result and message,
// the totals, the log, the record of every unit against the device's own, the ways to stop, closing
// while ports run, the preloaded start, a faulty file, and what a screen reader reads.

#include "DeviceSim.h"
#include "QuickDevices.h"
#include "GlanceView.h"
#include "Profile.h"
#include "HexFixture.h"
#include "LogPane.h"
#include "ModalOperator.h"
#include "PortTable.h"
#include "StationApp.h"
#include "StationWindow.h"
#include "TestFiles.h"
#include "TestPrograms.h"
#include "WaitFor.h"
#include "WindowTestKit.h"

#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QClipboard>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QHeaderView>
#include <QInputDialog>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace station;

namespace {

// OSTRA_BIN_DIR must expand to a string literal: the preprocessor joins it with the program's
// name. Both programs therefore have to be built into that directory before the tests that start
// them as processes can run.
const QString StationProgram = QStringLiteral(OSTRA_BIN_DIR "/ostra-station");
const QString Devsim = QStringLiteral(OSTRA_BIN_DIR "/ostra-devsim");

// Reads a file with one JSON object a line, as the report and the simulator's record have it. A
// file that cannot be opened gives an empty list, so a caller that polls or compares the size sees
// "no records yet" and not an error. A line that is no JSON object still counts, as an empty
// object whose fields read as empty strings and zeros.
QList<QJsonObject> JsonLines(const QString &path)
{
    QFile f(path);
    QList<QJsonObject> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // The newline that ends the last record leaves an empty piece after the split; without the
    // check below, each complete file would count one record too many.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (!line.isEmpty())
            out << QJsonDocument::fromJson(line).object();
    return out;
}

// What this process writes on stderr meanwhile.
class StderrCapture {
public:
    // The redirection is made on descriptor 2 and not on a stream object, so it catches whatever
    // writes there, C stdio and Qt's messages alike. Flushing first sends text written earlier to
    // the old stderr and keeps it out of the capture. The temporary file has to be open before
    // dup2(), which needs its handle.
    StderrCapture()
    {
        std::fflush(stderr);
        m_file.open();
        m_saved = ::dup(2);
        ::dup2(m_file.handle(), 2);
    }
    // Gives stderr back when a test returns early from a failed check and never comes to its own
    // take(). The body runs before the members are destroyed, so the temporary file is still
    // there.
    ~StderrCapture() { take(); }
    // Ends the capture and returns everything written since the constructor. The first call
    // restores descriptor 2 and closes the saved copy; a later one finds m_saved at -1, leaves the
    // descriptors alone and only reads the file again, so calling it twice is harmless. An
    // unreadable file gives an empty array.
    QByteArray take()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
        // Read through a second QFile by name, because the handle in m_file shares its position
        // with the redirected descriptor and stands at the end of what was written. This one
        // starts at the first byte.
        QFile f(m_file.fileName());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QTemporaryFile m_file;
    // The copy of the original stderr, or -1 when nothing is redirected. It is the one mark that
    // tells take() whether there is something to restore.
    int m_saved = -1;
};

} // namespace

// Qt Test calls the private slots in their declared order: initTestCase() once, then init() and
// cleanup() around each test and around each row of a test with data. A _data slot runs before
// init(), so it may use the fixture's files but not the window. Tests share the directory, the
// firmware file and the profile, and so each names its own report and removes an old one of that
// name before it counts records.
class TestStationWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // The firmware fixture: its text is what the file holds, its data what a device's image must
    // equal after an update, and its record count the number of frames that messages and records
    // speak of. It is made once and not changed after that.
    HexFixture m_fx;
    // The path of the clean firmware file that most tests load. A test that damages or rebuilds a
    // file writes one under another name, since changing this one would spoil the tests that
    // follow.
    QString m_file;
    // An unlocked profile that names only the board and its file. The usage tests give it together
    // with a contradicting --count to see the clash refused.
    QString m_profile;
    // The simulated devices of the current test. device() hands out references into it, which
    // tests may use up to their end; cleanup() empties it.
    QuickDevices m_devices;
    // The window under test, made anew by init() for each test and each data row. It is declared
    // after m_devices and therefore destroyed before it, the same order that cleanup() keeps.
    std::unique_ptr<StationWindow> w;

    // The callback changes the device's options before it is put to use, for instance its baud
    // rate or the frame at which it is unplugged. Without one the device keeps the defaults, which
    // the tests treat as a device that updates without trouble.
    devsim::Device &device(const std::function<void(devsim::Options &)> &set = {}) { return m_devices.add(set); }
    static QString portOf(const devsim::Device &d) { return QuickDevices::portOf(d); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // The control the operator means, found by its accessible name.
    template <typename T = QWidget> T *control(const QString &name) const
    {
        // Both the widget's type and its exact accessible name must match, and the first match
        // wins, so two controls of one type may not share a name. A name that is not found ends
        // the whole run through qFatal(), which does not return; callers can therefore use the
        // pointer unchecked. Renaming a control for screen readers means changing it here too.
        for (T *c : w->findChildren<T *>())
            if (c->accessibleName() == name)
                return c;
        qFatal("no control named \"%s\"", qPrintable(name));
    }
    QPushButton *button(const QString &name) const { return control<QPushButton>(name); }
    // Presses a button as the mouse does. A disabled widget would swallow the click without a word
    // and the test would fail much later, so the state is checked first and the window's own
    // reason is put into the failure. A failed check returns from this helper only: the test goes
    // on with its next line.
    void click(const QString &name) const
    {
        QPushButton *b = button(name);
        QVERIFY2(b->isEnabled(), qPrintable(name + QLatin1String(" is disabled: ") + w->whyNotReady()));
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Types the path, confirms it with Return and comes back when the window reports the file as
    // checked, whether it was found clean or faulty. The spy is connected before the key is
    // pressed, so a check that ends at once is not missed.
    void chooseFile(const QString &file)
    {
        QSignalSpy checked(w.get(), &StationWindow::fileChecked);
        auto *field = control<QLineEdit>(QStringLiteral("Firmware file"));
        kit::typeInto(field, file);
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(WaitFor([&] { return !checked.isEmpty(); }));
    }
    // Types a port into the editable list and confirms it with Return. Nothing is returned: a port
    // that is refused adds no row and is told in the status line, so tests look at the row count
    // or at status() afterwards.
    void addPort(const QString &port)
    {
        auto *picker = control<QComboBox>(QStringLiteral("Port to add"));
        kit::typeInto(picker->lineEdit(), port);
        QTest::keyClick(picker->lineEdit(), Qt::Key_Return);
    }
    void typeReport(const QString &report) { kit::typeInto(control<QLineEdit>(QStringLiteral("Report file")), report); }
    // Waits for the running station to end and returns the exit status it reports, or -1 when the
    // time is up. Call it after Start: it listens for the next stationEnded, not for one that went
    // by before.
    int waitForEnd(int timeoutMs = 30000)
    {
        QSignalSpy ended(w.get(), &StationWindow::stationEnded);
        // Covers a station that ended before the spy was connected, when no further signal would
        // come and the wait would only time out. The row count is tested first because state(0)
        // needs a row. There is no signal to take a status from on this path, so it returns 0.
        if (!w->running() && w->table()->rowCount() > 0 && w->table()->state(0).end)
            return 0;
        if (!WaitFor([&] { return !ended.isEmpty(); }, timeoutMs))
            return -1;
        // A spy is a list of signals, each a list of arguments: the first signal's first argument
        // is the status.
        return ended.first().first().toInt();
    }
    // The cell's text as the table shows it, read from the model. Rows follow the order in which
    // ports were added, until they are moved or removed.
    QString cell(int row, int column) const
    {
        return w->table()->data(w->table()->index(row, column), Qt::DisplayRole).toString();
    }
    // One port, a fresh report, started; back once the transfer is under way.
    void startTransferTo(const devsim::Device &d, const QString &report)
    {
        // An old report has to go first, because the station appends to an existing one and the
        // caller's record counts would include earlier units. A filled progress cell is the sign
        // that frames are being sent. The callers slow their device to 9600 or 4800 baud, so that
        // the unit is still running when this returns.
        QFile::remove(report);
        chooseFile(m_file);
        typeReport(report);
        addPort(portOf(d));
        click(QStringLiteral("Start"));
        QVERIFY(WaitFor([&] { return !cell(0, ProgressColumn).isEmpty(); }));
    }
    QString totals() const { return control<QLabel>(QStringLiteral("Totals"))->text(); }
    QString status() const { return control<QLabel>(QStringLiteral("Station status"))->text(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Set before the first window is made and before a program is started, so that whatever Qt
        // keeps in the user's configuration directory goes into the temporary one. Programs
        // started with the system environment inherit it.
        qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toLocal8Bit());
        m_fx = MakeHex(0x08000000, 24 * 16);
        m_file = WriteFixture(path(QStringLiteral("fw.hex")), m_fx.text);
        flash::Profile p;
        p.name = QStringLiteral("Board");
        p.file = m_file;
        m_profile = path(QStringLiteral("board.json"));
        // WriteProfile() answers with the reason for a failure; an empty string is success. The
        // same convention holds for ReadProfile() and for the log's saveTo() further down.
        QCOMPARE(flash::WriteProfile(m_profile, p), QString());
    }
    void init()
    {
        // A logged warning that matches makes the running test fail, even when its own checks
        // pass. The setting lasts for the current test only, so it is made here for each one and
        // not once in initTestCase().
        QTest::failOnWarning(QRegularExpression(QStringLiteral("which its phases do not allow")));
        w = std::make_unique<StationWindow>();
        w->show();
        // Mouse and key events are only meaningful on a window that is exposed, so no test begins
        // before that.
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }
    // Runs after a failed test too, so a check that returns early leaves nothing behind. The
    // window goes first, while the devices its ports talk to still exist; then the devices; then
    // the aliases, which would otherwise leave COM numbers pointing to pseudo-terminals that are
    // gone and change what the next test finds.
    void cleanup()
    {
        w.reset();
        m_devices.clear();
        ClearAliases();
    }

    // Four ports run side by side, the good ones around the failing ones, to show that one port's
    // fault neither stops nor marks another. The test then follows the same four outcomes through
    // every place that tells them: the table, the totals, the devices' images, the report and the
    // log.
    void gangOfFourWithFaults()
    {
        devsim::Device &good1 = device();
        // unplugAfter = 5 lets five frames through, so the link is lost at frame 6. nakEvery = 1
        // on the next device refuses each frame, so that one does not get past frame 1. The
        // expected messages below rest on these two numbers.
        devsim::Device &pulled = device([](devsim::Options &o) { o.unplugAfter = 5; });
        devsim::Device &refusing = device([](devsim::Options &o) { o.nakEvery = 1; });
        devsim::Device &good2 = device();
        const QStringList ports{portOf(good1), portOf(pulled), portOf(refusing), portOf(good2)};
        const QString report = path(QStringLiteral("gang.jsonl"));
        QFile::remove(report);

        chooseFile(m_file);
        typeReport(report);
        // Added in the order of the list, so that row n of the table is ports[n] in all the checks
        // that follow.
        for (const QString &p : ports)
            addPort(p);
        QCOMPARE(w->table()->rowCount(), 4);
        click(QStringLiteral("Start"));
        // While the station runs its setup is closed: the file cannot be changed under the running
        // units and Start cannot be pressed a second time.
        QVERIFY(w->running());
        QVERIFY(!control<QLineEdit>(QStringLiteral("Firmware file"))->isEnabled());
        QVERIFY(!button(QStringLiteral("Start"))->isEnabled());
        QCOMPARE(waitForEnd(), 3);  // the first failing port's class: the pulled one's

        // What a row must show for one port. Only the beginning of the message is compared,
        // because what follows it differs with the kind of result.
        struct Expected {
            QString result;
            QString message;  // how it begins
        };
        const Expected expected[4] = {
            {QStringLiteral("Updated"), QStringLiteral("Device updated")},
            {QStringLiteral("Port error"), QStringLiteral("link lost at frame 6 of %1").arg(m_fx.records)},
            {QStringLiteral("Refused"), QStringLiteral("The device refused frame 1 of %1").arg(m_fx.records)},
            {QStringLiteral("Updated"), QStringLiteral("Device updated")},
        };
        for (int row = 0; row < 4; ++row) {
            QCOMPARE(cell(row, PortColumn), ports[row]);
            QCOMPARE(cell(row, ResultColumn), expected[row].result);
            QVERIFY2(cell(row, MessageColumn).startsWith(expected[row].message), qPrintable(cell(row, MessageColumn)));
            // The result has an icon beside its word, so that it can be told without reading; the
            // check is only that there is one.
            QVERIFY(!qvariant_cast<QIcon>(w->table()->data(w->table()->index(row, ResultColumn), Qt::DecorationRole)).isNull());
            QCOMPARE(cell(row, StateColumn), QStringLiteral("Done"));
            const bool good = row == 0 || row == 3;
            QCOMPARE(cell(row, UpdatedColumn), QString::number(good ? 1 : 0));
            QCOMPARE(cell(row, FailedColumn), QString::number(good ? 0 : 1));
            // Progress counts the bytes of the frames as they are sent, not the firmware's data
            // bytes, which are fewer. A complete unit therefore shows the length of all frames
            // joined and 100%.
            if (good)
                QCOMPARE(cell(row, ProgressColumn), QStringLiteral("%1 B (100%)").arg(FramesOf(m_fx.text).join().size()));
        }
        // The yield is the updated units out of those that ended as updated or failed: 2 of 2 + 2
        // is 50.0 %. The rate per hour depends on how fast the run went, so the comparison stops
        // before its number.
        QVERIFY2(totals().startsWith(QStringLiteral("Updated: 2    Failed: 2    Interrupted: 0    Yield: 50.0 % (2 of 4)    Per hour: ")), qPrintable(totals()));
        QCOMPARE(BytesOf(good1.image()), m_fx.data);
        QCOMPARE(BytesOf(good2.image()), m_fx.data);

        // The record, a line a unit.
        QMap<QString, QString> results;
        // Collected by port, because records are written as units end and the order of the four
        // lines is not fixed.
        for (const QJsonObject &o : JsonLines(report))
            results[o["port"].toString()] = o["result"].toString();
        QCOMPARE(results, (QMap<QString, QString>{{ports[0], "updated"}, {ports[1], "port-error"},
                                                  {ports[2], "refused"}, {ports[3], "updated"}}));

        // The log: every port's messages, each line beginning with its time and port.
        LogPane *log = w->log();
        const QString all = log->shownText();
        for (const QString &p : ports)
            QVERIFY2(all.contains(QStringLiteral("  %1  Please reset the device").arg(p)), qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral("  %1  error: link lost at frame 6").arg(ports[1])), qPrintable(all));
        // Numbered in the report's one sequence, whatever the port.
        QVERIFY2(all.contains(QRegularExpression(QStringLiteral("  %1  error: unit [1-4] ended: Refused \\(")
                                                     .arg(QRegularExpression::escape(ports[2])))),
                 qPrintable(all));
        // The closing line is logged for the station as a whole and stands under the name
        // "station" where other lines have their port.
        QVERIFY2(all.contains(QStringLiteral("  station  ended: 2 updated, 2 failed, 0 interrupted")), qPrintable(all));
        // Filtered to one port: its lines only (a message's following lines stand indented under it).
        QComboBox *filter = control<QComboBox>(QStringLiteral("Log of port"));
        filter->setFocus();
        // Chosen by its text, since a port's place in the list is not assumed here. Index 0, used
        // below to go back, is the entry that shows all ports.
        filter->setCurrentIndex(filter->findText(ports[2]));
        const QStringList lines = log->shownText().split(u'\n');
        // Makes sure there is something to check: with an empty log the loop below would prove
        // nothing about the filter.
        QVERIFY(lines.size() > 3);
        // A line's stamp is the date, the time down to milliseconds, two spaces, the port and two
        // more spaces. The port is the one captured group; it contains no blanks, so \S+ takes all
        // of it.
        static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  (\\S+)  "));
        for (const QString &line : lines) {
            const auto m = stamp.match(line);
            QVERIFY2(m.hasMatch() ? m.captured(1) == ports[2] : line.startsWith(u' '), qPrintable(line));
        }
        QTest::mouseClick(button(QStringLiteral("Copy log")), Qt::LeftButton);
        // Copying takes what is shown, here the lines of one port, and ends the last of them with
        // a newline that shownText() does not have.
        QCOMPARE(QGuiApplication::clipboard()->text(), log->shownText() + QLatin1Char('\n'));
        filter->setCurrentIndex(0);
        // Filtering only hides lines: with all ports chosen again the text is the same as before,
        // character for character.
        QCOMPARE(log->shownText(), all);

        // The setup is the operator's again, and Start with it.
        QVERIFY(control<QLineEdit>(QStringLiteral("Firmware file"))->isEnabled());
        QVERIFY(button(QStringLiteral("Start"))->isEnabled());
        QVERIFY(!button(QStringLiteral("Stop now"))->isEnabled());
    }

    // Goes through the ways a port gets into the table and the reasons it is kept out. Of six
    // attempts three are accepted: COM7 from the list, a path with no device behind it, and a
    // network port. The other three are refused: the same name again, the same device by another
    // name, and a word that is no port.
    void portsArePickedFromThoseOfferedAndArranged()
    {
        // The list offers the aliases with what they open, network ports among them.
        devsim::Device &dev = device();
        // COM7 stands for a local device and COM41 for a network address, so that the list has one
        // entry of each kind. cleanup() removes both aliases.
        QVERIFY(PointAlias(7, portOf(dev)));
        QVERIFY(PointAlias(41, QStringLiteral("tcp://bench-pi:4001")));
        auto *picker = control<QComboBox>(QStringLiteral("Port to add"));
        picker->showPopup();  // listed anew as it opens
        // An entry's data is the bare port name, while its text also tells what the port opens,
        // which is why the name is looked up in the data. findData() gives -1 for a missing entry.
        const int local = picker->findData(QStringLiteral("COM7"));
        const int network = picker->findData(QStringLiteral("COM41"));
        QVERIFY(local >= 0 && network >= 0);
        QVERIFY2(picker->itemText(local).contains(portOf(dev)), qPrintable(picker->itemText(local)));
        QVERIFY2(picker->itemText(network).contains(QStringLiteral("tcp://bench-pi:4001"))
                     && picker->itemText(network).contains(QStringLiteral("network port")),
                 qPrintable(picker->itemText(network)));
        picker->hidePopup();
        picker->setCurrentIndex(local);
        click(QStringLiteral("Add the port"));
        // A well-formed path is accepted even though nothing is there; whether it can be opened
        // only matters once the station starts. The slash at the end of the URL in the next line
        // is dropped when the port is shown.
        addPort(QStringLiteral("/dev/ostra-nowhere"));
        addPort(QStringLiteral("tcp://bench-pi:4001/"));
        addPort(QStringLiteral("COM7"));  // there already
        QCOMPARE(control<QLabel>(QStringLiteral("Station status"))->text(), QStringLiteral("COM7 is in the table already."));
        addPort(portOf(dev));  // COM7's device by its own path: the row that has it is named
        QCOMPARE(control<QLabel>(QStringLiteral("Station status"))->text(),
                 QStringLiteral("%1 is the same device as COM7 in row 1 (%1).").arg(portOf(dev)));
        addPort(QStringLiteral("ttyS0"));
        QVERIFY2(control<QLabel>(QStringLiteral("Station status"))->text().startsWith(QStringLiteral("\"ttyS0\" is no port")),
                 qPrintable(control<QLabel>(QStringLiteral("Station status"))->text()));
        QCOMPARE(w->table()->rowCount(), 3);
        QCOMPARE(cell(0, PortColumn), QStringLiteral("COM7"));
        QCOMPARE(cell(0, DeviceColumn), portOf(dev));
        QCOMPARE(cell(2, PortColumn), QStringLiteral("tcp://bench-pi:4001"));  // as the port shows a URL

        // Arranged from the table's own keys: the network port up to the top, the missing one out.
        auto *table = w->findChild<QTableView *>();
        table->setFocus();
        // Row 2 is the network port. Two presses of Ctrl+Up take it to row 1 and then to row 0,
        // which works only if the selection moves along with the row. The order is then the
        // network port, COM7 and the missing path, so that deleting row 2 and then row 0 leaves
        // COM7 alone.
        table->selectRow(2);
        QTest::keyClick(table, Qt::Key_Up, Qt::ControlModifier);
        QTest::keyClick(table, Qt::Key_Up, Qt::ControlModifier);
        QCOMPARE(cell(0, PortColumn), QStringLiteral("tcp://bench-pi:4001"));
        table->selectRow(2);
        QCOMPARE(cell(2, PortColumn), QStringLiteral("/dev/ostra-nowhere"));
        QTest::keyClick(table, Qt::Key_Delete);
        table->selectRow(0);
        QTest::keyClick(table, Qt::Key_Delete);
        QCOMPARE(w->table()->rowCount(), 1);

        // The refusals above are past; one while the setup is ready lasts until the setup changes.
        chooseFile(m_file);
        QCOMPARE(status(), QStringLiteral("Ready to start."));
        addPort(QStringLiteral("COM7"));
        QCOMPARE(status(), QStringLiteral("COM7 is in the table already."));
        // Choosing another way to run and then the first one again leaves the setup as it was.
        // Each choice is a change all the same, and that is enough to replace the refusal by the
        // present state.
        QTest::mouseClick(control<QRadioButton>(QStringLiteral("One device after another")), Qt::LeftButton);
        QTest::mouseClick(control<QRadioButton>(QStringLiteral("Once on each port")), Qt::LeftButton);
        QCOMPARE(status(), QStringLiteral("Ready to start."));

        // The number is resolved when the port opens: COM7 is the device.
        click(QStringLiteral("Start"));
        // One port that was updated gives status 0. The image is compared as well, to show that
        // the name COM7 led to the simulated device and to no other.
        QCOMPARE(waitForEnd(), 0);
        QCOMPARE(cell(0, ResultColumn), QStringLiteral("Updated"));
        QCOMPARE(BytesOf(dev.image()), m_fx.data);
    }

    // Two independent accounts of the same three units are compared: the station's report and the
    // record that the simulator writes from the device's side. An error in counting frames or
    // resends on one side would show as a difference between them.
    void oneDeviceAfterAnotherAgainstTheDevicesOwnRecord()
    {
        // The simulated device program, powering on by itself for each of three units, refusing
        // every fourth frame so that every unit has resends to account for.
        const QString record = path(QStringLiteral("devsim.jsonl"));
        const QString report = path(QStringLiteral("units.jsonl"));
        QFile::remove(record);
        QFile::remove(report);
        // The first power-on is not counted as a further cycle, so --cycles 2 gives three units,
        // numbered 1 to 3 in the simulator's record. That must match the count of 3 typed into the
        // window below.
        auto devsim = StartProgram(Devsim, {"--cycles", "2", "--cycle-delay", "50", "--prompt-ms", "20", "--nak-every",
                                            "4", "--record", record});
        QVERIFY(devsim->waitForReadyRead(5000));
        // The simulator's first line of output is the path of its pseudo-terminal, which is needed
        // before the port can be added. trimmed() takes off the newline.
        const QString pty = QString::fromLocal8Bit(devsim->readLine().trimmed());
        QVERIFY(pty.startsWith(QLatin1String("/dev/")));

        chooseFile(m_file);
        typeReport(report);
        addPort(pty);
        QTest::mouseClick(control<QRadioButton>(QStringLiteral("A count of units")), Qt::LeftButton);
        QSpinBox *count = control<QSpinBox>(QStringLiteral("Units to update on each port"));
        QVERIFY(count->isEnabled());
        // The count is typed and not set, so the spin box has to take it as it would from an
        // operator.
        kit::typeInto(count, QStringLiteral("3"));
        click(QStringLiteral("Start"));
        // The status is only kept here and compared after the simulator has been ended: a failing
        // comparison returns at once and would leave the process to its own end. Waiting for it to
        // finish also comes before its record is read.
        const int code = waitForEnd();
        ::kill(pid_t(devsim->processId()), SIGTERM);
        QVERIFY(devsim->waitForFinished(5000));
        QCOMPARE(code, 0);

        QCOMPARE(cell(0, UpdatedColumn), QStringLiteral("3"));
        QCOMPARE(cell(0, FailedColumn), QStringLiteral("0"));
        QCOMPARE(cell(0, StateColumn), QStringLiteral("Done"));
        QVERIFY2(QRegularExpression(QStringLiteral("Per hour: \\d+$")).match(totals()).hasMatch(), qPrintable(totals()));
        const QList<QJsonObject> rows = JsonLines(report);
        const QList<QJsonObject> units = JsonLines(record);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(units.size(), 3);
        // The hash is that of the file's text as it stands on disk, line ends included, and not of
        // the firmware data decoded from it.
        const QByteArray sha = QCryptographicHash::hash(m_fx.text, QCryptographicHash::Sha256).toHex();
        for (int i = 0; i < 3; ++i) {
            const QJsonObject &r = rows[i], &d = units[i];
            QCOMPARE(r["unit"].toInt(), i + 1);
            QCOMPARE(d["cycle"].toInt(), i + 1);
            QCOMPARE(r["port"].toString(), pty);
            QCOMPARE(r["device"].toString(), pty);
            QCOMPARE(r["file"].toString(), QFileInfo(m_file).absoluteFilePath());
            QCOMPARE(r["sha256"].toString().toLatin1(), sha);
            QCOMPARE(r["result"].toString(), QStringLiteral("updated"));
            QCOMPARE(d["end"].toString(), QStringLiteral("done"));
            // Frames are those the device accepted, and each refusal by the device means one
            // resend by the station. With every fourth frame refused there must be some in each
            // unit; the check for more than zero keeps the comparison from passing as 0 equal to
            // 0.
            QCOMPARE(r["frames"].toInt(), d["accepted"].toInt());
            QCOMPARE(r["resends"].toInt(), d["refused"].toInt());
            QVERIFY(r["resends"].toInt() > 0);
            // The byte count takes each frame once, whatever was sent again, so it is the same for
            // all three units. It is read as a 64-bit integer.
            QCOMPARE(r["bytes"].toInteger(), qint64(FramesOf(m_fx.text).join().size()));
        }
        const QString log = w->log()->shownText();
        for (int unit = 1; unit <= 3; ++unit)
            QVERIFY2(log.contains(QStringLiteral("  %1  unit %2 ended: Updated (%3 frames").arg(pty).arg(unit).arg(m_fx.records)),
                     qPrintable(log));
    }

    // The gentle stop: a unit that is under way is finished and recorded, and no other is begun.
    // The two ports stand for the two cases, one in the middle of a transfer with another device
    // to come, the other with nothing to finish.
    void stopAfterThisUnit()
    {
        // One port mid-transfer with another device to follow; one still waiting for its first.
        std::atomic<int> completed{0};
        devsim::Device &busy = device([&completed](devsim::Options &o) {
            o.baud = 9600;  // about a second a unit
            o.cycles = 2;
            o.onDone = [&completed](const devsim::Summary &) { ++completed; };
        });
        // Opening the port does not make this device power on, so its port stays in "Awaiting
        // device" and no byte may ever be sent to it.
        devsim::Device &idle = device([](devsim::Options &o) { o.resetOnOpen = false; });
        const QString report = path(QStringLiteral("stop-after.jsonl"));
        QFile::remove(report);
        chooseFile(m_file);
        typeReport(report);
        addPort(portOf(busy));
        addPort(portOf(idle));
        QTest::mouseClick(control<QRadioButton>(QStringLiteral("One device after another")), Qt::LeftButton);
        click(QStringLiteral("Start"));
        // The stop must fall inside the first unit: frames are being sent and none has been
        // completed. At 9600 baud that leaves about a second for the checks and the click below.
        QVERIFY(WaitFor([&] { return !cell(0, ProgressColumn).isEmpty() && cell(0, UpdatedColumn) == QLatin1String("0"); }));
        QCOMPARE(cell(0, StateColumn), QStringLiteral("Transferring"));
        QCOMPARE(cell(1, StateColumn), QStringLiteral("Awaiting device"));
        click(QStringLiteral("Stop after this unit"));
        QVERIFY(!button(QStringLiteral("Stop after this unit"))->isEnabled());
        // The gentle stop can be asked for once, but the hard one stays available, so an operator
        // need not wait for a unit that takes too long.
        QVERIFY(button(QStringLiteral("Stop now"))->isEnabled());
        waitForEnd();

        // The unit under way was finished and recorded; nothing else was begun.
        QCOMPARE(cell(0, ResultColumn), QStringLiteral("Updated"));
        QCOMPARE(cell(0, UpdatedColumn), QStringLiteral("1"));
        QCOMPARE(cell(0, StateColumn), QStringLiteral("Stopped"));
        // An empty result, not "Interrupted": this port never began a unit, so there is nothing to
        // report for it and no second line in the report.
        QCOMPARE(cell(1, ResultColumn), QString());
        QCOMPARE(cell(1, StateColumn), QStringLiteral("Stopped"));
        // As the device saw it (its image goes with its next power-on, which may have come already).
        QCOMPARE(completed.load(), 1);
        const QList<QJsonObject> rows = JsonLines(report);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]["result"].toString(), QStringLiteral("updated"));
        // Waits until the simulated device has powered on for its second cycle, then gives the
        // station 150 ms in which it could wrongly answer. Looking earlier would prove nothing,
        // since there would be no device to answer.
        QVERIFY(WaitUntil([&] { return busy.summary().cycle == 2; }, 3000));
        QTest::qWait(150);
        QCOMPARE(busy.summary().prompts, 0L);  // the next device was not answered
        QVERIFY(idle.hostBytes().empty());
        QVERIFY(w->log()->shownText().contains(QStringLiteral("station  stopping after the units under way")));
    }

    // The hard stop breaks off the unit in the middle of its frames. The interrupted unit still
    // gets its row, its place in the totals and its line in the report, with fewer frames than the
    // file has records.
    void stopNow()
    {
        devsim::Device &busy = device([](devsim::Options &o) { o.baud = 9600; });
        const QString report = path(QStringLiteral("stop-now.jsonl"));
        startTransferTo(busy, report);
        click(QStringLiteral("Stop now"));
        QVERIFY2(status().startsWith(QStringLiteral("Stopping now")), qPrintable(status()));
        waitForEnd();
        // The status tells the present: stopped, not stopping; an interrupted unit is no failed one.
        QVERIFY2(status().startsWith(QStringLiteral("Stopped now: 0 updated, 0 failed, 1 interrupted.")), qPrintable(status()));
        QVERIFY2(totals().startsWith(QStringLiteral("Updated: 0    Failed: 0    Interrupted: 1    ")), qPrintable(totals()));
        QCOMPARE(cell(0, ResultColumn), QStringLiteral("Interrupted"));
        QVERIFY2(cell(0, MessageColumn).startsWith(QStringLiteral("Interrupted at frame ")), qPrintable(cell(0, MessageColumn)));
        QCOMPARE(cell(0, StateColumn), QStringLiteral("Stopped"));
        const QList<QJsonObject> rows = JsonLines(report);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]["result"].toString(), QStringLiteral("interrupted"));
        QVERIFY(rows[0]["frames"].toInt() < m_fx.records);
        // The number of bytes the device has received is taken after the end and again 200 ms
        // later. If the two are equal, the port has really stopped sending and not merely been
        // reported as stopped.
        const std::size_t sent = busy.hostBytes().size();
        QTest::qWait(200);
        QCOMPARE(busy.hostBytes().size(), sent);
    }

    // Closing the window during a run asks first and does nothing until it is answered. The
    // slowest device of these tests, at 4800 baud, keeps the unit running through the first
    // question, the checks after it and the second question.
    void closingWhileUnitsRunAsksFirst()
    {
        devsim::Device &busy = device([](devsim::Options &o) { o.baud = 4800; });
        const QString report = path(QStringLiteral("closed.jsonl"));
        startTransferTo(busy, report);

        // "No": the window stays and the unit goes on.
        ModalOperator op;
        // The answer below holds this variable by reference, so setting it to Yes later changes
        // the reply to the second question without installing another handler.
        QMessageBox::StandardButton pressed = QMessageBox::No;
        op.answer = [&pressed](QMessageBox *box) {
            if (QAbstractButton *b = box->button(pressed))
                b->click();
            return false;
        };
        // close() returns false when the window refuses to close. The wait that follows lets the
        // question be answered and taken down before the window is looked at again.
        QVERIFY(!w->close());
        QVERIFY(WaitFor([&] { return op.notices.size() == 1 && !QApplication::activeModalWidget(); }));
        QVERIFY(w->isVisible());
        QVERIFY(w->running());
        QVERIFY2(op.notices[0].text.contains(QStringLiteral("Units are running on 1 port. Stop them now and close?")),
                 qPrintable(op.notices[0].text));

        // "Yes": every port stops, its unit is recorded as interrupted, and the window goes.
        pressed = QMessageBox::Yes;
        // The result is not checked here, because the window does not have to vanish within the
        // call: its ports stop and record their units first. The wait for it to become invisible
        // covers that time.
        w->close();
        QVERIFY(WaitFor([&] { return !w->isVisible(); }));
        QVERIFY(!w->running());
        QCOMPARE(op.notices.size(), 2);
        const QList<QJsonObject> rows = JsonLines(report);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]["result"].toString(), QStringLiteral("interrupted"));
        // The window is closed but still owned by the test, so its table can be read after it has
        // gone from the screen.
        QCOMPARE(cell(0, ResultColumn), QStringLiteral("Interrupted"));
    }

    // The setup given on the command line is to do the same as one typed in by the operator. The
    // test reads the arguments in this process, hands the setup to the window, checks that each
    // control shows it and then lets the station start without a click.
    void preloadedStart()
    {
        devsim::Device &a = device();
        devsim::Device &b = device();
        const QString report = path(QStringLiteral("preloaded.jsonl"));
        QFile::remove(report);
        const CommandLine line = ReadCommandLine({"ostra-station", "--port", portOf(a), "--port", portOf(b), "--file",
                                                  m_file, "--count", "1", "--report", report, "--reset-command",
                                                  "echo \"reset $OSTRA_PORT\"", "--repack=16", "--start"});
        QVERIFY2(line.error.isEmpty(), qPrintable(line.error));
        // Connected before preload(), since --start can run the whole station without further
        // action from the test once the file has been checked.
        QSignalSpy ended(w.get(), &StationWindow::stationEnded);
        w->preload(line.setup);
        // The setup as the operator sees it.
        QCOMPARE(control<QLineEdit>(QStringLiteral("Firmware file"))->text(), m_file);
        QVERIFY(control<QRadioButton>(QStringLiteral("A count of units"))->isChecked());
        QCOMPARE(control<QSpinBox>(QStringLiteral("Units to update on each port"))->value(), 1);
        QCOMPARE(control<QLineEdit>(QStringLiteral("Report file"))->text(), report);
        QCOMPARE(control<QLineEdit>(QStringLiteral("Reset command"))->text(), QStringLiteral("echo \"reset $OSTRA_PORT\""));
        QVERIFY(control<QCheckBox>(QStringLiteral("Repack data records"))->isChecked());
        QCOMPARE(control<QSpinBox>(QStringLiteral("Data bytes a repacked record holds at most"))->value(), 16);
        QCOMPARE(w->table()->rowCount(), 2);
        // Started by itself once the file was found clean.
        QVERIFY(WaitFor([&] { return !ended.isEmpty(); }, 30000));
        QCOMPARE(ended.first().first().toInt(), 0);
        // Repacking to 16 bytes changes how the data is divided into records but not the data, so
        // the images still equal the fixture's.
        QCOMPARE(BytesOf(a.image()), m_fx.data);
        QCOMPARE(BytesOf(b.image()), m_fx.data);
        const QList<QJsonObject> rows = JsonLines(report);
        QCOMPARE(rows.size(), 2);
        const QString log = w->log()->shownText();
        // The reset command runs for each port with OSTRA_PORT set to that port, and what it
        // prints goes to the log under the port's name. The echo therefore makes the port appear
        // twice in its line, once as the stamp and once in the text.
        for (const devsim::Device *d : {&a, &b})
            QVERIFY2(log.contains(QStringLiteral("  %1  reset %1").arg(portOf(*d))), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("repacked to 16 data bytes")), qPrintable(log));
    }

    void preloadedStartOfTheProgram()
    {
        // The program itself, as a desktop shortcut starts it: it flashes, records and prints nothing.
        devsim::Device &dev = device();
        const QString report = path(QStringLiteral("program.jsonl"));
        QFile::remove(report);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // This process may itself run with a platform setting that refers to a screen file in a
        // temporary directory. The program gets the plain offscreen platform and does not depend
        // on that file.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        auto p = StartProgram(StationProgram, {"--port", portOf(dev), "--file", m_file, "--report", report, "--start"}, env);
        // The report is the only sign from outside that the unit has ended, so the file is read
        // again until it has its one record, for at most 20 seconds.
        QVERIFY(WaitUntil([&] { return JsonLines(report).size() == 1; }, 20000));
        QCOMPARE(JsonLines(report).first()["result"].toString(), QStringLiteral("updated"));
        QCOMPARE(BytesOf(dev.image()), m_fx.data);
        QVERIFY(p->state() == QProcess::Running);  // the window stays for the operator
        p->terminate();
        const ProgramEnd end = FinishProgram(*p, 5000);
        // Standard output is compared and not stderr, which may carry messages of the platform.
        QVERIFY2(end.out.isEmpty(), end.out.constData());
    }

    // The totals and the unit numbers belong to the session and to the report, not to a single
    // press of Start. The second run uses the same window, port and report, so the counts must
    // reach 2 and the report must hold units 1 and 2.
    void totalsOutlastAStation()
    {
        // Started twice with the same report: the session's totals and the report's numbers go on.
        devsim::Device &dev = device();
        const QString report = path(QStringLiteral("twice.jsonl"));
        QFile::remove(report);
        chooseFile(m_file);
        typeReport(report);
        addPort(portOf(dev));
        for (int i = 0; i < 2; ++i) {
            click(QStringLiteral("Start"));
            QCOMPARE(waitForEnd(), 0);
        }
        QVERIFY2(totals().startsWith(QStringLiteral("Updated: 2    Failed: 0    ")), qPrintable(totals()));
        QCOMPARE(cell(0, UpdatedColumn), QStringLiteral("2"));
        QList<int> units;
        for (const QJsonObject &o : JsonLines(report))
            units << o["unit"].toInt();
        QCOMPARE(units, (QList<int>{1, 2}));
        QVERIFY(w->log()->shownText().contains(QStringLiteral("  %1  unit 2 ended: Updated").arg(portOf(dev))));
        // Resetting clears the figures in each row too, not only the line of totals.
        click(QStringLiteral("Reset the totals"));
        QVERIFY2(totals().startsWith(QStringLiteral("Updated: 0    Failed: 0    Interrupted: 0")), qPrintable(totals()));
        QCOMPARE(cell(0, UpdatedColumn), QStringLiteral("0"));
    }

    // The updates themselves succeed, but the report is gone when the units are to be recorded.
    // The rows must not read as plain updates then, the station ends with status 2, and the status
    // line names the units that have no record.
    void aDeletedReportIsToldInWords()
    {
        // Two ports once each; the report goes while both units are under way.
        devsim::Device &a = device([](devsim::Options &o) { o.baud = 9600; });
        devsim::Device &b = device([](devsim::Options &o) { o.baud = 9600; });
        const QString report = path(QStringLiteral("deleted.jsonl"));
        QFile::remove(report);
        chooseFile(m_file);
        typeReport(report);
        addPort(portOf(a));
        addPort(portOf(b));
        click(QStringLiteral("Start"));
        // Both transfers must have begun before the file is removed; a port that had not yet
        // started could stop for another reason and show another text. 9600 baud keeps the units
        // running long enough for that.
        QVERIFY(WaitFor([&] { return !cell(0, ProgressColumn).isEmpty() && !cell(1, ProgressColumn).isEmpty(); }));
        QVERIFY(QFile::remove(report));
        QCOMPARE(waitForEnd(), 2);

        QStringList units;
        for (int row = 0; row < 2; ++row) {
            QCOMPARE(cell(row, StateColumn), QStringLiteral("Stopped"));
            QCOMPARE(cell(row, ResultColumn), QStringLiteral("Updated, not recorded"));
            // Which port gets number 1 depends on timing, so the number is read from the row and
            // not assumed. lastUnit can be followed here because the result checked just above
            // shows that a unit has ended.
            const long unit = w->table()->state(row).lastUnit->unit;
            QVERIFY2(cell(row, MessageColumn).startsWith(QStringLiteral("Unit %1 not recorded: the report %2 cannot be written: "
                                                                        "it was deleted").arg(unit).arg(report)),
                     qPrintable(cell(row, MessageColumn)));
            // Gathered in the order of the rows, which is also the order in which the status line
            // must list them.
            units << QStringLiteral("unit %1 on %2").arg(unit).arg(cell(row, PortColumn));
        }
        // One line of words, no record's JSON: that is in the log.
        QCOMPARE(status(), QStringLiteral("Stopped: the report %1 cannot be written: it was deleted. Not recorded: %2. "
                                          "Ready to start again.").arg(report, units.join(QLatin1String(", "))));
        QVERIFY(w->log()->shownText().contains(QStringLiteral("The record that was not written:")));
    }

    // The file is checked once and then used for many units, so a file that changes in between
    // must stop the station and not be flashed unchecked. The window then offers to check and
    // start in one step, and the second unit has to carry the new data.
    void aChangedFileIsOfferedForAnotherStart()
    {
        // One device after another; the file is rebuilt while the next device is awaited.
        devsim::Device &dev = device([](devsim::Options &o) {
            // With 60 seconds between cycles the second device does not appear during the test by
            // itself. The port stays waiting, which gives the test a quiet moment to rewrite the
            // file.
            o.cycles = 5;
            o.cycleDelay = 60s;  // the next device comes with the port's opening
        });
        // A copy under its own name, because it is overwritten below and the other tests still
        // need the shared one.
        const QString file = WriteFixture(path(QStringLiteral("rebuilt.hex")), m_fx.text);
        chooseFile(file);
        addPort(portOf(dev));
        QTest::mouseClick(control<QRadioButton>(QStringLiteral("One device after another")), Qt::LeftButton);
        click(QStringLiteral("Start"));
        QVERIFY(WaitFor([&] { return cell(0, UpdatedColumn) == QLatin1String("1"); }));
        const HexFixture other = MakeHex(0x08000000, 24 * 16, 16, "\r\n", 99);
        WriteFixture(file, other.text);
        QCOMPARE(waitForEnd(), 2);
        QCOMPARE(status(), QStringLiteral("Stopped: the firmware file changed on disk after it was checked. To start again, "
                                          "check the firmware file again: it changed on disk."));
        QVERIFY(!button(QStringLiteral("Start"))->isEnabled());

        // Offered: the new file checked, and the station started with it.
        QPushButton *again = button(QStringLiteral("Check the new file and start"));
        QVERIFY(again->isVisible());
        QTest::mouseClick(again, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return w->running(); }));
        QVERIFY(!again->isVisible());
        // The count goes on from the first run: 1 from before the file changed and 1 with the new
        // file make 2.
        QVERIFY(WaitFor([&] { return cell(0, UpdatedColumn) == QLatin1String("2"); }));
        QCOMPARE(BytesOf(dev.image()), other.data);
        // In this mode the port goes on to wait for a next device, so the station would not end
        // unless it is stopped.
        click(QStringLiteral("Stop now"));
        waitForEnd();
    }

    // Checks the log pane by itself, without a station. It keeps to the newest line while the
    // operator is there, and it holds still and says so once he has scrolled away, until he asks
    // for the newest line again.
    void theLogFollowsTheNewestLine()
    {
        LogPane log;
        log.resize(520, 240);
        log.show();
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        QPlainTextEdit *view = log.view();
        QScrollBar *bar = view->verticalScrollBar();
        // Finds the line at the lower left corner of the view, four pixels in from each edge, and
        // compares it with the last line of the log. Blocks count from 0, so with 61 of them the
        // last is number 60. The scroll bar alone would not do: it can stand at its end while the
        // last line is hidden.
        auto newestInView = [&] {
            const QTextBlock seen = view->cursorForPosition(QPoint(4, view->viewport()->height() - 4)).block();
            return seen.blockNumber() == view->document()->blockCount() - 1;
        };
        for (int i = 0; i < 30; ++i)
            log.add(QStringLiteral("COM1"), flash::Severity::Info, QStringLiteral("line %1").arg(i));
        // A line wider than the view brings a horizontal scroll bar, which takes the view's height.
        log.add(QStringLiteral("COM1"), flash::Severity::Info, QStringLiteral("wide ").repeated(60));
        for (int i = 0; i < 30; ++i) {
            log.add(QStringLiteral("COM1"), flash::Severity::Info, QStringLiteral("line %1").arg(i));
            // Lets the layout and the scroll bars settle after each line, as they do when messages
            // arrive one by one in a running program.
            QCoreApplication::processEvents();
        }
        QVERIFY(view->horizontalScrollBar()->isVisible());
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(newestInView());
        // Looks for a visible label that begins with "Scrolled back". A label that exists but is
        // hidden does not count, so the same test serves for the notice shown and the notice gone.
        auto saying = [&] {
            for (QLabel *l : log.findChildren<QLabel *>())
                if (l->isVisible() && l->text().startsWith(QLatin1String("Scrolled back")))
                    return true;
            return false;
        };
        QVERIFY(!saying());

        // Scrolled back by the operator: the lines stay where they were, and the pane says so.
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        const int at = bar->value();
        QVERIFY(at < bar->maximum());
        for (int i = 0; i < 10; ++i)
            log.add(QStringLiteral("COM1"), flash::Severity::Info, QStringLiteral("later %1").arg(i));
        QCoreApplication::processEvents();
        // The position must be the same after ten more lines, even though the end of the log has
        // moved on.
        QCOMPARE(bar->value(), at);
        QVERIFY(saying());
        QPushButton *back = nullptr;
        for (QPushButton *b : log.findChildren<QPushButton *>())
            if (b->accessibleName() == QLatin1String("Go to the newest line"))
                back = b;
        QVERIFY(back && back->isVisible());
        QTest::mouseClick(back, Qt::LeftButton);
        // Added after the return to the end, to show that the button brings back the following and
        // does not just jump there once.
        log.add(QStringLiteral("COM1"), flash::Severity::Info, QStringLiteral("newest"));
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(newestInView());
        QVERIFY(!saying());

        // From the keyboard, to the first line: that is where the view stays.
        view->setFocus();
        // Ctrl+Home takes the view to the first line by the keyboard. Being at position 0 counts
        // as scrolled back like any other place away from the end, so the next message must not
        // pull the view down.
        QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
        log.add(QStringLiteral("COM1"), flash::Severity::Info, QStringLiteral("after the first"));
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), 0);
        QVERIFY(saying());
    }

    // A check of space: with sixteen ports, long IDs and two faults, the window has to fit the
    // screen with nothing cut off, first as a table and then as tiles. The sizes are measured with
    // the fonts in use, so a longer column title or message can make it fail without any change to
    // the layout.
    void sixteenPortsFitABenchScreen()
    {
        // The program's way: the setup given before the window shows, on a screen of 1280x800.
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry().size(), QSize(1280, 800));
        // With IDs from a counter: the rows' IDs and the ID rows of the setup take their room too.
        QFile::remove(path(QStringLiteral("sixteen.txt")));
        // Ten digits make a wide ID on purpose. Sixteen units take the numbers from 4000000001 to
        // 4000000016.
        QStringList args{"ostra-station", "--file", m_file, "--id-counter", path(QStringLiteral("sixteen.txt")),
                         "--id-start", "4000000001"};
        for (int i = 0; i < 16; ++i) {
            devsim::Device &d = device([i](devsim::Options &o) {
                if (i == 5)
                    o.nakEvery = 1;
                if (i == 9)
                    o.unplugAfter = 5;
            });
            args << QStringLiteral("--port") << portOf(d);
        }
        const CommandLine line = ReadCommandLine(args);
        QVERIFY2(line.error.isEmpty(), qPrintable(line.error));
        // Replaces the window that init() has shown already: this one must get its setup before it
        // is first shown, because its size is then settled with the rows in place.
        w = std::make_unique<StationWindow>();
        w->preload(line.setup);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QVERIFY(WaitFor([&] { return button(QStringLiteral("Start"))->isEnabled(); }));
        click(QStringLiteral("Start"));
        // Two of the ports are made to fail, so the status cannot be 0; which of the two decides
        // it is not the matter here.
        QVERIFY(waitForEnd() > 0);
        auto *view = w->findChild<QTableView *>();
        view->selectRow(3);  // a selected row once set the headers in bold, wider than their sections
        QTest::qWait(50);

        QVERIFY2(w->frameGeometry().height() <= 800 && w->frameGeometry().width() <= 1280,
                 qPrintable(QStringLiteral("%1x%2").arg(w->frameGeometry().width()).arg(w->frameGeometry().height())));
        const QRect shown = view->viewport()->rect();
        QHeaderView *header = view->horizontalHeader();
        const QFontMetrics metrics = view->fontMetrics();
        QFont bold = header->font();
        bold.setBold(true);
        for (int c = 0; c < ColumnCount; ++c) {
            const QString title = w->table()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
            // The title is measured in bold when the header highlights the selected sections,
            // since it is then drawn that way and takes more room. Four pixels are added for the
            // margin.
            const int titleWidth = (header->highlightSections() ? QFontMetrics(bold) : header->fontMetrics()).horizontalAdvance(title);
            QVERIFY2(titleWidth + 4 <= header->sectionSize(c), qPrintable(title));
        }
        for (int row = 0; row < 16; ++row) {
            // Each row must lie wholly inside the view, which means that all sixteen are seen
            // without scrolling.
            QVERIFY2(shown.contains(view->visualRect(w->table()->index(row, PortColumn))), qPrintable(QString::number(row)));
            // Every cell whole but the message's, whose whole text is its tool tip.
            for (int c = 0; c < ColumnCount; ++c) {
                if (c == MessageColumn)
                    continue;
                // The text's width plus six pixels for the margins. A result needs 16 more for its
                // icon, and progress four line heights more for its bar; empty cells have neither
                // and need no such room.
                int need = metrics.horizontalAdvance(cell(row, c)) + 6;
                if (c == ResultColumn && !cell(row, c).isEmpty())
                    need += 16;
                if (c == ProgressColumn && !cell(row, c).isEmpty())
                    need += 4 * metrics.height();
                QVERIFY2(need <= view->columnWidth(c),
                         qPrintable(QStringLiteral("row %1: \"%2\" in %3 px").arg(row).arg(cell(row, c)).arg(view->columnWidth(c))));
            }
        }
        QCOMPARE(cell(5, ResultColumn), QStringLiteral("Refused"));
        QCOMPARE(cell(9, ResultColumn), QStringLiteral("Port error"));
        QVERIFY(!view->isColumnHidden(IdColumn));
        // Ports take their numbers in no fixed order, so row 0 can have any of the sixteen. The
        // first eight digits are the same in all of them.
        QVERIFY2(cell(0, IdColumn).startsWith(QStringLiteral("40000000")), qPrintable(cell(0, IdColumn)));

        // The tiles in the same room: every one whole, its word and mark inside it.
        w->showGlance(true);
        QTest::qWait(50);
        GlanceView *glance = w->glance();
        QCOMPARE(glance->tileCount(), 16);
        for (int row = 0; row < 16; ++row) {
            QWidget *tile = glance->tile(row);
            // The tile's corner is translated into the coordinates of the whole view before the
            // comparison, because a tile's own position is relative to its parent.
            QVERIFY2(glance->rect().contains(QRect(tile->mapTo(glance, QPoint(0, 0)), tile->size())), qPrintable(QString::number(row)));
            for (QLabel *l : tile->findChildren<QLabel *>())
                if (l->accessibleName() == QLatin1String("Result"))
                    QVERIFY2(l->fontMetrics().horizontalAdvance(l->text()) <= l->width(), qPrintable(l->text()));
        }
        QCOMPARE(glance->wordOf(5), QStringLiteral("FAIL"));
        QVERIFY(w->frameGeometry().height() <= 800 && w->frameGeometry().width() <= 1280);
    }

    // A barcode scanner types a board's code and Enter into the row that has the focus: a code that
    // is not the line's, or that another port's board has, is refused at once with a sound and a
    // word in the row; one typed while the port's unit runs is kept for its next unit.
    void scannedIdsTypedIntoRows()
    {
        // Each device comes twice, for the two units a port is to update. flashUs slows the units
        // down, so that the scans for the second ones can be typed while the first ones are still
        // running.
        devsim::Device &a = device([](devsim::Options &o) { o.cycles = 2; o.flashUs = 20000; });
        devsim::Device &b = device([](devsim::Options &o) { o.cycles = 2; o.flashUs = 20000; });
        const QString report = path(QStringLiteral("scanned.jsonl"));
        QFile::remove(report);
        chooseFile(m_file);
        typeReport(report);
        addPort(portOf(a));
        addPort(portOf(b));
        auto *from = control<QComboBox>(QStringLiteral("Unit IDs from"));
        from->setCurrentIndex(from->findText(QStringLiteral("the scanner")));
        kit::typeInto(control<QLineEdit>(QStringLiteral("ID pattern")), QStringLiteral("SN[0-9]{4}"));
        QTest::mouseClick(control<QRadioButton>(QStringLiteral("A count of units")), Qt::LeftButton);
        control<QSpinBox>(QStringLiteral("Units to update on each port"))->setValue(2);
        // Counts each sound from here on. The tests of the size below are running totals: 1 after
        // the first refusal, 2 after the second, 3 at the end, and unchanged after each code that
        // is accepted.
        QSignalSpy sounds(w.get(), &StationWindow::sounded);
        click(QStringLiteral("Start"));
        // Both ports must be waiting for an ID before the first key. A code typed earlier would
        // meet another state and be answered in other words.
        QVERIFY(WaitFor([&] { return w->table()->state(0).phase == flash::RunPhase::AwaitingId
                                     && w->table()->state(1).phase == flash::RunPhase::AwaitingId; }));
        auto *view = w->findChild<QTableView *>();
        // The table has the focus at row 0 without a click, so a scanner can be used straight
        // after Start.
        QCOMPARE(QApplication::focusWidget(), view);
        QCOMPARE(view->currentIndex().row(), 0);
        QCOMPARE(cell(0, IdColumn), QStringLiteral("scan"));
        const auto scan = [&](const QString &code) {
            QTest::keyClicks(view, code);
            QTest::keyClick(view, Qt::Key_Return);
        };

        // Not the line's: refused, heard, and said in the row.
        QTest::keyClicks(view, QStringLiteral("XX1"));
        // The characters typed so far stand in the cell with an ellipsis until Return ends the
        // code.
        QCOMPARE(cell(0, IdColumn), QStringLiteral("XX1\u2026"));
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(sounds.size(), 1);
        QCOMPARE(sounds.last().first().value<StationWindow::Sound>(), StationWindow::Sound::Refused);
        QVERIFY2(cell(0, MessageColumn).startsWith(QStringLiteral("Scan refused: \"XX1\" is not an ID of this line")),
                 qPrintable(cell(0, MessageColumn)));
        QVERIFY(!qvariant_cast<QIcon>(w->table()->data(w->table()->index(0, IdColumn), Qt::DecorationRole)).isNull());
        // After a refusal the row keeps the next scan, so the operator can simply scan again.
        QCOMPARE(view->currentIndex().row(), 0);

        // Taken: the row after it has the next scan.
        scan(QStringLiteral("SN0001"));
        QCOMPARE(sounds.size(), 1);
        // Port 0 has its ID and port 1 still waits for one, so the next scan goes there by itself.
        QCOMPARE(view->currentIndex().row(), 1);
        // The same board's code on another port: refused.
        scan(QStringLiteral("SN0001"));
        QCOMPARE(sounds.size(), 2);
        QVERIFY2(cell(1, MessageColumn).contains(QStringLiteral("SN0001")) && cell(1, MessageColumn).contains(portOf(a)),
                 qPrintable(cell(1, MessageColumn)));
        scan(QStringLiteral("SN0002"));
        QCOMPARE(sounds.size(), 2);

        // Typed while the first port's unit runs: kept for its next unit, which takes it.
        QVERIFY(WaitFor([&] { return w->table()->state(0).phase == flash::RunPhase::Transferring; }));
        // The row is chosen by hand, since port 0 no longer waits and would not be given the scan
        // by itself. The code is kept, and the ID shown stays that of the unit still running.
        view->setCurrentIndex(w->table()->index(0, PortColumn));
        scan(QStringLiteral("SN0003"));
        QCOMPARE(sounds.size(), 2);
        QCOMPARE(cell(0, MessageColumn), QStringLiteral("ID SN0003 scanned: kept for the next unit."));
        QCOMPARE(cell(0, IdColumn), QStringLiteral("SN0001"));
        view->setCurrentIndex(w->table()->index(1, PortColumn));
        scan(QStringLiteral("SN0004"));
        QCOMPARE(waitForEnd(), 0);

        QStringList ids[2];
        for (const QJsonObject &r : JsonLines(report)) {
            QCOMPARE(r["result"].toString(), QStringLiteral("updated"));
            // Sorted into one list a port, because the records of the two ports can come mixed.
            // Within a port they keep the order of its units, so the lists show which code went to
            // the first unit and which to the second.
            ids[r["port"].toString() == portOf(a) ? 0 : 1] << r["unit_id"].toString();
        }
        QCOMPARE(ids[0], (QStringList{"SN0001", "SN0003"}));
        QCOMPARE(ids[1], (QStringList{"SN0002", "SN0004"}));

        // From a step away: each port passed, its last board's ID beside it, for a screen reader too.
        w->showGlance(true);
        QCOMPARE(w->glance()->wordOf(0), QStringLiteral("PASS"));
        // The tile is asked as a screen reader would ask it: its name is the port, and its
        // description has the word, the ID and the result.
        QAccessibleInterface *tile = QAccessible::queryAccessibleInterface(w->glance()->tile(0));
        QVERIFY(tile);
        const QString said = tile->text(QAccessible::Description);
        QVERIFY2(said.startsWith(QStringLiteral("PASS, ID SN0003. Updated.")), qPrintable(said));
        QCOMPARE(tile->text(QAccessible::Name), portOf(a));
        QVERIFY(totals().contains(QStringLiteral("Yield: 100.0 % (4 of 4)")));

        // A scan with no station running is refused in words.
        w->showGlance(false);
        view->setFocus();
        scan(QStringLiteral("SN0005"));
        // The focus is still on row 1, where the last code was typed, so that is the row in which
        // the refusal is told.
        QCOMPARE(sounds.size(), 3);
        QVERIFY2(cell(1, MessageColumn).contains(QStringLiteral("press Start")), qPrintable(cell(1, MessageColumn)));
    }

    // A pass and a fail each make their sound when asked to, and none when not.
    void soundsOnPassAndFail()
    {
        devsim::Device &good = device();
        devsim::Device &bad = device([](devsim::Options &o) { o.nakEvery = 1; });
        chooseFile(m_file);
        addPort(portOf(good));
        addPort(portOf(bad));
        // Only the sound for a failure is switched on. One port passes and one fails, so exactly
        // one sound shows both halves: the failure is heard and the pass is not.
        QTest::mouseClick(control<QCheckBox>(QStringLiteral("Sound on fail")), Qt::LeftButton);
        QSignalSpy sounds(w.get(), &StationWindow::sounded);
        click(QStringLiteral("Start"));
        QVERIFY(waitForEnd() > 0);
        QCOMPARE(sounds.size(), 1);
        QCOMPARE(sounds.first().first().value<StationWindow::Sound>(), StationWindow::Sound::Fail);
    }

    // A locked profile: its name shown, the setup not the operator's but for ports, scans, Start and
    // the stops; the password (asked for, never shown) opens it; the records name the profile.
    void aLockedProfileWindow()
    {
        devsim::Device &d = device();
        flash::Profile p;
        p.name = QStringLiteral("Sensor rev C");
        p.file = m_file;
        // The profile ties the file to its hash, which is that of the file's text and must match
        // the fixture for the file to be accepted.
        p.sha256 = QString::fromLatin1(QCryptographicHash::hash(m_fx.text, QCryptographicHash::Sha256).toHex());
        p.report = path(QStringLiteral("locked.jsonl"));
        QFile::remove(p.report);
        p.lock = flash::LockWith(QStringLiteral("open-sesame"));
        const QString profile = path(QStringLiteral("sensor-locked.json"));
        QCOMPARE(flash::WriteProfile(profile, p), QString());
        const CommandLine line = ReadCommandLine({"ostra-station", "--profile", profile, "--operator", "Kim"});
        QVERIFY2(line.error.isEmpty(), qPrintable(line.error));
        QSignalSpy checked(w.get(), &StationWindow::fileChecked);
        // The file named in the profile is checked as one typed in would be. Start depends on that
        // check, so it is waited for before the controls are looked at.
        w->preload(line.setup);
        QVERIFY(WaitFor([&] { return !checked.isEmpty(); }));

        auto *setup = w->findChild<QGroupBox *>();
        QCOMPARE(setup->title(), QStringLiteral("Setup: profile Sensor rev C, locked"));
        QVERIFY(control<QLabel>(QStringLiteral("Profile"))->text().startsWith(QStringLiteral("Profile Sensor rev C")));
        for (const QString &name : {QStringLiteral("Firmware file"), QStringLiteral("Report file"), QStringLiteral("Reset command"),
                                    QStringLiteral("Patch rules"), QStringLiteral("Operator")})
            QVERIFY2(!control<QLineEdit>(name)->isEnabled(), qPrintable(name));
        QVERIFY(!control<QComboBox>(QStringLiteral("Unit IDs from"))->isEnabled());
        QVERIFY(!button(QStringLiteral("Save the setup as a profile"))->isEnabled());
        // Ports are the part of the setup that a locked profile leaves open; with one added, and
        // the file checked, Start becomes available without the password.
        addPort(portOf(d));
        QCOMPARE(w->table()->rowCount(), 1);
        QVERIFY(button(QStringLiteral("Start"))->isEnabled());

        // The password asked for in a field that shows none of it; a wrong one leaves it locked.
        ModalOperator op;
        // Both variables are held by reference in the answer below: typed is what it enters at the
        // next question, and echo brings back how the field was set to show its text.
        QString typed = QStringLiteral("guess-7");
        QLineEdit::EchoMode echo = QLineEdit::Normal;
        // The handler gets top-level windows of different kinds, so it acts only on an input
        // dialog and leaves the others alone.
        op.other = [&](QWidget *top) {
            if (auto *dialog = qobject_cast<QInputDialog *>(top)) {
                echo = dialog->textEchoMode();
                dialog->setTextValue(typed);
                dialog->accept();
            }
        };
        click(QStringLiteral("Unlock the setup"));
        QVERIFY(WaitFor([&] { return !QApplication::activeModalWidget(); }));
        QCOMPARE(echo, QLineEdit::Password);
        // The wrong password is entered and accepted in the dialog like the right one. What must
        // differ is the outcome: the session stays locked and the status says why.
        QVERIFY(w->session().locked());
        QVERIFY2(status().startsWith(QStringLiteral("That is not the password")), qPrintable(status()));
        typed = QStringLiteral("open-sesame");
        click(QStringLiteral("Unlock the setup"));
        QVERIFY(WaitFor([&] { return !w->session().locked(); }));
        QVERIFY(control<QLineEdit>(QStringLiteral("Firmware file"))->isEnabled());
        // Locking again asks for nothing and takes effect at once, with the lock that the profile
        // already has.
        click(QStringLiteral("Lock the setup"));
        QVERIFY(w->session().locked());
        QVERIFY(!control<QLineEdit>(QStringLiteral("Firmware file"))->isEnabled());

        click(QStringLiteral("Start"));
        QCOMPARE(waitForEnd(), 0);
        const QList<QJsonObject> records = JsonLines(p.report);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0]["profile"].toString(), QStringLiteral("Sensor rev C"));
        QCOMPARE(records[0]["operator"].toString(), QStringLiteral("Kim"));
        // Searches each line for the wrong guess and for a part of the right password, so that
        // even a shortened one in the log would be found.
        for (const QString &l : w->log()->shownText().split(QLatin1Char('\n')))
            QVERIFY2(!l.contains(QStringLiteral("sesame")) && !l.contains(QStringLiteral("guess-7")), qPrintable(l));
    }

    // The setup saved as a locked profile from its dialog: the password given twice, and the window
    // locked with it at once.
    void theSetupSavedAsALockedProfile()
    {
        chooseFile(m_file);
        const QString file = path(QStringLiteral("saved.json"));
        QFile::remove(file);
        ModalOperator op;
        int shown = 0;
        op.other = [&](QWidget *top) {
            // The title is tested first, so the counter goes up only for the right dialog. It is 0
            // the first time and the dialog is filled in; if the same dialog is seen again the
            // handler returns and does not press Save twice.
            if (top->windowTitle() != QLatin1String("Save the setup as a profile") || shown++)
                return;
            auto field = [top](const QString &name) {
                for (QLineEdit *e : top->findChildren<QLineEdit *>())
                    if (e->accessibleName() == name)
                        return e;
                // The cast gives both ways out of the lambda the same type, which its deduced
                // return type requires.
                return static_cast<QLineEdit *>(nullptr);
            };
            field(QStringLiteral("Profile name"))->setText(QStringLiteral("Saved board"));
            field(QStringLiteral("Profile file"))->setText(file);
            field(QStringLiteral("Password"))->setText(QStringLiteral("pw-one"));
            field(QStringLiteral("Password again"))->setText(QStringLiteral("pw-two"));
            auto *save = top->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save);
            // A failed check in here ends the handler only and leaves the dialog open; the wait
            // after the click then runs out and the test fails there as well.
            QVERIFY(!save->isEnabled());  // the two differ
            field(QStringLiteral("Password again"))->setText(QStringLiteral("pw-one"));
            QVERIFY(save->isEnabled());
            save->click();
        };
        click(QStringLiteral("Save the setup as a profile"));
        QVERIFY(WaitFor([&] { return shown > 0 && !QApplication::activeModalWidget(); }));
        QVERIFY(w->session().locked());
        flash::Profile read;
        QCOMPARE(flash::ReadProfile(file, read), QString());
        QCOMPARE(read.name, QStringLiteral("Saved board"));
        // read.lock is empty for a profile without a lock, so it is tested before it is used. The
        // next check looks for the password itself in the file: the lock must not contain it as
        // plain text.
        QVERIFY(read.lock && flash::Unlocks(*read.lock, QStringLiteral("pw-one")));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains("pw-one"));
    }

    // The log, every port's lines, written to a file; a folder that is not there is told with the
    // system's reason.
    void theLogIsSavedToAFile()
    {
        LogPane &log = *w->log();
        log.add(QStringLiteral("COM1"), flash::Severity::Info, QStringLiteral("first"));
        log.add(QStringLiteral("COM2"), flash::Severity::Error, QStringLiteral("second"));
        // The pane shows one port only, and the file must still have both lines: saving takes the
        // whole log, unlike copying, which takes what is shown.
        log.showPort(QStringLiteral("COM1"));
        const QString file = path(QStringLiteral("station.log"));
        QCOMPARE(log.saveTo(file), QString());
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        // Two lines, each ended by a newline, split into three pieces of which the last is empty.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].endsWith("COM1  first") && lines[1].endsWith("COM2  error: second"));
        const QString why = log.saveTo(path(QStringLiteral("no-such-folder/station.log")));
        // Error 2 is ENOENT, what the system reports for a path whose folder does not exist.
        QVERIFY2(why.contains(QStringLiteral("errno 2")), qPrintable(why));
    }

    // Each row has the arguments after the program's name and the beginning of the message they
    // must bring. The text has to be specific enough to show that the intended fault was found and
    // not another one on the way.
    void usageError_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::addRow("count and repeat") << QStringList{"--count", "3", "--repeat"}
                                          << "--count and --repeat exclude each other";
        QTest::addRow("count 0") << QStringList{"--count", "0"} << "--count wants a whole number from 1 to 2147483647, not \"0\"";
        // The number is greater than 2147483647, the largest a 32-bit int holds and the upper
        // limit the message names. It must be refused and not cut down to something that fits.
        QTest::addRow("count beyond the window's") << QStringList{"--count", "99999999999"}
                                                   << "--count wants a whole number from 1 to 2147483647, not \"99999999999\"";
        QTest::addRow("no port") << QStringList{"--port", "ttyUSB0"} << "--port \"ttyUSB0\" is no port: COMn";
        QTest::addRow("bad URL") << QStringList{"--port", "tcp://bench-pi"} << "--port \"tcp://bench-pi\" is no network port: ";
        QTest::addRow("a port twice") << QStringList{"--port", "COM1", "--port", "COM1"} << "--port COM1 is given twice";
        // Two spellings of one device: COM1 with no alias set is /dev/ttyS0, and the path comes to
        // the same once ".." is resolved. This row depends on the aliases of earlier tests having
        // been cleared.
        QTest::addRow("a device by two names") << QStringList{"--port", "COM1", "--port", "/dev/../dev/ttyS0"}
                                               << "--port COM1 and --port /dev/../dev/ttyS0 are the same device (/dev/ttyS0)";
        // The size of --repack is optional, so it has to be joined with an equals sign; a separate
        // 16 would be taken for an argument of its own.
        QTest::addRow("repack size apart") << QStringList{"--repack", "16"}
                                           << "the size goes with the option: --repack=16, not --repack 16";
        QTest::addRow("repack too large") << QStringList{"--repack=26"} << "--repack=N wants N";
        QTest::addRow("start without a port") << QStringList{"--file", "fw.hex", "--start"}
                                              << "--start wants a --file and at least one --port";
        QTest::addRow("a file without --file") << QStringList{"fw.hex"} << "unexpected argument \"fw.hex\"";
        QTest::addRow("unknown option") << QStringList{"--gang"} << "Unknown option 'gang'";
        QTest::addRow("two ID sources") << QStringList{"--id-counter", "c.txt", "--id-scanner"}
                                        << "--id-counter, --id-list and --id-scanner exclude each other";
        QTest::addRow("a start that is no number") << QStringList{"--id-counter", "c.txt", "--id-start", "x"}
                                                   << "--id-start takes a whole number from 0";
        QTest::addRow("a start without a counter") << QStringList{"--id-scanner", "--id-start", "5"}
                                                   << "--id-start and --id-step go with --id-counter";
        QTest::addRow("a patch without IDs") << QStringList{"--patch", "0x100,le32"} << "--patch writes the unit's ID";
        QTest::addRow("a pattern that is none") << QStringList{"--id-pattern", "SN[0-9"} << "--id-pattern";
        QTest::addRow("no operator") << QStringList{"--operator", " "} << "--operator wants a name";
        // The profile says nothing of a count, which means something too: adding --count 5
        // contradicts it, and the message names the profile. The file was written by
        // initTestCase(), which has run before this.
        QTest::addRow("a profile said otherwise") << QStringList{"--profile", m_profile, "--count", "5"}
                                                  << "--repeat or --count says otherwise than the profile Board";
        QTest::addRow("a profile not there") << QStringList{"--profile", m_dir.filePath(QStringLiteral("none.json"))}
                                             << "cannot read the profile ";
    }
    void usageError()
    {
        // On stderr and in a message box; exit status 2.
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        // Stands ready before the arguments are read, because the message box is modal and would
        // wait for an answer that nobody gives.
        ModalOperator op;
        StderrCapture err;
        StationSetup setup;
        const std::optional<int> code = ReadArguments(QStringList{"ostra-station"} + args, setup);
        // stderr is given back before the first comparison, so that what a failing check causes to
        // be printed does not end up in the capture.
        const QByteArray said = err.take();
        QCOMPARE(code, std::optional<int>(2));
        // The error comes first and the usage after it on a line of its own. The text has to begin
        // with the message, so a warning printed before it would fail the test as well.
        QVERIFY2(said.startsWith("ostra-station: " + says.toUtf8()), said.constData());
        QVERIFY2(said.contains("\nUsage: ostra-station [--port P]..."), said.constData());
        QCOMPARE(op.notices.size(), 1);
        QVERIFY2(op.notices[0].text.contains(says), qPrintable(op.notices[0].text));
        QCOMPARE(op.notices[0].icon, QMessageBox::Critical);
    }

    // The program without any display to show a window on: the command line is read before the
    // window system is asked for, so a usage error is told on stderr with exit status 2 (not the
    // platform plugin's abort), the toolkit's own options passed over.
    void usageErrorWithoutADisplay_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::addRow("not a number") << QStringList{"--count", "x"} << "--count wants a whole number from 1 to 2147483647";
        // "-style fusion" and "--reverse" are options of Qt itself. They must be passed over,
        // value included, so that the fault reported is the count and not an unknown option.
        QTest::addRow("after the toolkit's options")
            << QStringList{"-style", "fusion", "--reverse", "--count", "0"} << "--count wants a whole number from 1";
        QTest::addRow("unknown option") << QStringList{"--gang"} << "Unknown option 'gang'";
    }
    void usageErrorWithoutADisplay()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without these three variables Qt has no platform chosen and no display to connect to.
        // They have to be removed from the copy given to the program, since main() sets the first
        // of them for this process.
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QLatin1String(name));
        auto p = StartProgram(StationProgram, args, env);
        const ProgramEnd end = FinishProgram(*p, 10000);
        QCOMPARE(end.code, 2);
        QVERIFY2(end.err.startsWith("ostra-station: " + says.toUtf8()), end.err.constData());
        QVERIFY2(end.err.contains("\nUsage: ostra-station [--port P]..."), end.err.constData());
        QVERIFY(end.out.isEmpty());
    }

    // Three ways to spoil the clean file, each with the number of the line at which the check must
    // find the fault. Lines count from 1 in the messages and from 0 in the list.
    void faultyFileIsShownBeforeStart_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("says");
        QList<QByteArray> lines = m_fx.lines();
        QByteArray badSum = lines[2];
        // Changes the last digit of the checksum: a '0' becomes '1' and any other digit becomes
        // '0', so the result is wrong whatever the digit was.
        badSum[badSum.size() - 1] = badSum.endsWith('0') ? '1' : '0';
        QList<QByteArray> a = lines;
        a[2] = badSum;
        QTest::addRow("checksum") << a.join("\r\n") + "\r\n" << QStringLiteral("line 3: ");
        QList<QByteArray> b = lines;
        b.insert(1, HexRecord(0, 0x100, QByteArray(30, 'x')));
        QTest::addRow("line too long") << b.join("\r\n") + "\r\n" << QStringLiteral("line 2: ");
        // Without its last record the file simply stops, and the fault is placed at the last line
        // that is left. With n lines in the clean file that is line n - 1.
        QTest::addRow("no end record") << lines.mid(0, lines.size() - 1).join("\r\n") + "\r\n"
                                       << QStringLiteral("line %1: ").arg(lines.size() - 1);
    }
    void faultyFileIsShownBeforeStart()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, says);
        devsim::Device &dev = device();
        const QString file = WriteFixture(path(QStringLiteral("faulty.hex")), text);
        // The port is added first, so that the file's faults are the only thing still in the way
        // of Start and the status line names nothing else.
        addPort(portOf(dev));
        chooseFile(file);
        const QString verdict = control<QLabel>(QStringLiteral("The file's facts and check"))->text();
        QVERIFY2(verdict.contains(QStringLiteral("Faulty")) && verdict.contains(says), qPrintable(verdict));
        QVERIFY2(verdict.contains(QStringLiteral("%1 bytes").arg(text.size())), qPrintable(verdict));
        QVERIFY(!button(QStringLiteral("Start"))->isEnabled());
        QCOMPARE(control<QLabel>(QStringLiteral("Station status"))->text(), QStringLiteral("To start, the file has faults."));

        // Mended and checked again: Start is the operator's.
        WriteFixture(file, m_fx.text);
        // The path has not changed, only the contents. Confirming it again must read the file anew
        // and not repeat the earlier verdict.
        chooseFile(file);
        const QString clean = control<QLabel>(QStringLiteral("The file's facts and check"))->text();
        const QByteArray sha = QCryptographicHash::hash(m_fx.text, QCryptographicHash::Sha256).toHex();
        // Only the first 16 digits of the hash are shown beside the file, so only those are looked
        // for.
        QVERIFY2(clean.contains(QStringLiteral("%1 records").arg(m_fx.records))
                     && clean.contains(QStringLiteral("SHA-256 %1").arg(QString::fromLatin1(sha.left(16))))
                     && clean.contains(QStringLiteral("Clean")),
                 qPrintable(clean));
        QVERIFY(button(QStringLiteral("Start"))->isEnabled());
        // Checking a file and adding a port do not touch the device: without a start it has
        // received no byte.
        QVERIFY(dev.hostBytes().empty());
    }

    // Two controls with the same Alt key would make the key move the focus between them and press
    // neither. The test gathers the texts by key and wants one for each; the last check makes sure
    // that the keys were found at all.
    void everyKeyBelongsToOneControl()
    {
        // Alt and a letter: the letters underlined in buttons and in the labels of the fields.
        QMap<QChar, QStringList> owners;
        auto mnemonic = [](const QString &text) {
            // Finds the letter after a single ampersand. A doubled one is a literal "&" and is
            // passed over by two characters: in "Save && &close" the search finds the pair at
            // index 5, goes on from 7, finds the mark at 8 and gives "c". An ampersand at the very
            // end marks nothing. Lower case makes "&S" and "&s" the same key.
            for (qsizetype i = text.indexOf(u'&'); i >= 0 && i + 1 < text.size(); i = text.indexOf(u'&', i + 2))
                if (text[i + 1] != u'&')
                    return text[i + 1].toLower();
            return QChar();
        };
        for (QAbstractButton *b : w->findChildren<QAbstractButton *>())
            if (const QChar key = mnemonic(b->text()); !key.isNull())
                owners[key] << b->text();
        // A label's key works only through its buddy, the field that gets the focus, so labels
        // without one own no key.
        for (QLabel *l : w->findChildren<QLabel *>())
            if (const QChar key = mnemonic(l->text()); !key.isNull() && l->buddy())
                owners[key] << l->text();
        for (auto it = owners.cbegin(); it != owners.cend(); ++it)
            QVERIFY2(it.value().size() == 1, qPrintable(QStringLiteral("Alt+%1: %2").arg(it.key(), it.value().join(" / "))));
        QVERIFY(owners.size() > 15);
    }

    // The whole task without the mouse: naming the file, adding the port, starting, and reading
    // the result. Along the way it checks that each control can be reached and has something to
    // say to a screen reader.
    void fromTheKeyboardAloneWithAScreenReader()
    {
        devsim::Device &dev = device();
        // Focus, and with it QApplication::focusWidget(), exists only in an active window; without
        // this the keys below would go nowhere.
        QApplication::setActiveWindow(w.get());
        QVERIFY(QTest::qWaitForWindowActive(w.get()));

        // Every control a screen reader reaches has a name (a spin box's, not its inner editor's).
        for (QWidget *c : w->findChildren<QWidget *>()) {
            // Left out are widgets that take no focus or are not shown, and the inner parts of
            // tables and spin boxes, which a screen reader meets through the control they belong
            // to.
            if (c->focusPolicy() == Qt::NoFocus || !c->isVisibleTo(w.get()) || qobject_cast<QTableView *>(c->parentWidget())
                || qobject_cast<QAbstractSpinBox *>(c->parentWidget()))
                continue;
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(c);
            QVERIFY(a);
            QVERIFY2(!a->text(QAccessible::Name).isEmpty(),
                     qPrintable(QStringLiteral("%1 in %2").arg(QLatin1String(c->metaObject()->className()),
                                                              QLatin1String(c->parentWidget()->metaObject()->className()))));
        }

        // The file, a port and Start, by their keys.
        QTest::keyClick(w.get(), Qt::Key_F, Qt::AltModifier);
        // Taken as whatever has the focus now and then compared with the field, which proves that
        // Alt+F led there. The typing goes to this widget and not to one looked up by name.
        QWidget *file = QApplication::focusWidget();
        QCOMPARE(file, control<QLineEdit>(QStringLiteral("Firmware file")));
        QSignalSpy checked(w.get(), &StationWindow::fileChecked);
        QTest::keyClicks(file, m_file);
        QTest::keyClick(file, Qt::Key_Return);
        QVERIFY(WaitFor([&] { return !checked.isEmpty(); }));
        QTest::keyClick(w.get(), Qt::Key_T, Qt::AltModifier);
        QTest::keyClicks(QApplication::focusWidget(), portOf(dev));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(w->table()->rowCount(), 1);
        // Connected before Alt+S, because the unit may be over by the time the next line runs.
        QSignalSpy ended(w.get(), &StationWindow::stationEnded);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
        // A button's key presses it as a click does, shown pressed for a moment first.
        QVERIFY(WaitFor([&] { return !ended.isEmpty(); }));
        QCOMPARE(ended.first().first().toInt(), 0);

        // Tab reaches every control that is enabled, the table and the log among them.
        QSet<QWidget *> reached;
        // Sixty presses are meant to be more than the controls in the chain, so the focus goes all
        // the way round. A window with many more controls needs a higher number here.
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached << QApplication::focusWidget();
        }
        // Only what Tab should stop at is required: enabled, visible and open to focus by Tab. The
        // inner parts of tables, combo boxes and spin boxes are left out, and so is a widget that
        // passes its focus on to a proxy.
        for (QWidget *c : w->findChildren<QWidget *>())
            if (c->isEnabled() && c->isVisibleTo(w.get()) && (c->focusPolicy() & Qt::TabFocus) && !c->focusProxy()
                && !qobject_cast<QTableView *>(c->parentWidget()) && c->parentWidget() != nullptr
                && !qobject_cast<QComboBox *>(c->parentWidget()) && !qobject_cast<QAbstractSpinBox *>(c->parentWidget()))
                QVERIFY2(reached.contains(c), qPrintable(c->accessibleName() + QLatin1Char(' ') + c->metaObject()->className()));

        // The totals and the status among them, each read as its name and its words.
        for (const QString &name : {QStringLiteral("Totals"), QStringLiteral("Station status")}) {
            QLabel *readout = control<QLabel>(name);
            QVERIFY2(reached.contains(readout), qPrintable(name));
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(readout);
            const QString heard = a->text(QAccessible::Name) + QLatin1String(": ") + a->text(QAccessible::Description);
            // A screen reader reads the name and then the description, so the description has to
            // carry the very words shown. It must follow each change of the label and not keep an
            // earlier text.
            QCOMPARE(heard, name + QLatin1String(": ") + readout->text());
        }
        QVERIFY(control<QLabel>(QStringLiteral("Totals"))->text().startsWith(QStringLiteral("Updated: 1")));

        // The row as a screen reader reads it: every cell in words, the bar and the result too.
        QAccessibleInterface *table = QAccessible::queryAccessibleInterface(w->findChild<QTableView *>());
        QVERIFY(table && table->tableInterface());
        // Gives an empty text when the table has no such cell, so that the comparison fails with a
        // readable difference and not with a crash.
        auto read = [&](int column) {
            QAccessibleInterface *c = table->tableInterface()->cellAt(0, column);
            return c ? c->text(QAccessible::Name) : QString();
        };
        QCOMPARE(read(PortColumn), portOf(dev));
        QCOMPARE(read(ResultColumn), QStringLiteral("Updated"));
        QCOMPARE(read(ProgressColumn), QStringLiteral("%1 B (100%)").arg(FramesOf(m_fx.text).join().size()));
        QCOMPARE(read(MessageColumn), QStringLiteral("Device updated"));
        // ... each under its column's name.
        QAccessibleInterface *result = table->tableInterface()->cellAt(0, ResultColumn);
        QVERIFY(result && result->tableCellInterface());
        const QList<QAccessibleInterface *> headers = result->tableCellInterface()->columnHeaderCells();
        // The cell makes its header cells anew and keeps none: Qt's registry of them takes them over.
        for (QAccessibleInterface *h : headers)
            QAccessible::uniqueId(h);
        QCOMPARE(headers.size(), 1);
        QCOMPARE(headers.first()->text(QAccessible::Name), QStringLiteral("Last result"));
    }
};

// On a bench's screen of 1280x800 (Qt's offscreen platform takes its screens from a file).
int main(int argc, char *argv[])
{
    // The directory and the screen file have to exist until the application object has read them,
    // so they are made first and live to the end of main().
    QTemporaryDir dir;
    const QString screen = dir.filePath(QStringLiteral("screen.json"));
    QFile f(screen);
    if (!f.open(QIODevice::WriteOnly)
        || f.write(R"({"screens": [{"name": "bench", "x": 0, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96}]})") < 0)
        return 2;
    // Closing writes the buffered text out; the platform opens the file by name and would
    // otherwise find it empty or cut short.
    f.close();
    // Unset counts as offscreen, so the tests run without a display by default. Another platform
    // chosen in the environment is left as it is and gets no screen file.
    if (qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen")) == QLatin1String("offscreen"))
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screen.toLocal8Bit());
    // The platform is loaded in this constructor, so QT_QPA_PLATFORM has to be set before it.
    QApplication app(argc, argv);
    TestStationWindow test;
    // QTEST_MAIN would normally supply this. With a main() of its own the program has to set the
    // source path itself, which Qt Test uses to find test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_station_window.moc"
