// The ports table over a session, fed the words a station's runs tell: what each row shows (a port
// gone, a unit the report did not take), that a burst of words from many ports costs one redraw, and
// that the result icons differ by shape as well as colour.

#include "PortTable.h"
#include "Results.h"

#include "PortReport.h"
#include "WaitFor.h"

#include <memory>

#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace flash;
using namespace station;

namespace {

// n ports that go nowhere, under a station that is never started: the words are the test's.
void Watched(StationSession &s, int n)
{
    for (int i = 0; i < n; ++i)
        s.addPort(QStringLiteral("/dev/ostra-nowhere-%1").arg(i));
    s.watch(std::make_unique<Station>(FlashSettings{}, s.setup().ports));
}

QString Cell(const PortTable &t, int row, int column, int role = Qt::DisplayRole)
{
    return t.data(t.index(row, column), role).toString();
}

} // namespace

class TestStationTable : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void portsAreAddedMovedAndRemovedBeforeTheStart()
    {
        StationSession s;
        PortTable t(s);
        for (const char *p : {"COM5", "/dev/ttyUSB3", "tcp://bench-pi:4001"})
            QVERIFY(s.addPort(QLatin1String(p)));
        QVERIFY(!s.addPort(QStringLiteral("COM5")));
        QSignalSpy moved(&t, &QAbstractItemModel::rowsMoved);
        s.movePort(0, 2);
        s.movePort(2, 1);
        QCOMPARE(moved.count(), 2);
        QList<QString> order;
        for (int row = 0; row < t.rowCount(); ++row)
            order << Cell(t, row, PortColumn);
        QCOMPARE(order, (QList<QString>{"/dev/ttyUSB3", "COM5", "tcp://bench-pi:4001"}));
        QCOMPARE(s.setup().ports.size(), 3);
        QCOMPARE(s.setup().ports[1].port, QStringLiteral("COM5"));
        s.removePort(0);
        QCOMPARE(t.rowCount(), 2);
        // Before the start a number shows the device it opens.
        QCOMPARE(Cell(t, 0, DeviceColumn), QStringLiteral("/dev/ttyS4"));
        QCOMPARE(Cell(t, 0, StateColumn), QStringLiteral("Ready"));

        // While a station runs over them, the rows stay as they are.
        s.watch(std::make_unique<Station>(FlashSettings{}, s.setup().ports));
        QVERIFY(!s.addPort(QStringLiteral("COM9")));
        s.removePort(0);
        s.movePort(0, 1);
        QCOMPARE(t.rowCount(), 2);
        QCOMPARE(Cell(t, 0, PortColumn), QStringLiteral("COM5"));
    }

    // A device has one row whatever it is called: two runs would fight over it. LINK is a link to
    // /dev/ttyS3, which is COM4 here.
    void aDeviceHasOneRow_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("same");
        QTest::addRow("a COM number and its device") << "COM1" << "/dev/ttyS0" << true;
        QTest::addRow("a path through ..") << "/dev/ttyS0" << "/dev/../dev/./ttyS0" << true;
        QTest::addRow("a link and the number of its device") << "LINK" << "COM4" << true;
        QTest::addRow("a network port by another scheme, case, final dot and slash")
            << "tcp://Bench-Pi:4001" << "rfc2217://bench-pi.:4001/" << true;
        QTest::addRow("an IPv6 address in either case") << "tcp://[FD00::7]:4002" << "tcp://[fd00::7]:4002" << true;
        QTest::addRow("another port of one host") << "tcp://bench-pi:4001" << "tcp://bench-pi:4002" << false;
        QTest::addRow("another host") << "tcp://bench-pi:4001" << "tcp://bench-pi2:4001" << false;
        QTest::addRow("other numbers") << "COM1" << "COM2" << false;
        QTest::addRow("another node") << "/dev/ttyS0" << "/dev/ttyS1" << false;
    }
    void aDeviceHasOneRow()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, same);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());  // no aliases
        const QString link = dir.filePath(QStringLiteral("by-id"));
        QVERIFY(QFile::link(QStringLiteral("/dev/ttyS3"), link));
        const auto port = [&](QString text) { return text.replace(QLatin1String("LINK"), link); };
        StationSession s;
        PortTable t(s);
        QVERIFY(s.addPort(port(first)));
        QCOMPARE(s.addPort(port(second)), !same);
        QCOMPARE(t.rowCount(), same ? 1 : 2);
        // The status names the row that has it, when it came by another name.
        if (same && NamePort(port(first)).port != NamePort(port(second)).port)
            QVERIFY2(s.status().text.contains(QStringLiteral("in row 1")), qPrintable(s.status().text));
    }

    void aRowShowsWhatItsRunTells()
    {
        StationSession session;
        PortTable t(session);
        Watched(session, 2);
        FlashListener &run = session.listenerOf(1);
        PortState s = session.station()->stateOf(1);
        s.phase = RunPhase::AwaitingDevice;
        run.portState(s);
        t.redrawNow();
        QCOMPARE(Cell(t, 1, StateColumn), QStringLiteral("Awaiting device"));
        QCOMPARE(Cell(t, 1, ProgressColumn), QString());
        QVERIFY(!t.data(t.index(1, ProgressColumn), PortTable::PercentRole).isValid());

        s.phase = RunPhase::Transferring;
        run.portState(s);
        FlashFigures f;
        f.state = ostra::TUpdateState::Transferring;
        f.frame = 40;
        f.frames = 100;
        f.bytes = 1760;
        f.expected = 4400;
        f.percent = 39;  // the window's own, of the file's size with its line ends: not what is shown
        f.seconds = 0.5;
        run.progress(QStringLiteral("Device loaded 1760 bytes (40%)"), f);
        t.redrawNow();
        QCOMPARE(Cell(t, 1, StateColumn), QStringLiteral("Transferring"));
        // The bar's words are the cell's text, for a screen reader as for the eye.
        QCOMPARE(Cell(t, 1, ProgressColumn), QStringLiteral("1760 B (40%)"));
        QCOMPARE(Cell(t, 1, ProgressColumn, Qt::AccessibleTextRole), QStringLiteral("1760 B (40%)"));
        QCOMPARE(t.data(t.index(1, ProgressColumn), PortTable::PercentRole).toInt(), 40);
        QCOMPARE(Cell(t, 1, RateColumn), QStringLiteral("3.5 kB/s"));
        QVERIFY(Cell(t, 1, TimeColumn).endsWith(QStringLiteral(" s")));
        QCOMPARE(Cell(t, 0, StateColumn), QStringLiteral("Ready"));  // the other row heard nothing

        // A port pulled with its device, and awaited: the row says so, with no bar of the unit before.
        s.phase = RunPhase::PortGone;
        s.figures = FlashFigures{};
        run.portState(s);
        t.redrawNow();
        s.device = QStringLiteral("/dev/ttyUSB7");
        run.portState(s);
        t.redrawNow();
        QCOMPARE(Cell(t, 1, StateColumn), QStringLiteral("Port gone, awaited"));
        QCOMPARE(Cell(t, 1, ProgressColumn), QString());
        QVERIFY(!t.data(t.index(1, ProgressColumn), PortTable::PercentRole).isValid());
        QCOMPARE(Cell(t, 1, MessageColumn), QStringLiteral("/dev/ttyUSB7 has gone; awaited back"));
        QCOMPARE(session.status().text, QStringLiteral("Running on 2 ports. Port gone, awaited: /dev/ostra-nowhere-1."));

        FlashOutcome o;
        o.result = FlashResult::Refused;
        o.exitCode = ExitRefused;
        o.unit = 1;
        o.message = QStringLiteral("The device refused frame 41 of 100 (line 41) 10 times in a row: the device was "
                                   "left partly written and must be updated again.\nsecond line");
        o.figures = f;
        o.started = QDateTime::currentDateTimeUtc();
        o.ended = o.started.addMSecs(2500);
        s.phase = RunPhase::Ending;
        s.counts.units = 1;
        s.counts.failed = 1;
        s.lastUnit = o;
        s.figures = f;
        run.portState(s);
        run.unitEnded(o);
        t.redrawNow();
        QCOMPARE(Cell(t, 1, StateColumn), QStringLiteral("Unit ended"));
        QCOMPARE(Cell(t, 1, ResultColumn), QStringLiteral("Refused"));
        QVERIFY(!qvariant_cast<QIcon>(t.data(t.index(1, ResultColumn), Qt::DecorationRole)).isNull());
        QCOMPARE(Cell(t, 1, MessageColumn), o.message.section(u'\n', 0, 0));
        QVERIFY(Cell(t, 1, MessageColumn, Qt::ToolTipRole).contains(QStringLiteral("second line")));
        QCOMPARE(Cell(t, 1, TimeColumn), QStringLiteral("2.5 s"));
        QCOMPARE(Cell(t, 1, FailedColumn), QStringLiteral("1"));
        QCOMPARE(session.totals().failed, 1L);
        QCOMPARE(session.totals().updated, 0L);

        // Stopped from outside: the row says why, and the last unit's result stays.
        FlashOutcome end = o;
        end.result = FlashResult::Interrupted;
        end.message = QStringLiteral("Interrupted while waiting for the next device.");
        s.phase = RunPhase::Finished;
        s.end = end;
        s.stopped = true;
        run.portState(s);
        run.ended(end);
        t.redrawNow();
        QCOMPARE(Cell(t, 1, StateColumn), QStringLiteral("Stopped"));
        QCOMPARE(Cell(t, 1, ResultColumn), QStringLiteral("Refused"));
        QCOMPARE(Cell(t, 1, MessageColumn), end.message);
    }

    void aUnitTheReportDidNotTake()
    {
        // Port 0 ended by itself, its unit updated but not on record; port 1 was stopped for it.
        StationSession session;
        PortTable t(session);
        Watched(session, 2);
        FlashOutcome o;
        o.unit = 7;
        o.message = QStringLiteral("Device updated");
        PortState s = session.station()->stateOf(0);
        s.phase = RunPhase::Finished;
        s.counts.units = s.counts.updated = 1;
        s.lastUnit = s.end = o;
        session.listenerOf(0).portState(s);
        UnrecordedUnit u;
        u.port = 0;
        u.unit = o;
        u.report = QStringLiteral("/srv/units.jsonl");
        u.broke = true;
        u.why = QStringLiteral("it was deleted");
        u.line = "{\"unit\":7}";
        session.unrecorded(u);
        PortState stopped = session.station()->stateOf(1);
        stopped.phase = RunPhase::Finished;
        stopped.stopped = true;
        stopped.end = FlashOutcome{};
        stopped.end->message = QStringLiteral("stopped: the report /srv/units.jsonl cannot be written");
        session.listenerOf(1).portState(stopped);
        t.redrawNow();

        QCOMPARE(Cell(t, 0, StateColumn), QStringLiteral("Stopped"));
        QCOMPARE(Cell(t, 0, ResultColumn), QStringLiteral("Updated, not recorded"));
        QCOMPARE(Cell(t, 0, MessageColumn), QStringLiteral("Unit 7 not recorded: the report /srv/units.jsonl cannot be "
                                                          "written: it was deleted; the station stopped."));
        // Not the mark of a unit done with: the one of a unit that wants a look.
        const QImage mark = qvariant_cast<QIcon>(t.data(t.index(0, ResultColumn), Qt::DecorationRole)).pixmap(24, 24).toImage();
        QCOMPARE(mark, ResultIcon(FlashResult::Timeout).pixmap(24, 24).toImage());
        QCOMPARE(Cell(t, 1, StateColumn), QStringLiteral("Stopped"));
        QCOMPARE(Cell(t, 1, ResultColumn), QString());
        QCOMPARE(Cell(t, 1, MessageColumn),
                 QStringLiteral("The station stopped: the report /srv/units.jsonl cannot be written: it was deleted."));
    }

    void aBurstOfWordsFromEveryPortIsOneRedraw()
    {
        constexpr int Ports = 16, Frames = 1000;
        StationSession session;
        PortTable t(session);
        Watched(session, Ports);
        t.redrawNow();
        QSignalSpy drawn(&t, &QAbstractItemModel::dataChanged);
        FlashFigures f;
        for (int frame = 1; frame <= Frames; ++frame)
            for (int row = 0; row < Ports; ++row) {
                f.frame = std::uint64_t(frame);
                f.bytes = 44 * frame;
                f.percent = frame / 10;
                session.listenerOf(row).progress(QString(), f);
            }
        QCOMPARE(drawn.count(), 0);  // nothing is drawn while the words come
        QVERIFY(WaitFor([&] { return drawn.count() > 0; }));
        QTest::qWait(int(3 * PortTable::RedrawInterval.count()));
        QCOMPARE(drawn.count(), 1);
        // Every row, and of each the cells a transfer's words change: the bar and the rate.
        const QModelIndex from = drawn.first().at(0).toModelIndex(), to = drawn.first().at(1).toModelIndex();
        QCOMPARE(from.row(), 0);
        QCOMPARE(to.row(), Ports - 1);
        QCOMPARE(from.column(), int(ProgressColumn));
        QCOMPARE(to.column(), int(RateColumn));
        for (int row = 0; row < Ports; ++row)
            QCOMPARE(Cell(t, row, ProgressColumn), QStringLiteral("44000 B (100%)"));

        // Words spread over time, one every millisecond or so from some port: the rows are still
        // drawn once an interval at most (a coarse timer may come a little early: hence the margin).
        QSignalSpy redrawn(&t, &PortTable::redrawn);
        QElapsedTimer clock;
        clock.start();
        long told = 0;
        QTimer feed;
        feed.setTimerType(Qt::PreciseTimer);
        connect(&feed, &QTimer::timeout, this, [&] {
            f.frame = std::uint64_t(++told);
            session.listenerOf(int(told % Ports)).progress(QString(), f);
        });
        feed.start(1);
        QTest::qWait(600);
        feed.stop();
        const qint64 ms = clock.elapsed();
        QVERIFY(WaitFor([&] { return !redrawn.isEmpty(); }));
        QVERIFY2(told > redrawn.count() * 3, qPrintable(QStringLiteral("%1 words, %2 redraws").arg(told).arg(redrawn.count())));
        QVERIFY2(redrawn.count() <= ms / 40 + 2, qPrintable(QStringLiteral("%1 redraws in %2 ms").arg(redrawn.count()).arg(ms)));
    }

    void resultIconsDifferInShape()
    {
        // The alpha of each icon alone, without its colours: every kind of result has its own.
        const QList<FlashResult> kinds{FlashResult::Updated, FlashResult::PortError, FlashResult::Timeout,
                                       FlashResult::Interrupted};
        QList<QImage> shapes;
        for (FlashResult r : kinds)
            shapes << ResultIcon(r).pixmap(24, 24).toImage().convertToFormat(QImage::Format_Alpha8);
        for (int a = 0; a < shapes.size(); ++a)
            for (int b = a + 1; b < shapes.size(); ++b)
                QVERIFY2(shapes[a] != shapes[b], qPrintable(ResultWords(kinds[a]) + QLatin1String(" / ") + ResultWords(kinds[b])));
        // Results of one kind share theirs, and their words tell them apart.
        QCOMPARE(InfoOf(FlashResult::Refused).mark, InfoOf(FlashResult::PortError).mark);
        QVERIFY(ResultWords(FlashResult::Refused) != ResultWords(FlashResult::PortError));
    }
};

QTEST_MAIN(TestStationTable)
#include "test_station_table.moc"
