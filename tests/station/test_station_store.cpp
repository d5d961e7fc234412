// The station's window on the line's store, against simulated devices on pseudo-terminals and a
// store of each kind (an SQLite file, the tests' own PostgreSQL): every unit's record in the store,
// IDs from the store's counter, the line's totals today and a unit's history shown; the store away
// during a run (the server stopped, the SQLite file moved aside) said in the status and the rows,
// the units with the store's IDs waiting, and every record delivered once it is back. Also the
// store's setup as the command line and a profile give it.

#include "DeviceSim.h"
#include "QuickDevices.h"
#include "HexFixture.h"
#include "Readout.h"
#include "StationOptions.h"
#include "StationSession.h"
#include "StationWindow.h"
#include "StoreKit.h"
#include "StoreSchema.h"
#include "StorePane.h"
#include "TestFiles.h"
#include "WaitFor.h"

#include <QAccessible>
#include <QApplication>
#include <QInputDialog>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace station;

namespace {

QList<QJsonObject> RecordsIn(const QString &report)
{
    QFile f(report);
    QList<QJsonObject> out;
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.isEmpty())
                out << QJsonDocument::fromJson(line).object();
    return out;
}

} // namespace

class TestStationStore : public QObject {
    Q_OBJECT
    StoreKit kit;
    HexFixture m_fx;
    QString m_file;
    QuickDevices m_devices;

    devsim::Device &device(const std::function<void(devsim::Options &)> &set = {}) { return m_devices.add(set); }
    static QString portOf(const devsim::Device &d) { return QuickDevices::portOf(d); }
    QString storeUrl(const store::StoreTarget &t)
    {
        return t.postgres() ? kit.server().url(QStringLiteral("ostra_admin"), t.database) : QStringLiteral("sqlite:") + t.path;
    }
    // A window set up with the store, its ports and report, IDs from the store's counter "serial".
    void setUp(StationWindow &w, const QString &url, const QString &report, const QList<devsim::Device *> &devices, Mode mode,
               long count = 0)
    {
        StationSetup setup;
        for (devsim::Device *d : devices)
            setup.ports << flash::StationPort{portOf(*d), true};
        setup.file = m_file;
        setup.mode = mode;
        setup.count = count;
        setup.report = report;
        setup.store = url;
        setup.identity.from = flash::IdFrom::Store;
        setup.identity.file = QStringLiteral("serial");
        setup.identity.start = 1;
        QSignalSpy checked(&w.session(), &StationSession::fileChecked);
        w.preload(setup);
        QVERIFY(WaitFor([&] { return !checked.isEmpty(); }));
        QCOMPARE(w.session().readiness(), Readiness::Ready);
    }
    static int runToEnd(StationSession &s, int timeoutMs = 60000)
    {
        QSignalSpy ended(&s, &StationSession::ended);
        if (!s.running())
            return -1;
        if (!WaitFor([&] { return !ended.isEmpty(); }, timeoutMs))
            return -2;
        return ended.first().first().toInt();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_fx = MakeHex(0x08000000, 24 * 16);
        m_file = WriteFixture(kit.path(QStringLiteral("fw.hex")), m_fx.text);
    }
    void cleanup() { m_devices.clear(); }

    // What the command line and the setup's fields make of a store: refused with the store's own
    // words (a password never repeated), and what it needs beside it.
    void theStoresSetup_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");  // a part of it; empty: none
        const QString report = QStringLiteral("--report=r.jsonl");
        QTest::addRow("sqlite") << QStringList{"--store", "sqlite:line.db", report} << QString();
        QTest::addRow("postgresql") << QStringList{"--store", "postgresql://flash@db1/line", report} << QString();
        QTest::addRow("a password") << QStringList{"--store", "postgresql://flash:s3cret@db1/line", report} << "--store ";
        QTest::addRow("no report") << QStringList{"--store", "sqlite:line.db"} << "give --report FILE";
        QTest::addRow("the store's counter without it")
            << QStringList{"--id-counter", "store:serial", report} << "give it with --store";
        QTest::addRow("the store's counter") << QStringList{"--id-counter", "store:serial", "--store", "sqlite:l.db", report}
                                             << QString();
    }
    void theStoresSetup()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        const CommandLine c = ReadCommandLine(QStringList{QStringLiteral("ostra-station")} + arguments);
        if (error.isEmpty()) {
            QCOMPARE(c.error, QString());
            QVERIFY(!c.setup.store.isEmpty());
            QCOMPARE(StoreProblem(c.setup), QString());
        } else {
            QVERIFY2(c.error.contains(error), qPrintable(c.error));
        }
        QVERIFY2(!c.error.contains(QLatin1String("s3cret")), qPrintable(c.error));
        if (arguments.contains(QLatin1String("store:serial")) && error.isEmpty())
            QCOMPARE(c.setup.identity.from, flash::IdFrom::Store);
    }

    // The store typed into the setup's field: Start stays disabled while it is wrong, the status
    // says why in the store's words, and a password typed into it is never repeated.
    void theStoreTypedIntoTheSetup()
    {
        StationSession s;
        QVERIFY(s.addPort(QStringLiteral("/dev/ostra-nowhere")));
        QSignalSpy checked(&s, &StationSession::fileChecked);
        s.setFile(m_file);
        s.checkFile();
        QVERIFY(WaitFor([&] { return !checked.isEmpty(); }));
        s.setStore(QStringLiteral("postgresql://flash:s3cret@db1/line"));
        QCOMPARE(s.readiness(), Readiness::BadStore);
        QVERIFY2(s.status().text.startsWith(QLatin1String("To start, correct the store: ")), qPrintable(s.status().text));
        QVERIFY2(!s.status().text.contains(QLatin1String("s3cret")), qPrintable(s.status().text));
        s.setStore(QStringLiteral("sqlite:") + kit.path(QStringLiteral("typed.db")));
        QCOMPARE(s.readiness(), Readiness::BadStore);
        QVERIFY2(s.status().text.contains(QLatin1String("choose a report")), qPrintable(s.status().text));
        s.setReport(kit.path(QStringLiteral("typed.jsonl")));
        QCOMPARE(s.readiness(), Readiness::Ready);
        flash::IdentitySetup id;
        id.from = flash::IdFrom::Store;
        id.file = QStringLiteral("serial");
        s.setIdentity(id);
        QCOMPARE(s.readiness(), Readiness::Ready);
        s.setStore(QString());
        QCOMPARE(s.readiness(), Readiness::BadStore);
    }

    // Three ports and IDs from the store's counter: every unit's row in the store with the ID its
    // record has; the line's totals count them; a unit's history is its row; the setup saved as a
    // profile keeps the store.
    void everyUnitInTheStore_data() { StoreKit::addBackends(); }
    void everyUnitInTheStore()
    {
        QFETCH(QString, backend);
        STORE_TARGET(target, kit, backend);
        const QString report = kit.path(backend + QStringLiteral("-all.jsonl"));
        QFile::remove(report);
        devsim::Device &a = device(), &b = device(), &c = device();
        StationWindow w;
        setUp(w, storeUrl(target), report, {&a, &b, &c}, Mode::Once);
        StorePane *pane = w.storePane();
        QVERIFY(!pane->isHidden());
        w.start();
        QVERIFY(w.running());
        QCOMPARE(runToEnd(w.session()), 0);
        const QList<QJsonObject> records = RecordsIn(report);
        QCOMPARE(records.size(), 3);
        QVERIFY(WaitFor([&] { return w.session().storeState() && w.session().storeState()->delivered == 3; }, 20000));
        QStringList fromReport;
        for (const QJsonObject &o : records)
            fromReport << o["unit_id"].toString() + QLatin1Char('|') + o["result"].toString();
        fromReport.sort();
        QStringList inStore = kit.rows(target, QStringLiteral("SELECT unit_id, result FROM units ORDER BY unit_id"));
        inStore.sort();
        QCOMPARE(inStore, fromReport);
        QVERIFY2(w.session().status().text.contains(QLatin1String("up")), qPrintable(w.session().status().text));

        // The line's totals: the three, read off the window's thread.
        QVERIFY2(WaitFor([&] { return pane->lineTotals()->text().contains(QLatin1String("3 units, 3 updated")); }, 20000),
                 qPrintable(pane->lineTotals()->text()));

        // A unit's history from its ID: one row, its port and the image's digest in full for a
        // screen reader.
        const QString id = records.first()["unit_id"].toString();
        pane->showHistory(id);
        QVERIFY(WaitFor([&] { return pane->historyDialog() && pane->historyDialog()->isVisible(); }));
        HistoryDialog *dialog = pane->historyDialog();
        QCOMPARE(dialog->table()->rowCount(), 1);
        QCOMPARE(dialog->table()->item(0, 1)->text(), QStringLiteral("updated"));
        QCOMPARE(dialog->table()->item(0, 3)->text(), records.first()["port"].toString());
        const QString sha = dialog->table()->item(0, 4)->data(Qt::AccessibleTextRole).toString();
        QVERIFY2(sha.size() == 64 && sha.startsWith(dialog->table()->item(0, 4)->text()), qPrintable(sha));
        pane->showHistory(QStringLiteral("no-such-unit"));
        QVERIFY(WaitFor([&] { return dialog->said().contains(QLatin1String("no unit")); }));
        QCOMPARE(dialog->table()->rowCount(), 0);

        // Saved as a profile, the store goes with the setup.
        const QString profile = kit.path(backend + QStringLiteral("-profile.json"));
        QCOMPARE(w.session().saveProfile(profile, QStringLiteral("line"), QString()), QString());
        const CommandLine again = ReadCommandLine({QStringLiteral("ostra-station"), QStringLiteral("--profile"), profile});
        QCOMPARE(again.error, QString());
        QCOMPARE(ShownStore(again.setup.store), target.shown());
    }

    // The store's pane as an operator without a mouse meets it: Tab reaches the line's totals and
    // the history's button, Alt+Q asks for an ID, a screen reader reads both with their words.
    void theStorePaneFromTheKeyboard()
    {
        STORE_TARGET(target, kit, QStringLiteral("sqlite"));
        // Made as the line's first station makes it: a window only reads it.
        QCOMPARE(Said(store::CheckStore(target, QStringLiteral("bench-1"), QStringLiteral("test"))), QString());
        StationWindow w;
        StationSetup setup;
        setup.file = m_file;
        setup.report = kit.path(QStringLiteral("keys.jsonl"));
        setup.store = storeUrl(target);
        w.preload(setup);
        w.show();
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        StorePane *pane = w.storePane();
        QVERIFY(pane->isVisible());
        QVERIFY2(WaitFor([&] { return pane->lineTotals()->text().startsWith(QLatin1String("Line today: 0 units")); }),
                 qPrintable(pane->lineTotals()->text()));

        QAccessibleInterface *totals = QAccessible::queryAccessibleInterface(pane->lineTotals());
        QCOMPARE(totals->text(QAccessible::Name), QStringLiteral("The line's totals today"));
        QCOMPARE(totals->text(QAccessible::Description), pane->lineTotals()->text());
        QCOMPARE(QAccessible::queryAccessibleInterface(pane->historyButton())->text(QAccessible::Name),
                 QStringLiteral("Unit history"));

        QSet<QWidget *> reached;
        for (int i = 0; i < 80 && !(reached.contains(pane->lineTotals()) && reached.contains(pane->historyButton())); ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w, Qt::Key_Tab);
            reached.insert(QApplication::focusWidget());
        }
        QVERIFY(reached.contains(pane->lineTotals()));
        QVERIFY(reached.contains(pane->historyButton()));

        // Alt+Q: the ID asked for, typed and taken; the store has none such.
        // A mnemonic clicks its button a moment later (animated); the dialog is answered once it is up.
        bool asked = false;
        QTimer answer;
        answer.setInterval(20);
        connect(&answer, &QTimer::timeout, &w, [&] {
            auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            answer.stop();
            asked = true;
            dialog->setTextValue(QStringLiteral("B-0001"));
            dialog->accept();
        });
        answer.start();
        QTest::keyClick(&w, Qt::Key_Q, Qt::AltModifier);
        QVERIFY(WaitFor([&] { return asked; }, 5000));
        QVERIFY(WaitFor([&] { return pane->historyDialog() && pane->historyDialog()->isVisible(); }));
        QVERIFY2(pane->historyDialog()->said().contains(QLatin1String("no unit with the ID B-0001")),
                 qPrintable(pane->historyDialog()->said()));
        pane->historyDialog()->close();
    }

    // The store away during a run (the server stopped; the SQLite file moved aside): the status
    // and the rows say so, the units with the store's IDs wait for them, the line's totals keep
    // their last figures; once the store is back every record reaches it, once.
    void theStoreAwayAndBack_data() { StoreKit::addBackends(); }
    void theStoreAwayAndBack()
    {
        QFETCH(QString, backend);
        STORE_TARGET(target, kit, backend);
        if (target.postgres() && !kit.server().controllable())
            QSKIP("the server is not this test's to stop here");
        constexpr int Units = 6;
        // A board waits prompting for the host, as one on a bench does, and each unit takes a while:
        // the store goes away amid the run.
        const auto paced = [](devsim::Options &o) {
            o.powerOnAtStart = true;
            o.resetOnOpen = false;
            o.cycles = Units - 1;
            o.cycleDelay = 100ms;
            o.flashUs = 1500;
        };
        const QString report = kit.path(backend + QStringLiteral("-away.jsonl"));
        QFile::remove(report);
        devsim::Device &a = device(paced), &b = device(paced);
        StationWindow w;
        setUp(w, storeUrl(target), report, {&a, &b}, Mode::Count, Units);
        StationSession &s = w.session();
        w.start();
        QVERIFY(w.running());
        QVERIFY(WaitFor([&] { return RecordsIn(report).size() >= 2; }, 20000));
        QVERIFY(WaitFor([&] { return w.storePane()->lineTotals()->text().contains(QLatin1String("updated")); }, 20000));
        const QString aside = target.path + QStringLiteral(".aside");
        if (target.postgres())
            QCOMPARE(kit.server().stop(), QString());
        else
            QVERIFY(QFile::rename(target.path, aside));
        // Away: each port's row says why its unit waits for its ID, and the status line says so; and
        // once a record tried the store, how many wait and since when.
        const auto waitingRows = [&] {
            int n = 0;
            for (int row = 0; row < s.portCount(); ++row)
                n += s.port(row).state.phase == flash::RunPhase::AwaitingId && !s.port(row).state.waiting.isEmpty();
            return n;
        };
        QVERIFY(WaitFor([&] { return waitingRows() == s.portCount(); }, 30000));
        QVERIFY2(s.status().text.contains(QLatin1String("2 ports wait for the store's IDs")), qPrintable(s.status().text));
        QCOMPARE(s.status().severity, flash::Severity::Error);
        QVERIFY2(WaitFor([&] { return s.storeAway() || s.storeState()->waiting == 0; }, 30000), qPrintable(s.storeText()));
        if (s.storeAway())
            QVERIFY2(s.status().text.contains(QLatin1String("away since")), qPrintable(s.status().text));
        const qsizetype atAway = RecordsIn(report).size();
        QVERIFY2(WaitFor([&] { return w.storePane()->lineTotals()->text().contains(QLatin1String("cannot be read")); }, 20000),
                 qPrintable(w.storePane()->lineTotals()->text()));
        // The last figures stay, with their time; why the store cannot be read is in the tooltip,
        // and read out with the figures.
        Readout *line = w.storePane()->lineTotals();
        QVERIFY2(line->text().contains(QLatin1String("updated")) && line->text().contains(QLatin1String(" as of ")),
                 qPrintable(line->text()));
        QVERIFY(!line->toolTip().isEmpty());
        QVERIFY2(line->accessibleDescription().endsWith(line->toolTip()), qPrintable(line->accessibleDescription()));
        QTest::qWait(1500);
        // No unit took an ID meanwhile.
        QVERIFY(RecordsIn(report).size() <= atAway + 2);
        if (target.postgres())
            QCOMPARE(kit.server().startAgain(), QString());
        else
            QVERIFY(QFile::rename(aside, target.path));
        QCOMPARE(runToEnd(s, 120000), 0);
        const QList<QJsonObject> records = RecordsIn(report);
        QCOMPARE(records.size(), 2 * Units);
        QVERIFY2(WaitFor([&] { return s.storeState() && s.storeState()->waiting == 0 && !s.storeAway(); }, 60000),
                 qPrintable(s.storeText()));
        QCOMPARE(kit.value(target, QStringLiteral("SELECT count(*) FROM units")), QString::number(2 * Units));
        QCOMPARE(kit.value(target, QStringLiteral("SELECT count(DISTINCT uuid) FROM units")), QString::number(2 * Units));
        QVERIFY2(s.status().text.contains(QLatin1String("up")), qPrintable(s.status().text));
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestStationStore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_station_store.moc"
