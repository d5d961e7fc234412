// Where the units' IDs come from: a counter file, a list with its progress beside it, a scanner's
// codes; none given twice. The files are real, their locks are the system's, and the crashes are
// real too: this program runs again as a child that takes IDs on several threads and is killed
// with SIGKILL at a random moment, again and again.

#include "CounterIdSource.h"
#include "FileLock.h"
#include "IdOptions.h"
#include "ListIdSource.h"
#include "OutputFile.h"
#include "RecordedIds.h"
#include "ScannerIdSource.h"
#include "SystemError.h"
#include "TestFiles.h"
#include "UnitRecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace store;

namespace {

QString Uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A counter or a list, opened the same way.
std::unique_ptr<IdSource> OpenSource(const QString &kind, const QString &path, std::shared_ptr<RepeatGuard> guard,
                                     QString *why)
{
    if (kind == QLatin1String("counter"))
        return CounterIdSource::open(CounterSettings{path, 1, std::nullopt}, std::move(guard), why);
    return ListIdSource::open(path, std::move(guard), why);
}

// A list of `count` IDs, ID-00001 on.
QString WriteList(const QString &path, int count)
{
    QByteArray list;
    for (int i = 1; i <= count; ++i)
        list += "ID-" + QByteArray::number(i).rightJustified(5, '0') + '\n';
    return WriteFixture(path, list);
}

// What is kept as lost in a counter file ("lost" lines) or a list's progress ("lost X" lines).
QStringList LostInFile(const QString &kind, const QString &path)
{
    QStringList lost;
    const QString file = kind == QLatin1String("counter") ? path : path + QStringLiteral(".used");
    for (const QByteArray &line : ReadAll(file).split('\n')) {
        if (!line.startsWith("lost "))
            continue;
        if (kind == QLatin1String("counter"))
            for (const QByteArray &n : line.mid(5).split(' '))
                lost.append(QString::fromLatin1(n));
        else
            lost.append(QString::fromUtf8(line.mid(5)));
    }
    return lost;
}

QByteArray UpdatedLine(const QString &id, long unit)
{
    UnitRecord r;
    r.unit = unit;
    r.port = QStringLiteral("p");
    r.file = QStringLiteral("/fw.hex");
    r.result = QStringLiteral("updated");
    r.unitId = id;
    return RecordLine(r);
}

// --- the child programs --------------------------------------------------------------------------

std::mutex printLock;

void Print(const QByteArray &line)
{
    std::lock_guard<std::mutex> hold(printLock);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// --churn KIND PATH REPORT: takes IDs on three threads for ever, as a station's ports do: each
// unit reserves, works a little, then commits (its record appended to the report after) or
// frees. Says "L id" for each ID found lost at open, "R id" once reserved, "C id" once committed
// and recorded, "F id" just before it is freed, "E why" for a failure.
int Churn(const QString &kind, const QString &path, const QString &report)
{
    RecordedUnits units;
    if (const QString bad = ReadRecordedUnits(report, &units); !bad.isEmpty()) {
        Print("E " + bad.toUtf8());
        return 3;
    }
    auto guard = std::make_shared<RepeatGuard>(report, units.updatedIds, false);
    QString why;
    const std::unique_ptr<IdSource> source = OpenSource(kind, path, guard, &why);
    if (!source) {
        Print("E " + why.toUtf8());
        return 3;
    }
    for (const QString &lost : source->lostAtOpen())
        Print("L " + lost.toUtf8());
    ostra::OutputFile reportFile;
    if (const auto failed = reportFile.open(report, ostra::OutputFile::Mode::Append)) {
        Print("E " + ostra::WithCode(*failed).toUtf8());
        return 3;
    }
    std::mutex reportLock;
    std::atomic<long> unit{units.lastUnit};
    Print("ready");
    std::vector<std::thread> ports;
    for (int p = 0; p < 3; ++p) {
        ports.emplace_back([&, p] {
            const QString port = QStringLiteral("port%1").arg(p);
            QRandomGenerator random(quint32(p + 1) * QRandomGenerator::global()->generate());
            for (;;) {
                const QString uuid = Uuid();
                const Reservation r = source->reserve(port, uuid);
                if (r.kind != Reservation::Kind::Given) {
                    Print("E " + r.why.toUtf8());
                    std::_Exit(4);
                }
                Print("R " + r.value.toUtf8());
                QThread::usleep(random.bounded(2000));
                if (random.bounded(3) != 0) {
                    if (const QString failed = source->commit(r.value, uuid); !failed.isEmpty()) {
                        Print("E " + failed.toUtf8());
                        std::_Exit(4);
                    }
                    std::lock_guard<std::mutex> hold(reportLock);
                    if (const auto failed = reportFile.appendDurably(UpdatedLine(r.value, ++unit))) {
                        Print("E " + ostra::WithCode(*failed).toUtf8());
                        std::_Exit(4);
                    }
                    Print("C " + r.value.toUtf8());
                } else {
                    // Said before it is freed: from then on another port may take it, and its "R"
                    // must not come out ahead of this "F". Killed in between, the ID is lost.
                    Print("F " + r.value.toUtf8());
                    source->release(r.value, uuid);
                }
            }
        });
    }
    for (std::thread &t : ports)
        t.join();
    return 0;
}

// --hold KIND PATH: opens the source, reserves one ID, says "R id" and "held", and waits to be killed.
int Hold(const QString &kind, const QString &path)
{
    QString why;
    const std::unique_ptr<IdSource> source = OpenSource(kind, path, nullptr, &why);
    if (!source) {
        Print("E " + why.toUtf8());
        return 3;
    }
    const Reservation r = source->reserve(QStringLiteral("p"), Uuid());
    Print("R " + r.value.toUtf8());
    Print("held");
    QThread::sleep(120);
    return 0;
}

std::unique_ptr<QProcess> StartChild(const QStringList &args)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QCoreApplication::applicationFilePath(), args);
    if (!p->waitForStarted(10000))
        qFatal("the child program did not start: %s", qPrintable(p->errorString()));
    return p;
}

// What the child said so far; its stdout is in text mode on Windows, where each line ends in CR LF
// (a read may end between the two).
QByteArray ReadOut(QProcess &p)
{
    QByteArray out = p.readAllStandardOutput();
    out.removeIf([](char c) { return c == '\r'; });
    return out;
}

// Reads the child's output until it holds the line `line`; false when the child ended or the time ran out.
bool WaitForLine(QProcess &p, QByteArray &out, const QByteArray &line, int timeoutMs = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!out.contains('\n' + line + '\n') && !out.startsWith(line + '\n')) {
        if (t.elapsed() > timeoutMs || p.state() == QProcess::NotRunning)
            return false;
        p.waitForReadyRead(100);
        out += ReadOut(p);
    }
    return true;
}

// A killed child's handle is signalled once its threads are gone; Windows lets go of its file locks
// afterwards, "depending upon available system resources" (LockFileEx), so the next start waits
// for the lock, as an operator would, rather than being turned away by a lock of the dead.
bool WaitForLockFree(const QString &file, int timeoutMs = 10000)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        ostra::FileLock probe;
        const auto refused = probe.take(file + QStringLiteral(".lock"), QByteArray());
        if (!refused)
            return true;
        if (!refused->held || t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(20);
    }
}

} // namespace

class TestIdSources : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
    }

    // --- the options as the command line checks them ---------------------------------------------

    void numberOptions_data()
    {
        QTest::addColumn<bool>("step");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("good");
        QTest::addColumn<qulonglong>("value");
        const qulonglong top = std::numeric_limits<std::uint64_t>::max();
        QTest::addRow("start 0") << false << "0" << true << 0ull;
        QTest::addRow("start at the top") << false << "18446744073709551615" << true << top;
        QTest::addRow("start past the top") << false << "18446744073709551616" << false << 0ull;
        QTest::addRow("start negative") << false << "-1" << false << 0ull;
        QTest::addRow("start with a sign") << false << "+5" << false << 0ull;
        QTest::addRow("start in hex") << false << "0x10" << false << 0ull;
        QTest::addRow("start with a space") << false << " 5" << false << 0ull;
        QTest::addRow("start empty") << false << "" << false << 0ull;
        QTest::addRow("step 1") << true << "1" << true << 1ull;
        QTest::addRow("step 0") << true << "0" << false << 0ull;
        QTest::addRow("step 1000") << true << "1000" << true << 1000ull;
    }
    void numberOptions()
    {
        QFETCH(bool, step);
        QFETCH(QString, text);
        QFETCH(bool, good);
        QFETCH(qulonglong, value);
        std::uint64_t got = 7;
        const QString error = step ? CheckIdStep(text, &got) : CheckIdStart(text, &got);
        if (good) {
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(qulonglong(got), value);
        } else {
            // The option and the range it takes are named.
            QCOMPARE(error, QStringLiteral("%1 takes a whole number from %2 to 18446744073709551615, not \"%3\"")
                                .arg(step ? "--id-step" : "--id-start", step ? "1" : "0", text));
            QCOMPARE(got, std::uint64_t(7));
        }
    }

    void listOption_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("error");
        QTest::addRow("CR LF, spaces, no last newline")
            << QByteArray("A-1\r\n  B 2 \r\nC-3") << QStringList{"A-1", "B 2", "C-3"} << QString();
        QTest::addRow("an empty line") << QByteArray("A\n\nB\n") << QStringList() << QStringLiteral("line 2 is empty");
        QTest::addRow("a line of spaces") << QByteArray("A\nB\n \t\n") << QStringList()
                                          << QStringLiteral("line 3 is empty");
        QTest::addRow("a value twice") << QByteArray("A\nB\nA \n") << QStringList()
                                       << QStringLiteral("\"A\" stands twice, on lines 1 and 3");
        QTest::addRow("nothing") << QByteArray() << QStringList() << QStringLiteral("holds no IDs");
    }
    void listOption()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, values);
        QFETCH(QString, error);
        const QString list = WriteFixture(path(QStringLiteral("option-list.txt")), content);
        QStringList got;
        const QString said = CheckIdList(list, &got);
        if (error.isEmpty()) {
            QVERIFY2(said.isEmpty(), qPrintable(said));
            QCOMPARE(got, values);
        } else {
            QVERIFY2(said.startsWith(QStringLiteral("--id-list: the ID list ") + list) && said.contains(error),
                     qPrintable(said));
        }
        const QString missing = CheckIdList(path(QStringLiteral("no-such-list.txt")));
        QVERIFY2(missing.startsWith(QStringLiteral("--id-list: ")) && missing.contains(QStringLiteral("no-such-list.txt"))
                     && missing.contains(QStringLiteral(" %1)").arg(ostra::SystemCode::NoSuchFile)),
                 qPrintable(missing));
    }

    void patternOption()
    {
        QRegularExpression re;
        QCOMPARE(CheckIdPattern(QStringLiteral("SN[0-9]{4}|X"), &re), QString());
        // Anchored: the whole code matches, not a part of it; both sides of an alternative too.
        QVERIFY(re.match(QStringLiteral("SN1234")).hasMatch());
        QVERIFY(!re.match(QStringLiteral("SN12345")).hasMatch());
        QVERIFY(!re.match(QStringLiteral("XX")).hasMatch());
        // A stray bracket is named where the operator wrote it.
        const QString bad = CheckIdPattern(QStringLiteral("SN)[0-9]"));
        QVERIFY2(bad.startsWith(QStringLiteral("--id-pattern: \"SN)[0-9]\" is no regular expression"))
                     && bad.endsWith(QStringLiteral("(at character 3)")),
                 qPrintable(bad));
    }

    // --- what a report already records -----------------------------------------------------------

    void recordedUnits()
    {
        // An older line without the identity's fields, IDs of units updated and failed, a null ID, a
        // blank line and a last line cut by a power cut.
        QByteArray older = "{\"unit\":1,\"start\":null,\"end\":null,\"port\":\"p\",\"device\":null,\"usb\":null,"
                           "\"serial\":null,\"file\":\"/fw.hex\",\"sha256\":null,\"result\":\"updated\",\"exit\":0,"
                           "\"frames\":3,\"bytes\":30,\"resends\":0,\"seconds\":1.000,\"message\":\"\"}\n";
        UnitRecord failed;
        failed.unit = 3;
        failed.result = QStringLiteral("refused");
        failed.unitId = QStringLiteral("B");
        UnitRecord noId;
        noId.unit = 4;
        noId.result = QStringLiteral("updated");
        const QByteArray report = older + UpdatedLine(QStringLiteral("A"), 2) + RecordLine(failed) + "\n"
            + RecordLine(noId) + UpdatedLine(QStringLiteral("C"), 7) + UpdatedLine(QStringLiteral("D"), 5)
            + UpdatedLine(QStringLiteral("E"), 9).left(40);
        const QString file = WriteFixture(path(QStringLiteral("recorded.jsonl")), report);
        RecordedUnits units;
        QCOMPARE(ReadRecordedUnits(file, &units), QString());
        QCOMPARE(units.updatedIds, (QSet<QString>{"A", "C", "D"}));
        QCOMPARE(units.lastUnit, 7L);
        QCOMPARE(units.linesPassedOver, 1L);

        // A report not made yet records nothing.
        QCOMPARE(ReadRecordedUnits(path(QStringLiteral("none.jsonl")), &units), QString());
        QVERIFY(units.updatedIds.isEmpty());
        QCOMPARE(units.lastUnit, 0L);

        // The guard names the ID and the report; allowed repeats pass; learned IDs are refused.
        RepeatGuard guard(file, units.updatedIds << QStringLiteral("A"), false);
        QVERIFY(guard.refusal(QStringLiteral("A")).startsWith(QStringLiteral("ID A is recorded as updated in the report ") + file));
        QCOMPARE(guard.refusal(QStringLiteral("Z")), QString());
        guard.learn(QStringLiteral("Z"));
        QVERIFY(guard.refusal(QStringLiteral("Z")).startsWith(QStringLiteral("ID Z went to a unit updated")));
        QCOMPARE(RepeatGuard(file, {QStringLiteral("A")}, true).refusal(QStringLiteral("A")), QString());
    }

    // --- the counter -----------------------------------------------------------------------------

    void counterOrder()
    {
        const QString file = path(QStringLiteral("order/serial.txt"));
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QString why;
        auto counter = CounterIdSource::open(CounterSettings{file, 100, 5}, nullptr, &why);
        QVERIFY2(counter, qPrintable(why));
        QVERIFY(counter->lostAtOpen().isEmpty());
        QCOMPARE(counter->describe(), QStringLiteral("counter ") + file);
        // Made at the start, before any number is given.
        QVERIFY(ReadAll(file).contains("\nnext 100\nstep 5\n"));

        QStringList given;
        for (int i = 0; i < 3; ++i) {
            const Reservation r = counter->reserve(QStringLiteral("p"), QStringLiteral("u%1").arg(i));
            QCOMPARE(int(r.kind), int(Reservation::Kind::Given));
            QCOMPARE(r.number, std::optional<std::uint64_t>(r.value.toULongLong()));
            given << r.value;
        }
        QCOMPARE(given, (QStringList{"100", "105", "110"}));
        QVERIFY(ReadAll(file).endsWith("next 115\nstep 5\nreserved 100 105 110\n"));

        // Freed ones go first, the lowest first; a committed one never comes back.
        counter->release(QStringLiteral("110"), QStringLiteral("u2"));
        counter->release(QStringLiteral("100"), QStringLiteral("u0"));
        QCOMPARE(counter->commit(QStringLiteral("105"), QStringLiteral("u1")), QString());
        QVERIFY(ReadAll(file).endsWith("next 115\nstep 5\nfree 100 110\n"));
        QStringList again;
        for (int i = 3; i < 6; ++i)
            again << counter->reserve(QStringLiteral("p"), QStringLiteral("u%1").arg(i)).value;
        QCOMPARE(again, (QStringList{"100", "110", "115"}));

        // Only the unit that holds a number commits or frees it.
        QVERIFY(counter->commit(QStringLiteral("105"), QStringLiteral("u1")).contains(QStringLiteral("not out on a unit")));
        QVERIFY(counter->commit(QStringLiteral("100"), QStringLiteral("u1")).contains(QStringLiteral("another unit")));
        counter->release(QStringLiteral("100"), QStringLiteral("u1"));
        QVERIFY(ReadAll(file).contains("reserved 100 110 115\n"));
        // Nothing else is left beside it.
        QCOMPARE(QDir(QFileInfo(file).path()).entryList(QDir::Files),
                 (QStringList{"serial.txt", "serial.txt.lock"}));
    }

    // Numbers out on units when the process went are lost: said at the next start, kept as lost by
    // its first change, never given again. A start that changed nothing says them again. The step
    // given replaces the file's.
    void counterReopen()
    {
        const QString file = path(QStringLiteral("reopen.txt"));
        QString why;
        auto counter = CounterIdSource::open(CounterSettings{file, 1, std::nullopt}, nullptr, &why);
        QVERIFY2(counter, qPrintable(why));
        for (int i = 1; i <= 4; ++i)
            QCOMPARE(counter->reserve(QStringLiteral("p"), QStringLiteral("u%1").arg(i)).value, QString::number(i));
        QCOMPARE(counter->commit(QStringLiteral("1"), QStringLiteral("u1")), QString());
        counter->release(QStringLiteral("2"), QStringLiteral("u2"));
        counter.reset();

        counter = CounterIdSource::open(CounterSettings{file, 50, 10}, nullptr, &why);
        QVERIFY2(counter, qPrintable(why));
        QCOMPARE(counter->lostAtOpen(), (QStringList{"3", "4"}));
        QVERIFY(ReadAll(file).endsWith("next 5\nstep 1\nfree 2\nreserved 3 4\n"));
        QCOMPARE(counter->reserve(QStringLiteral("p"), QStringLiteral("u5")).value, QStringLiteral("2"));
        QVERIFY(ReadAll(file).endsWith("next 5\nstep 10\nreserved 2\nlost 3 4\n"));
        QCOMPARE(counter->reserve(QStringLiteral("p"), QStringLiteral("u6")).value, QStringLiteral("5"));
        QCOMPARE(counter->reserve(QStringLiteral("p"), QStringLiteral("u7")).value, QStringLiteral("15"));
        counter->release(QStringLiteral("5"), QStringLiteral("u6"));
        counter.reset();

        for (int start = 0; start < 2; ++start) {
            counter = CounterIdSource::open(CounterSettings{file, 1, std::nullopt}, nullptr, &why);
            QVERIFY2(counter, qPrintable(why));
            QCOMPARE(counter->lostAtOpen(), (QStringList{"2", "15"}));
            counter.reset();
        }
        counter = CounterIdSource::open(CounterSettings{file, 1, std::nullopt}, nullptr, &why);
        QCOMPARE(counter->reserve(QStringLiteral("p"), QStringLiteral("u8")).value, QStringLiteral("5"));
        counter->release(QStringLiteral("5"), QStringLiteral("u8"));
        QVERIFY(ReadAll(file).endsWith("next 25\nstep 10\nfree 5\nlost 2 3 4 15\n"));
        counter.reset();
        counter = CounterIdSource::open(CounterSettings{file, 1, std::nullopt}, nullptr, &why);
        QVERIFY(counter->lostAtOpen().isEmpty());
    }

    // A file a person wrote or changed: what it says is taken when it makes sense, and refused
    // naming the line when a number could come twice from it.
    void counterFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("given");  // the first three reserved, or the open's refusal
        QTest::addRow("next set by hand") << QByteArray("next 500\n") << QStringList{"500", "501", "502"};
        QTest::addRow("comments, spaces, lists on several lines")
            << QByteArray("# ours\n\n  next   40 \nstep 2\nfree 7\nfree 9 3\nlost 1\n")
            << QStringList{"3", "7", "9"};
        QTest::addRow("used up but for the free ones")
            << QByteArray("next none\nfree 12\n") << QStringList{"12", "has given its last number"};
        QTest::addRow("empty") << QByteArray() << QStringList{"has no \"next\" line"};
        QTest::addRow("no next") << QByteArray("step 1\nfree 4\n") << QStringList{"has no \"next\" line"};
        QTest::addRow("next twice") << QByteArray("next 4\nnext 5\n") << QStringList{"line 2: a second \"next\""};
        QTest::addRow("a word unknown") << QByteArray("next 4\nnxet 5\n")
                                        << QStringList{"line 2: \"nxet\" is none of next"};
        QTest::addRow("next no number") << QByteArray("next four\n") << QStringList{"line 1: \"next\" takes a whole number"};
        QTest::addRow("step 0") << QByteArray("next 4\nstep 0\n") << QStringList{"line 2: \"step\" takes a whole number from 1"};
        QTest::addRow("a free one no number") << QByteArray("next 4\nfree 1 x\n")
                                              << QStringList{"line 2: \"x\" is no whole number"};
        QTest::addRow("a number twice") << QByteArray("next 9\nfree 3\nlost 5 3\n")
                                        << QStringList{"line 3: 3 stands here and on line 2"};
        QTest::addRow("next set back below a lost one")
            << QByteArray("next 10\nlost 4 12\n") << QStringList{"line 2: 12 is not below \"next\" (10)"};
    }
    void counterFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, given);
        const QString file = WriteFixture(path(QStringLiteral("edited.txt")), content);
        QString why;
        auto counter = CounterIdSource::open(CounterSettings{file, 1, std::nullopt}, nullptr, &why);
        if (given.size() == 1) {
            QVERIFY(!counter);
            QVERIFY2(why.startsWith(QStringLiteral("the counter file ") + file) && why.contains(given.first()),
                     qPrintable(why));
            QCOMPARE(ReadAll(file), content);
            return;
        }
        QVERIFY2(counter, qPrintable(why));
        for (int i = 0; i < given.size(); ++i) {
            const Reservation r = counter->reserve(QStringLiteral("p"), QStringLiteral("u%1").arg(i));
            if (r.kind == Reservation::Kind::Failed)
                QVERIFY2(r.why.contains(given.at(i)), qPrintable(r.why));
            else
                QCOMPARE(r.value, given.at(i));
        }
    }

    void counterLastNumber()
    {
        const QString file = path(QStringLiteral("top.txt"));
        const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
        QString why;
        auto counter = CounterIdSource::open(CounterSettings{file, top - 1, std::nullopt}, nullptr, &why);
        QVERIFY2(counter, qPrintable(why));
        QCOMPARE(counter->reserve(QStringLiteral("p"), QStringLiteral("a")).number, std::optional(top - 1));
        QCOMPARE(counter->reserve(QStringLiteral("p"), QStringLiteral("b")).number, std::optional(top));
        const Reservation none = counter->reserve(QStringLiteral("p"), QStringLiteral("c"));
        QCOMPARE(int(none.kind), int(Reservation::Kind::Failed));
        QVERIFY2(none.why.contains(QStringLiteral("has given its last number")), qPrintable(none.why));
        QVERIFY(ReadAll(file).contains("\nnext none\n"));
    }

    // An ID recorded as updated is refused for a new unit, for the counter and the list alike, and
    // stays where it was; allowed repeats give it.
    void recordedRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("first");
        QTest::addRow("counter") << "counter" << "1";
        QTest::addRow("list") << "list" << "ID-00001";
    }
    void recordedRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, first);
        for (const bool allow : {false, true}) {
            const QString file = path(QStringLiteral("recorded-%1-%2").arg(kind).arg(allow));
            if (kind == QLatin1String("list"))
                WriteList(file, 3);
            const QString report = WriteFixture(path(QStringLiteral("recorded-%1.jsonl").arg(kind)),
                                                UpdatedLine(first, 1));
            RecordedUnits units;
            QCOMPARE(ReadRecordedUnits(report, &units), QString());
            auto guard = std::make_shared<RepeatGuard>(report, units.updatedIds, allow);
            QString why;
            auto source = OpenSource(kind, file, guard, &why);
            QVERIFY2(source, qPrintable(why));
            for (int attempt = 0; attempt < 2; ++attempt) {
                const Reservation r = source->reserve(QStringLiteral("p"), QStringLiteral("u"));
                if (allow) {
                    QCOMPARE(r.value, first);
                    break;
                }
                QCOMPARE(int(r.kind), int(Reservation::Kind::Failed));
                QVERIFY2(r.why.startsWith(QStringLiteral("ID %1 is recorded as updated in the report %2").arg(first, report)),
                         qPrintable(r.why));
            }
        }
    }

    // --- the list --------------------------------------------------------------------------------

    void listOrder()
    {
        const QString list = WriteFixture(path(QStringLiteral("ids.txt")), "A\nB\nC\nD\n");
        const QByteArray listBytes = ReadAll(list);
        QString why;
        auto source = ListIdSource::open(list, nullptr, &why);
        QVERIFY2(source, qPrintable(why));
        QCOMPARE(source->describe(), QStringLiteral("list ") + list);
        QStringList given;
        for (int i = 0; i < 3; ++i) {
            const Reservation r = source->reserve(QStringLiteral("p"), QStringLiteral("u%1").arg(i));
            QVERIFY(!r.number);
            given << r.value;
        }
        QCOMPARE(given, (QStringList{"A", "B", "C"}));
        // Freed ones go first, in the list's order, not the order they were freed in.
        source->release(QStringLiteral("C"), QStringLiteral("u2"));
        source->release(QStringLiteral("B"), QStringLiteral("u1"));
        QCOMPARE(source->commit(QStringLiteral("A"), QStringLiteral("u0")), QString());
        QVERIFY(source->commit(QStringLiteral("A"), QStringLiteral("u0")).contains(QStringLiteral("not out on a unit")));
        QCOMPARE(source->reserve(QStringLiteral("p"), QStringLiteral("u3")).value, QStringLiteral("B"));
        QCOMPARE(source->reserve(QStringLiteral("p"), QStringLiteral("u4")).value, QStringLiteral("C"));
        QCOMPARE(source->reserve(QStringLiteral("p"), QStringLiteral("u5")).value, QStringLiteral("D"));
        const Reservation none = source->reserve(QStringLiteral("p"), QStringLiteral("u6"));
        QCOMPARE(int(none.kind), int(Reservation::Kind::Failed));
        QVERIFY2(none.why.contains(QStringLiteral("is used up: each of its 4 IDs was given (0 of them lost")),
                 qPrintable(none.why));

        // The list itself is never written; its progress is appended, one line a change.
        QCOMPARE(ReadAll(list), listBytes);
        QByteArray changes;
        for (const QByteArray &line : ReadAll(source->usedPath()).split('\n'))
            if (!line.startsWith('#'))
                changes += line + '|';
        QCOMPARE(changes, QByteArray("reserved A|reserved B|reserved C|freed C|freed B|committed A|reserved B|"
                                     "reserved C|reserved D||"));
    }

    // IDs out on units when the process went are lost: said at the next start, kept as lost by its
    // first change. A last line the power cut off is taken away, not read as an ID; a line that is
    // none of ours is refused.
    void listReopen()
    {
        const QString list = WriteFixture(path(QStringLiteral("reopen-ids.txt")), "A\nB\nC\nD\nE\n");
        const QString used = list + QStringLiteral(".used");
        WriteFixture(used, "reserved A\ncommitted A\nreserved B\nreserved C\nfreed B\nreserved D\nreserved E\nfreed E\nreserv");
        QString why;
        auto source = ListIdSource::open(list, nullptr, &why);
        QVERIFY2(source, qPrintable(why));
        QCOMPARE(source->lostAtOpen(), (QStringList{"C", "D"}));
        QVERIFY(ReadAll(used).endsWith("\nfreed E\n"));
        QCOMPARE(source->reserve(QStringLiteral("p"), QStringLiteral("u")).value, QStringLiteral("B"));
        QVERIFY(ReadAll(used).endsWith("\nfreed E\nlost C\nlost D\nreserved B\n"));
        QCOMPARE(source->reserve(QStringLiteral("p"), QStringLiteral("v")).value, QStringLiteral("E"));
        const Reservation none = source->reserve(QStringLiteral("p"), QStringLiteral("w"));
        QVERIFY2(none.why.contains(QStringLiteral("(2 of them lost")), qPrintable(none.why));
        source.reset();

        // Nothing changed by the next two starts: both say what was lost, and it is not yet kept.
        for (int start = 0; start < 2; ++start) {
            source = ListIdSource::open(list, nullptr, &why);
            QVERIFY2(source, qPrintable(why));
            QCOMPARE(source->lostAtOpen(), (QStringList{"B", "E"}));
            source.reset();
        }
        QCOMPARE(LostInFile(QStringLiteral("list"), list), (QStringList{"C", "D"}));

        WriteFixture(used, "reserved A\ncomitted A\n");
        QVERIFY(!ListIdSource::open(list, nullptr, &why));
        QVERIFY2(why.contains(QStringLiteral(".used, line 2: \"comitted A\" is none of reserved")), qPrintable(why));
        // A list that went wrong since it was checked is refused at open as on the command line.
        WriteFixture(list, "A\n\nB\n");
        QVERIFY(!ListIdSource::open(list, nullptr, &why));
        QVERIFY2(why.contains(QStringLiteral("line 2 is empty")), qPrintable(why));
    }

    // --- the scanner -----------------------------------------------------------------------------

    void scannerOffers_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("refusal");
        // p1's unit holds SN0001, SN0002 waits for p2's next unit, SN0009 is recorded as updated.
        QTest::addRow("good") << "p1" << "SN0003" << QString();
        QTest::addRow("the scanner's Enter and spaces") << "p1" << " SN0003\r\n" << QString();
        QTest::addRow("short") << "p1" << "SN003" << "\"SN003\" is not an ID of this line: it does not match SN[0-9]{4}";
        QTest::addRow("a part of it matches") << "p1" << "xSN0003" << "does not match";
        QTest::addRow("nothing") << "p1" << "  " << "no code was read";
        QTest::addRow("a control character") << "p1" << "SN\x01" "003" << "holds a control character";
        QTest::addRow("on another port's unit") << "p2" << "SN0001" << "\"SN0001\" is on the unit at p1 now";
        QTest::addRow("on this port's unit") << "p1" << "SN0001" << "is on the unit at this port now";
        QTest::addRow("waiting at another port") << "p1" << "SN0002" << "\"SN0002\" waits for the next unit at p2 already";
        QTest::addRow("scanned again at its port") << "p2" << "SN0002" << QString();
        QTest::addRow("recorded as updated") << "p3" << "SN0009" << "ID SN0009 is recorded as updated in the report";
    }
    void scannerOffers()
    {
        QFETCH(QString, port);
        QFETCH(QString, code);
        QFETCH(QString, refusal);
        ScannerIdSource scanner(QStringLiteral("SN[0-9]{4}"),
                                std::make_shared<RepeatGuard>(QStringLiteral("r.jsonl"), QSet<QString>{"SN0009"}, false));
        QCOMPARE(scanner.describe(), QStringLiteral("scanner, pattern SN[0-9]{4}"));
        QCOMPARE(scanner.offer(QStringLiteral("p1"), QStringLiteral("SN0001")), QString());
        QCOMPARE(scanner.reserve(QStringLiteral("p1"), QStringLiteral("u1")).value, QStringLiteral("SN0001"));
        QCOMPARE(scanner.offer(QStringLiteral("p2"), QStringLiteral("SN0002")), QString());

        const QString said = scanner.offer(port, code);
        if (refusal.isEmpty()) {
            QVERIFY2(said.isEmpty(), qPrintable(said));
            QCOMPARE(scanner.waiting(port), code.trimmed());
        } else {
            QVERIFY2(said.contains(refusal), qPrintable(said));
            QCOMPARE(scanner.waiting(port), port == QLatin1String("p2") ? QStringLiteral("SN0002") : QString());
        }
    }

    void scannerUnits()
    {
        auto guard = std::make_shared<RepeatGuard>(QString(), QSet<QString>{"K9"}, false);
        ScannerIdSource scanner(QString(), guard);
        QCOMPARE(scanner.describe(), QStringLiteral("scanner"));
        QStringList told;
        scanner.setOffered([&](const QString &port) { told << port; });

        // The row waits until its board's code is read.
        const Reservation wait = scanner.reserve(QStringLiteral("p1"), QStringLiteral("u1"));
        QCOMPARE(int(wait.kind), int(Reservation::Kind::Wait));
        QVERIFY2(wait.why.contains(QStringLiteral("p1")), qPrintable(wait.why));
        QVERIFY(!scanner.offer(QStringLiteral("p1"), QStringLiteral("K9")).isEmpty());
        QVERIFY(told.isEmpty());
        QCOMPARE(scanner.offer(QStringLiteral("p1"), QStringLiteral("K1")), QString());
        // A second scan replaces the first; a withdrawn one is gone.
        QCOMPARE(scanner.offer(QStringLiteral("p1"), QStringLiteral("K2")), QString());
        QCOMPARE(told, (QStringList{"p1", "p1"}));
        QCOMPARE(scanner.reserve(QStringLiteral("p1"), QStringLiteral("u1")).value, QStringLiteral("K2"));
        QCOMPARE(int(scanner.reserve(QStringLiteral("p1"), QStringLiteral("u2")).kind), int(Reservation::Kind::Wait));
        QCOMPARE(scanner.offer(QStringLiteral("p3"), QStringLiteral("K3")), QString());
        scanner.withdraw(QStringLiteral("p3"));
        QCOMPARE(scanner.waiting(QStringLiteral("p3")), QString());

        // Committed: no later unit takes it. Freed: the code is held no more and may be scanned
        // again, at any port, but waits for no unit by itself.
        QVERIFY(!scanner.commit(QStringLiteral("K2"), QStringLiteral("other")).isEmpty());
        QCOMPARE(scanner.commit(QStringLiteral("K2"), QStringLiteral("u1")), QString());
        QVERIFY(scanner.offer(QStringLiteral("p2"), QStringLiteral("K2")).contains(QStringLiteral("went to a unit updated")));
        QCOMPARE(scanner.offer(QStringLiteral("p2"), QStringLiteral("K4")), QString());
        QCOMPARE(scanner.reserve(QStringLiteral("p2"), QStringLiteral("u3")).value, QStringLiteral("K4"));
        scanner.release(QStringLiteral("K4"), QStringLiteral("u3"));
        QCOMPARE(scanner.waiting(QStringLiteral("p2")), QString());
        QCOMPARE(scanner.offer(QStringLiteral("p1"), QStringLiteral("K4")), QString());
    }

    // --- one process at a time, and the process that died ----------------------------------------

    void lock_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addRow("counter") << "counter";
        QTest::addRow("list") << "list";
    }
    void lock()
    {
        QFETCH(QString, kind);
        const QString file = path(QStringLiteral("locked-%1.txt").arg(kind));
        if (kind == QLatin1String("list"))
            WriteList(file, 10);

        // A second open in this process is kept out too, and gets in once the first is closed.
        QString why;
        auto first = OpenSource(kind, file, nullptr, &why);
        QVERIFY2(first, qPrintable(why));
        QVERIFY(!OpenSource(kind, file, nullptr, &why));
        QVERIFY2(why.contains(QStringLiteral("is in use by process %1").arg(QCoreApplication::applicationPid())),
                 qPrintable(why));
        first.reset();
        QVERIFY2(OpenSource(kind, file, nullptr, &why), qPrintable(why));

        // Another process: named while it holds the file; killed, it keeps no one out, and what
        // it had reserved is said lost.
        auto child = StartChild({QStringLiteral("--hold"), kind, file});
        QByteArray out;
        QVERIFY2(WaitForLine(*child, out, "held"), out.constData());
        QVERIFY(!OpenSource(kind, file, nullptr, &why));
        QVERIFY2(why.contains(QStringLiteral("is in use by process %1 (test_idsources) on ").arg(child->processId())),
                 qPrintable(why));
        QVERIFY2(why.contains(QStringLiteral("one station at a time")), qPrintable(why));
        child->kill();
        QVERIFY(child->waitForFinished(10000));
        QVERIFY(WaitForLockFree(file));
        const QString reserved = QString::fromUtf8(out.split('\n').first().mid(2));
        auto after = OpenSource(kind, file, nullptr, &why);
        QVERIFY2(after, qPrintable(why));
        QCOMPARE(after->lostAtOpen(), QStringList{reserved});
    }

    // Ports on their threads at once: no ID is out on two units, none committed twice, and every
    // change reached the disk (a clean reopen finds nothing reserved).
    void threads_data()
    {
        lock_data();
    }
    void threads()
    {
        QFETCH(QString, kind);
        const QString file = path(QStringLiteral("threads-%1.txt").arg(kind));
        if (kind == QLatin1String("list"))
            WriteList(file, 400);
        QString why;
        auto source = OpenSource(kind, file, nullptr, &why);
        QVERIFY2(source, qPrintable(why));

        std::mutex lock;
        std::set<QString> out, committed;
        QStringList faults;
        std::vector<std::thread> ports;
        for (int p = 0; p < 6; ++p) {
            ports.emplace_back([&, p] {
                const QString port = QStringLiteral("port%1").arg(p);
                for (int i = 0; i < 40; ++i) {
                    const QString uuid = Uuid();
                    const Reservation r = source->reserve(port, uuid);
                    {
                        std::lock_guard<std::mutex> hold(lock);
                        if (r.kind != Reservation::Kind::Given || !out.insert(r.value).second
                            || committed.count(r.value)) {
                            faults << QStringLiteral("%1 given while out or committed: %2").arg(r.value, r.why);
                            return;
                        }
                    }
                    const bool keep = (i + p) % 2 == 0;
                    {
                        // Out of the set before the source may give it again.
                        std::lock_guard<std::mutex> hold(lock);
                        out.erase(r.value);
                        if (keep)
                            committed.insert(r.value);
                    }
                    if (keep) {
                        if (const QString failed = source->commit(r.value, uuid); !failed.isEmpty()) {
                            std::lock_guard<std::mutex> hold(lock);
                            faults << failed;
                        }
                    } else {
                        source->release(r.value, uuid);
                    }
                }
            });
        }
        for (std::thread &t : ports)
            t.join();
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        QCOMPARE(committed.size(), size_t(120));
        source.reset();
        source = OpenSource(kind, file, nullptr, &why);
        QVERIFY2(source, qPrintable(why));
        QVERIFY(source->lostAtOpen().isEmpty());
    }

    // A station killed at random moments, again and again: no ID given while it was out on a unit,
    // committed or lost; no ID recorded as updated twice; every lost one said at the next start and
    // kept in the file, said again only by a start killed before it changed anything.
    void killed_data()
    {
        lock_data();
    }
    void killed()
    {
        QFETCH(QString, kind);
        const QString file = path(QStringLiteral("killed-%1.txt").arg(kind));
        const QString report = path(QStringLiteral("killed-%1.jsonl").arg(kind));
        if (kind == QLatin1String("list"))
            WriteList(file, 50000);

        QSet<QString> committed, lost;
        QHash<QString, int> saidIn;       // the start that said an ID lost last
        QHash<QString, int> committedIn;  // the start that said an ID committed
        QSet<int> changedIn;              // starts that reserved
        QHash<QString, QStringList> said; // each ID's lines as "round:letter", for a fault's account
        QStringList faults, faulty;
        long reserves = 0;
        QRandomGenerator random(QRandomGenerator::global()->generate());
        auto take = [&](const QByteArray &output, int round) {
            QHash<QString, int> out;  // ID -> the line of this start's output that reserved it
            const QList<QByteArray> lines = output.split('\n');
            for (int n = 0; n < lines.size(); ++n) {
                const QByteArray &line = lines.at(n);
                if (line.size() < 2)
                    continue;
                const QString id = QString::fromUtf8(line.mid(2));
                if (QByteArray("LRCF").contains(line.at(0)))
                    said[id] << QStringLiteral("%1:%2").arg(round).arg(QLatin1Char(line.at(0)));
                auto fault = [&](const QString &what) {
                    faults << QStringLiteral("%1 given in round %2 (output line %3) while %4")
                                  .arg(id)
                                  .arg(round)
                                  .arg(n + 1)
                                  .arg(what);
                    if (!faulty.contains(id))
                        faulty << id;
                };
                switch (line.at(0)) {
                case 'L':
                    if (committed.contains(id) || (lost.contains(id) && changedIn.contains(saidIn.value(id))))
                        faults << QStringLiteral("%1 said lost in round %2 once committed, or again after a change")
                                      .arg(id)
                                      .arg(round);
                    lost.insert(id);
                    saidIn.insert(id, round);
                    break;
                case 'R':
                    ++reserves;
                    changedIn.insert(round);
                    if (out.contains(id))
                        fault(QStringLiteral("out (reserved on output line %1, neither freed nor committed since)")
                                  .arg(out.value(id) + 1));
                    else if (committed.contains(id))
                        fault(QStringLiteral("committed (in round %1)").arg(committedIn.value(id)));
                    else if (lost.contains(id))
                        fault(QStringLiteral("lost (said so in round %1)").arg(saidIn.value(id)));
                    out.insert(id, n);
                    break;
                case 'C':
                    out.remove(id);
                    committed.insert(id);
                    committedIn.insert(id, round);
                    break;
                case 'F':
                    out.remove(id);
                    break;
                case 'E':
                    faults << QStringLiteral("round %1: %2").arg(round).arg(id);
                    break;
                default:
                    break;
                }
            }
        };
        // A fault's account: what the starts said of the ID, round by round, and what the list's
        // progress keeps of it, in its order (the source's own account of the same events).
        auto account = [&]() {
            QStringList lines;
            const QList<QByteArray> kept = ReadAll(file + QStringLiteral(".used")).split('\n');
            for (const QString &id : std::as_const(faulty)) {
                lines << QStringLiteral("%1 said: %2").arg(id, said.value(id).join(QLatin1Char(' ')));
                if (kind != QLatin1String("list"))
                    continue;
                QStringList keptOfIt;
                for (int n = 0; n < kept.size(); ++n) {
                    const QByteArray &line = kept.at(n);
                    if (line.endsWith(' ' + id.toUtf8()))
                        keptOfIt << QStringLiteral("%1:%2").arg(n + 1).arg(
                            QString::fromUtf8(line.left(line.indexOf(' '))));
                }
                lines << QStringLiteral("%1 kept: %2").arg(id, keptOfIt.join(QLatin1Char(' ')));
            }
            return lines;
        };
        for (int round = 0; round < 30; ++round) {
            auto child = StartChild({QStringLiteral("--churn"), kind, file, report});
            QByteArray output;
            // Most are killed while units are under way, after a random number of their steps (so
            // that a slow machine sees as many as a fast one) and a few milliseconds more; every
            // fourth one sooner, while it opens.
            if (round % 4 != 0) {
                QVERIFY2(WaitForLine(*child, output, "ready"), output.constData());
                const qsizetype steps = output.count('\n') + random.bounded(12);
                QElapsedTimer t;
                t.start();
                while (output.count('\n') < steps && child->state() == QProcess::Running && t.elapsed() < 20000) {
                    child->waitForReadyRead(100);
                    output += ReadOut(*child);
                }
            }
            QElapsedTimer t;
            t.start();
            const int wait = int(random.bounded(round % 4 == 0 ? 60 : 10));
            while (t.elapsed() < wait) {
                child->waitForReadyRead(qMax(1, wait - int(t.elapsed())));
                output += ReadOut(*child);
            }
            child->kill();
            QVERIFY(child->waitForFinished(10000));
            QVERIFY(WaitForLockFree(file));
            output += ReadOut(*child);
            take(output, round);
        }
        // One more start says what the last one lost.
        QString why;
        auto source = OpenSource(kind, file, nullptr, &why);
        QVERIFY2(source, qPrintable(why));
        for (const QString &id : source->lostAtOpen())
            take("L " + id.toUtf8(), 30);
        QVERIFY2(faults.isEmpty(),
                 qPrintable((faults.mid(0, 20) + account().mid(0, 40)).join(QLatin1Char('\n'))));

        const QStringList kept = LostInFile(kind, file);
        // Kept once each; those said by the last start only are kept by its first change.
        QCOMPARE(QSet<QString>(kept.cbegin(), kept.cend()).size(), kept.size());
        QSet<QString> keptOrSaidLast(kept.cbegin(), kept.cend());
        for (const QString &id : source->lostAtOpen())
            keptOrSaidLast.insert(id);
        QCOMPARE(keptOrSaidLast, lost);
        // Each unit recorded as updated has an ID of its own; each one said committed is there.
        QStringList recorded;
        for (const QByteArray &line : ReadAll(report).split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QLatin1String("result")).toString() == QLatin1String("updated"))
                recorded << o.value(QLatin1String("unit_id")).toString();
        }
        const QSet<QString> recordedSet(recorded.cbegin(), recorded.cend());
        QCOMPARE(recordedSet.size(), recorded.size());
        QVERIFY(recordedSet.contains(committed));
        QVERIFY(!recordedSet.intersects(lost));
        // The rounds did what they are for.
        QVERIFY2(committed.size() > 0 && !lost.isEmpty(),
                 qPrintable(QStringLiteral("%1 reserved, %2 committed, %3 lost").arg(reserves).arg(committed.size()).arg(lost.size())));
        qInfo("%ld reserved, %lld committed, %lld lost in 30 kills", reserves, qlonglong(committed.size()),
              qlonglong(lost.size()));
    }
};

int main(int argc, char **argv)
{
    if (argc >= 4 && (qstrcmp(argv[1], "--churn") == 0 || qstrcmp(argv[1], "--hold") == 0)) {
        QCoreApplication app(argc, argv);
        const QString kind = QString::fromLocal8Bit(argv[2]);
        const QString file = QString::fromLocal8Bit(argv[3]);
        if (qstrcmp(argv[1], "--hold") == 0)
            return Hold(kind, file);
        return argc >= 5 ? Churn(kind, file, QString::fromLocal8Bit(argv[4])) : 2;
    }
    QCoreApplication app(argc, argv);
    TestIdSources test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_idsources.moc"
