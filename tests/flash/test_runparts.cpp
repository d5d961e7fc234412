// The run's small parts on their own: the words of every ending, the results' names, the lifecycle's
// table, what follows a unit and the run's last word, the limits, the check of what was sent, the
// port watch, who a unit is (its ticket), its wait for an ID and its end, what the run says, and a
// transfer's count.

#include "AfterUnit.h"
#include "HexFixture.h"
#include "IdWait.h"
#include "Limits.h"
#include "PortWatch.h"
#include "Results.h"
#include "RunPhase.h"
#include "RunTexts.h"
#include "RunVoice.h"
#include "SentContent.h"
#include "UnitEnd.h"
#include "UnitFigures.h"
#include "UnitTicket.h"

#include "CounterIdSource.h"
#include "PatchedImage.h"
#include "ScannerIdSource.h"
#include "UnitPatch.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <QtTest>

using namespace flash;
using namespace std::chrono_literals;

// Checks the deciding parts of a flashing run one at a time, with facts, answers and clock times
// made up in the test. Most slots come in pairs: a data function lists rows of inputs and expected
// results, and the slot of the same name hands a row to the part and compares. Where a unit's ID
// matters, a rig builds the settings, a ticket asks the ID source, and a second ticket on the same
// settings shows whether the first ID was kept or returned. Messages are caught by a listener as
// plain strings, so wording, order and severity are compared together. A ticket has to be told of
// a new unit before it is asked.
Q_DECLARE_METATYPE(flash::StopFacts)
Q_DECLARE_METATYPE(flash::FlashResult)
Q_DECLARE_METATYPE(flash::UnitEndFacts)
Q_DECLARE_METATYPE(flash::RunLastWord)
Q_DECLARE_METATYPE(flash::AfterUnitStep)
Q_DECLARE_METATYPE(store::Reservation::Kind)

namespace {

// Starts from one fixed place and lets `more` change what a row is about, so a row of the stop
// table names no more than the facts its text depends on.
StopFacts Facts(Stop stop, std::function<void(StopFacts &)> more = {})
{
    // Facts a row leaves alone keep their defaults. Some rows rely on that: the line of a record
    // that is too long stays unknown and is printed as "?".
    StopFacts f;
    f.stop = stop;
    f.place = Place{3, 40, 4};
    // An empty std::function tests false, and calling it would throw std::bad_function_call.
    if (more)
        more(f);
    return f;
}

// A ticket's settings: IDs from a counter starting at `start` in `dir` (0: no source, "scanner": a
// scanner's), and `patch` written into a small image (empty: the file's image as it is).
struct TicketRig {
    // Holds the counter's file and is declared first, so it is destroyed last, after the settings
    // and the source that may still use that file.
    QTemporaryDir dir;
    // Kept open to changes after construction: the test of a unit's end sets repeat, count and
    // numbers here before it builds anything on them.
    FlashSettings settings;
    // Shared with `settings`, so several tickets built on one rig draw from the same source. That
    // is how a later ticket can show what became of an earlier one's ID.
    std::shared_ptr<store::IdSource> ids;

    // `source` is text so that one column can name all three cases. "scanner" is tested first
    // because toULongLong() gives 0 for it, the same as for an empty string, and 0 means no
    // source.
    TicketRig(const QString &source, const QString &patch)
    {
        // A name to be reported: the test of a unit's end expects it back as the outcome's device.
        settings.port = QStringLiteral("/dev/ttyTEST");
        // A marker, not a real digest. An unpatched unit has to report exactly this value, while a
        // patched one has to report 64 characters of its own.
        settings.imageSha256 = "f11e";
        if (source == "scanner") {
            // No code has been scanned, so a ticket that asks this source is told to wait.
            ids = std::make_shared<store::ScannerIdSource>(QString(), nullptr);
        } else if (source.toULongLong() > 0) {
            QString why;
            // Opening returns null and fills `why` when it fails. The start value goes in with the
            // file's path; with "7" the first ID given is 7.
            ids = store::CounterIdSource::open({dir.filePath("serial.txt"), source.toULongLong(), std::nullopt},
                                               nullptr, &why);
            if (!ids)
                qFatal("counter: %s", qPrintable(why));
        }
        // Stays null when no source was named, which a ticket accepts unless a patch needs an ID
        // to write.
        settings.ids = ids;
        // Without a patch the plan stays null, and a ticket then has no frame source of its own.
        if (!patch.isEmpty()) {
            ostra::TPatchRule rule;
            QString why;
            // A rule that cannot be parsed is a mistake in the test's own table, so qFatal ends
            // the program here instead of letting rows fail later for a misleading reason.
            if (!ostra::ParsePatchRule(patch, rule, why))
                qFatal("rule: %s", qPrintable(why));
            ostra::TPatchRules rules;
            rules.patches << rule;
            settings.plan = std::make_shared<ostra::TPatchPlan>(MakeHex(0, 64).text, rules);
        }
    }
};

// What a listener hears of the run's messages, one "severity|text|own" each.
class Heard : public FlashListener {
public:
    // In order of arrival. Tests compare the whole list, so a message too many fails them just as
    // a missing one does.
    QStringList lines;
    // Joins severity, text and origin into one string, for example "info|away|own", so that a
    // single comparison covers all three. A message that is not the program's own has no third
    // part.
    void message(Severity severity, const QString &text, bool own) override
    {
        // Indexed by the severity's number, so the words have to stay in the order of the enum's
        // values.
        static const char *const Names[] = {"info", "notice", "error"};
        // The three-argument arg() fills its places in one pass; a "%1" inside a message's text is
        // therefore left as it stands.
        lines << QStringLiteral("%1|%2%3").arg(Names[int(severity)], text, own ? "|own" : "");
    }
};


// An ID source that gives what its script says, one answer each time a unit asks: "wait:WHY",
// "given:ID" or "failed:WHY".
class ScriptedIds : public store::IdSource {
public:
    // Used up from the front. An entry has to be there before the source is asked, since
    // takeFirst() requires a list that is not empty.
    QStringList script;
    QString describe() const override { return QStringLiteral("script"); }
    // Ignores who asks and for what: the answer depends on the script alone.
    store::Reservation reserve(const QString &, const QString &) override
    {
        const QString next = script.takeFirst();
        store::Reservation r;
        // The text is everything after the first colon, so a reason may hold colons itself.
        // "wait:scan the board" splits into "wait" and "scan the board".
        const QString kind = next.section(':', 0, 0), text = next.section(':', 1);
        // A word other than "given" or "wait" counts as a failure. The text then goes to the value
        // of a given ID, or to the reason of the other two kinds.
        r.kind = kind == "given" ? store::Reservation::Kind::Given
            : kind == "wait"     ? store::Reservation::Kind::Wait
                                 : store::Reservation::Kind::Failed;
        (r.kind == store::Reservation::Kind::Given ? r.value : r.why) = text;
        return r;
    }
    // Keeps no account of IDs, so settling one has no effect on what the script gives next.
    QString commit(const QString &, const QString &) override { return {}; }
    // An ID handed back is not given out again, unlike with the counter; tests about returned IDs
    // therefore use the rig's counter.
    void release(const QString &, const QString &) override {}
};

} // namespace

// Qt Test runs a slot once for each row of the data function that shares its name plus "_data". A
// row has to fill the columns in the order they were added, and QFETCH finds them by name and
// exact type, so a new column means touching the rows and the slot together. A failed QCOMPARE or
// QVERIFY returns from the function it stands in, which ends that row but not the others.
class TestRunParts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Walks the table of steps once to collect what it covers, then goes through the phases to
    // find what it leaves out: a phase nothing leads to, or one where the end of a unit is not
    // handled as UnitUnderWay() says.
    void lifecycleTable()
    {
        // Written out by hand, so a new phase has to be added here too, or the second loop will
        // not look at it.
        constexpr RunPhase All[] = {RunPhase::Made, RunPhase::AwaitingId, RunPhase::Opening, RunPhase::AwaitingDevice,
                                    RunPhase::PortGone, RunPhase::Transferring, RunPhase::Ending,
                                    RunPhase::RunningResetCommand, RunPhase::Finished};
        // Made is where a run begins; no step has to lead to it, so it counts as reached from the
        // start.
        QSet<int> reached{int(RunPhase::Made)};
        QSet<QPair<int, int>> seen;
        // Taken by reference because the lookup below is compared by address.
        for (const RunStep &step : RunSteps) {
            // One step for an event in a phase, and StepFor finds that one.
            QVERIFY2(!seen.contains({int(step.from), int(step.event)}), PhaseName(step.from));
            // Entered after the check above, so a second step for the same phase and event is
            // found when the loop comes to it.
            seen.insert({int(step.from), int(step.event)});
            // Comparing addresses proves that the lookup returns this very entry and not another
            // one with equal contents.
            QCOMPARE(StepFor(step.from, step.event), &step);
            // Gathered over the whole table before it is judged, since the step into a phase may
            // stand after the steps out of it.
            reached.insert(int(step.to));
            // Nothing leaves Finished; every unit under way can end.
            QVERIFY(step.from != RunPhase::Finished);
        }
        // Tests both directions: a phase with a unit under way has to accept UnitEnds, and any
        // other phase listed has to lack it, so a unit cannot be ended twice or before it exists.
        for (RunPhase p : All) {
            // A phase that no step enters would be dead; the message names it.
            QVERIFY2(reached.contains(int(p)), PhaseName(p));
            if (UnitUnderWay(p))
                QVERIFY2(StepFor(p, RunEvent::UnitEnds), PhaseName(p));
            else
                QVERIFY2(!StepFor(p, RunEvent::UnitEnds), PhaseName(p));
        }
        // Steps a run must never take.
        QVERIFY(!StepFor(RunPhase::Made, RunEvent::UnitEnds));
        // The neighbouring phases wait for a port to return, but here frames have already gone
        // out, so the loss has to end the unit.
        QVERIFY(!StepFor(RunPhase::Transferring, RunEvent::Gone));  // a line lost mid-transfer is no port going
        // A unit that is ending has to be finished before another can start.
        QVERIFY(!StepFor(RunPhase::Ending, RunEvent::Start));
        QVERIFY(!StepFor(RunPhase::Finished, RunEvent::NextUnit));
    }

    // Rows vary one fact at a time from a plain repeating unit. They fix two separate answers:
    // whether what ended counts as a unit, and whose word, if any, ends the run. RunLastWord::None
    // means that the run goes on.
    void whatFollowsAUnit_data()
    {
        QTest::addColumn<UnitEndFacts>("facts");
        QTest::addColumn<bool>("isUnit");
        QTest::addColumn<RunLastWord>("last");
        // The usual starting point: a repeating run whose transfer began, with the other facts at
        // their defaults.
        const auto repeat = [](std::function<void(UnitEndFacts &)> more = {}) {
            UnitEndFacts f;
            f.repeat = true;
            f.began = true;
            if (more)
                more(f);
            return f;
        };
        // Without repeat, any result is the run's own, here a refusal.
        QTest::addRow("once: the unit is the run") << UnitEndFacts{false, 0, 0, FlashResult::Refused, true}
                                                   << true << RunLastWord::ThisUnit;
        // With no count to reach and nothing asking for an end, a repeating run goes on to the
        // next device.
        QTest::addRow("repeat: the next") << repeat() << true << RunLastWord::None;
        // A failed device does not stop a repeating run; the failure is still a unit.
        QTest::addRow("repeat, failed: the next") << repeat([](auto &f) { f.result = FlashResult::Refused; }) << true
                                                  << RunLastWord::None;
        // Two were updated before and this one makes three, which is the count asked for.
        QTest::addRow("count reached by this unit") << repeat([](auto &f) { f.count = 3, f.updatedBefore = 2; })
                                                    << true << RunLastWord::CountReached;
        // The same numbers, but a time-out adds nothing to the two already updated, so the third
        // is still owed and the run continues.
        QTest::addRow("count not reached by a failed unit")
            << repeat([](auto &f) { f.count = 3, f.updatedBefore = 2, f.result = FlashResult::Timeout; }) << true
            << RunLastWord::None;
        // An interruption ends the run even when it is set to repeat.
        QTest::addRow("interrupted: the run ends with it")
            << repeat([](auto &f) { f.result = FlashResult::Interrupted; }) << true << RunLastWord::ThisUnit;
        // Nothing had begun, so there is no unit to count, yet the run still ends with this
        // result's own words.
        QTest::addRow("interrupted while the next device was awaited: no unit")
            << repeat([](auto &f) { f.result = FlashResult::Interrupted, f.began = false; }) << false
            << RunLastWord::ThisUnit;
        // Nothing had begun and the port may come back for the next device, so this neither counts
        // nor ends the run.
        QTest::addRow("port gone and not back, no device had answered: no unit")
            << repeat([](auto &f) { f.result = FlashResult::PortError, f.began = false; }) << false << RunLastWord::None;
        // Shows that `began` alone does not decide what a unit is: a device that never answered
        // its reset counts as a failed one.
        QTest::addRow("reset time-out before any answer: a unit")
            << repeat([](auto &f) { f.result = FlashResult::ResetTimeout, f.began = false; }) << true
            << RunLastWord::None;
        // The same port error as two rows above, but at the first opening. It counts as a unit and
        // ends the run, because the port never worked at all.
        QTest::addRow("the first opening failed: a unit, and the end")
            << repeat([](auto &f) { f.result = FlashResult::PortError, f.began = false, f.firstOpenFailed = true, f.last = true; })
            << true << RunLastWord::ThisUnit;
        // Ends the run without `last` being set: the result alone is enough.
        QTest::addRow("reset command failed: the port stops")
            << repeat([](auto &f) { f.result = FlashResult::ResetFailed; }) << true << RunLastWord::ThisUnit;
        // The unit is counted first, and the request then supplies the run's last word.
        QTest::addRow("end requested during a unit: the unit, then the request")
            << repeat([](auto &f) { f.endRequested = true; }) << true << RunLastWord::Requested;
        // The request ends the run just the same, but with nothing begun there is no unit to count
        // beside it.
        QTest::addRow("end requested while waiting: no unit")
            << repeat([](auto &f) { f.endRequested = true, f.began = false, f.result = FlashResult::FileError; })
            << false << RunLastWord::Requested;
        // The unit ended normally before the signal took effect. It therefore keeps its own
        // result, and the run's word is Interrupted and not ThisUnit.
        QTest::addRow("a signal between units") << repeat([](auto &f) { f.signalled = true; }) << true
                                                << RunLastWord::Interrupted;
        // Counts although no transfer began, and `last` is what ends the repeating run.
        QTest::addRow("no ID to give: the port stops")
            << repeat([](auto &f) { f.result = FlashResult::NoId, f.began = false, f.last = true; }) << true
            << RunLastWord::ThisUnit;
    }
    // Feeds the facts to WhatFollows() and checks its three answers.
    void whatFollowsAUnit()
    {
        QFETCH(UnitEndFacts, facts);
        QFETCH(bool, isUnit);
        QFETCH(RunLastWord, last);
        const AfterUnitStep step = WhatFollows(facts);
        QCOMPARE(step.isUnit, isUnit);
        // Worked out here and not given in a column: an ending that is no unit can never be an
        // updated one, whatever its result says.
        QCOMPARE(step.updated, isUnit && facts.result == FlashResult::Updated);
        QCOMPARE(step.last, last);
    }

    // The run's last word once what follows a unit ends it: the unit's own, or what ended the run
    // in its place.
    void lastWord_data()
    {
        // A row gives the step, the unit's result and the signal; the other six columns are what
        // the run's end has to say.
        QTest::addColumn<AfterUnitStep>("step");
        QTest::addColumn<FlashResult>("unitResult");
        QTest::addColumn<int>("signal");
        QTest::addColumn<FlashResult>("result");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("own");
        QTest::addColumn<long>("unit");
        QTest::addColumn<bool>("stopped");
        // Sets the two members the rows differ in; `updated` stays at its default.
        const auto step = [](RunLastWord last, bool isUnit = true) {
            AfterUnitStep s;
            s.isUnit = isUnit;
            s.last = last;
            return s;
        };
        // The unit's result, exit code, message and number pass through unchanged, and the run was
        // not stopped from outside.
        QTest::newRow("the unit's own") << step(RunLastWord::ThisUnit) << FlashResult::Refused << 0
                                        << FlashResult::Refused << 1 << "refused" << false << 4L << false;
        // The exit code is 128 plus the signal, as shells report it: 128 + 2 = 130. The unit's
        // words stay, but the run counts as stopped.
        QTest::newRow("the unit interrupted: stopped") << step(RunLastWord::ThisUnit) << FlashResult::Interrupted << 2
                                                       << FlashResult::Interrupted << 130 << "refused" << false << 4L
                                                       << true;
        // As the row before, but the number 4 that the unit was given has to be cleared to 0,
        // since nothing became a unit.
        QTest::newRow("the wait interrupted: no unit") << step(RunLastWord::ThisUnit, false) << FlashResult::Interrupted
                                                       << 2 << FlashResult::Interrupted << 130 << "refused" << false
                                                       << 0L << true;
        // The unit was updated, yet the run ends with the request's result, exit code and message.
        // The unit's number stays, as the unit itself did happen.
        QTest::newRow("requested after a unit")
            << step(RunLastWord::Requested) << FlashResult::Updated << 0 << FlashResult::FileError << 2
            << "a.hex changed on the disk" << true << 4L << true;
        // The request's words again, this time with the number cleared. The port error of the
        // broken-off wait must not show through.
        QTest::newRow("requested while waiting: no unit")
            << step(RunLastWord::Requested, false) << FlashResult::PortError << 0 << FlashResult::FileError << 2
            << "a.hex changed on the disk" << true << 0L << true;
        // The words are neither the unit's nor a request's but the run's own sentence about
        // waiting. The exit code is 128 + 15 = 143, although the unit was updated.
        QTest::newRow("a signal between units")
            << step(RunLastWord::Interrupted) << FlashResult::Updated << 15 << FlashResult::Interrupted << 143
            << "Interrupted while waiting for the next device." << false << 4L << true;
        // The counts set in the test are 3 updated, 1 failed and 1 interrupted; the text adds the
        // last two and says "2 failed". Reaching the count is a normal end, so the exit code is 0.
        QTest::newRow("the count reached") << step(RunLastWord::CountReached) << FlashResult::Updated << 0
                                           << FlashResult::Updated << 0 << "3 devices updated, 2 failed" << false
                                           << 4L << false;
    }
    // Gives every row the same finished unit, apart from its result and exit code, so that any
    // difference in the end comes from the step, the request or the signal.
    void lastWord()
    {
        QFETCH(AfterUnitStep, step);
        QFETCH(FlashResult, unitResult);
        QFETCH(int, signal);
        QFETCH(FlashResult, result);
        QFETCH(int, exit);
        QFETCH(QString, message);
        QFETCH(bool, own);
        QFETCH(long, unit);
        QFETCH(bool, stopped);
        FlashOutcome told;
        told.result = unitResult;
        // A signal's exit code depends on which signal it was, so it cannot come from the table of
        // results.
        told.exitCode = unitResult == FlashResult::Interrupted ? ExitSignalBase + signal : InfoOf(unitResult).exit;
        // The same words even for an updated unit: a row can then tell whether the unit's message
        // came through or was replaced.
        told.message = QStringLiteral("refused");
        told.unit = 4;
        told.uuid = QStringLiteral("u-1");
        // Present only for the step that needs it, so the other rows also show that the last word
        // can be found without a request.
        const std::optional<EndRequest> request =
            step.last == RunLastWord::Requested
                ? std::optional<EndRequest>(EndRequest{FlashResult::FileError, ExitUsage, "a.hex changed on the disk", true})
                : std::nullopt;
        // Interrupted is kept apart from failed here, to see that the closing text brings them
        // together.
        UnitCounts counts;
        counts.updated = 3;
        counts.failed = 1;
        counts.interrupted = 1;
        const RunEnd end = LastWord(step, told, request, signal, counts);
        QCOMPARE(end.outcome.result, result);
        QCOMPARE(end.outcome.exitCode, exit);
        QCOMPARE(end.outcome.message, message);
        QCOMPARE(end.outcome.own, own);
        QCOMPARE(end.outcome.unit, unit);
        QCOMPARE(end.stopped, stopped);
        QCOMPARE(end.outcome.uuid, told.uuid);  // the rest is the unit's
    }

    // Adds five outcomes to one set of counts and checks the totals.
    void unitsCounted()
    {
        UnitCounts c;
        // Sets the three things that are counted and leaves the rest of the outcome at its
        // defaults.
        const auto unit = [](FlashResult r, std::uint64_t frames, long resends) {
            FlashOutcome o;
            o.result = r;
            o.figures.frame = frames;
            o.figures.resends = resends;
            return o;
        };
        // The frames add up to 40 + 7 + 3 + 40 + 0 = 90 and the resends to 2 + 10 = 12, so failed
        // and interrupted units count there too. Refused and ResetTimeout make the two failures;
        // the interrupted unit is counted by itself, and 2 + 2 + 1 gives the five units.
        for (const FlashOutcome &o : {unit(FlashResult::Updated, 40, 2), unit(FlashResult::Refused, 7, 10),
                                      unit(FlashResult::Interrupted, 3, 0), unit(FlashResult::Updated, 40, 0),
                                      unit(FlashResult::ResetTimeout, 0, 0)})
            CountUnit(c, o);
        QCOMPARE(c.units, 5L);
        QCOMPARE(c.updated, 2L);
        QCOMPARE(c.failed, 2L);
        QCOMPARE(c.interrupted, 1L);
        QCOMPARE(c.frames, std::uint64_t(90));
        QCOMPARE(c.resends, 12L);
    }

    // What a unit's ticket answers when asked for its ID, and the image it lays out for it.
    void ticketAsks_data()
    {
        // The first two columns build the rig; the others are the ticket's answer.
        QTest::addColumn<QString>("source");  // a counter's first number, "scanner", or "" for none
        QTest::addColumn<QString>("patch");
        QTest::addColumn<store::Reservation::Kind>("kind");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("why");     // a part of it
        using K = store::Reservation::Kind;
        // No ID is needed, so the answer is Given with an empty ID: the unit may go ahead at once.
        QTest::newRow("no source: the file's image") << "" << "" << K::Given << "" << "";
        QTest::newRow("a counter") << "7" << "" << K::Given << "7" << "";
        // The ID stays "7" in the answer; padding to two digits happens in the image alone.
        QTest::newRow("a counter, written into the image") << "7" << "0x10,dec:2" << K::Given << "7" << "";
        // Waiting is not a failure: the unit may ask again later. The slot also requires that a
        // reason comes with it.
        QTest::newRow("a scanner without a code: wait") << "scanner" << "" << K::Wait << "" << "";
        // Two digits do not fit a place of one. The ID is reported all the same, and the reason
        // has to name it, so that the operator can see which one did not fit.
        QTest::newRow("an ID too long for its place") << "10" << "0x10,dec:1" << K::Failed << "10" << "10";
        // The image has a place to fill and nothing to fill it with, so the unit must not go out
        // with that place unwritten.
        QTest::newRow("a place, but no source") << "" << "0x10,dec:2" << K::Failed << "" << "no ID";
    }
    // Follows a ticket from a new unit through the question to the outcome it fills in.
    void ticketAsks()
    {
        QFETCH(QString, source);
        QFETCH(QString, patch);
        QFETCH(store::Reservation::Kind, kind);
        QFETCH(QString, id);
        QFETCH(QString, why);
        TicketRig rig(source, patch);
        UnitTicket ticket(rig.settings);
        // Holds before any unit exists: whether frames come from a laid-out image depends on the
        // plan in the settings and not on the ID.
        QCOMPARE(ticket.frameSource() != nullptr, !patch.isEmpty());
        // Begins the unit and gives it its uuid, which is there before an ID is asked for.
        ticket.newUnit();
        QVERIFY(!ticket.uuid().isEmpty());
        const UnitTicket::Asked asked = ticket.ask();
        QCOMPARE(asked.kind, kind);
        QCOMPARE(asked.id, id);
        // An empty string is contained in every string, so rows without an expected part check
        // nothing here; the next check covers the waiting case.
        QVERIFY2(asked.why.contains(why), qPrintable(asked.why));
        if (kind == store::Reservation::Kind::Wait)
            QVERIFY(!asked.why.isEmpty());
        // Without a given ID there is nothing to put into an outcome, so the rest applies to given
        // IDs alone.
        if (kind != store::Reservation::Kind::Given)
            return;
        FlashOutcome o;
        // One frame is said to have gone out. With none, the patch would be left out of the
        // outcome, as the test of the record shows.
        ticket.fill(o, 1);
        QCOMPARE(o.uuid, ticket.uuid());
        QCOMPARE(o.unitId, id);
        if (patch.isEmpty()) {
            // An unpatched unit got the file's own image, so it reports no patch and the digest
            // from the settings.
            QVERIFY(o.patch.isEmpty());
            QCOMPARE(o.imageSha256, QStringLiteral("f11e"));
        } else {
            // The number 7 in two decimal digits is the text "07", and its ASCII bytes are 0x30
            // and 0x37.
            QVERIFY2(o.patch.endsWith("=3037"), qPrintable(o.patch));  // "07"
            // The digest of this unit's own image: a SHA-256 in hex has 64 characters, which the
            // marker in the settings has not.
            QCOMPARE(o.imageSha256.size(), 64);
        }
    }

    // How a unit's ID is settled: the next unit's ID tells whether it was kept or went back.
    void ticketSettles_data()
    {
        // Rows name the first ID, what happens to it, and the ID the following unit gets. An equal
        // number means that the first one went back.
        QTest::addColumn<QString>("first");  // the counter's first number
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("next");
        QTest::newRow("updated: kept") << "1" << "" << "updated" << "2";
        QTest::newRow("failed: back for the next unit") << "1" << "" << "failed" << "1";
        // The ticket is never told whether the unit succeeded; giving back alone has to free the
        // ID.
        QTest::newRow("cut off by the run's end: back") << "1" << "" << "cut off" << "1";
        // Giving back after the ID was settled must not undo it, or two devices would carry the
        // number 1.
        QTest::newRow("updated, then the run ends: kept") << "1" << "" << "updated, then cut off" << "2";
        // An ID that could not be written was still reserved, so it has to be returned like any
        // other and comes up again as 10.
        QTest::newRow("too long for its place: back") << "10" << "0x10,dec:1" << "failed" << "10";
    }
    // Uses one ticket up in an inner scope, then asks the same source through a second one.
    void ticketSettles()
    {
        QFETCH(QString, first);
        QFETCH(QString, patch);
        QFETCH(QString, end);
        QFETCH(QString, next);
        // Outlives both tickets, so the counter and its file carry the state from one to the
        // other.
        TicketRig rig(first, patch);
        {
            // This ticket is destroyed before the later one asks, so the two never hold an ID at
            // the same time.
            UnitTicket ticket(rig.settings);
            ticket.newUnit();
            QCOMPARE(ticket.ask().id, first);
            FlashOutcome o;
            // The ID is in the outcome even when no frame went out.
            ticket.fill(o, 0);
            QCOMPARE(o.unitId, first);
            // "updated, then cut off" matches here and again at the cut-off check below, so it
            // settles first and gives back second. Plain "cut off" skips the settling. An empty
            // answer from settle() means that there was nothing to complain of.
            if (end.startsWith("updated"))
                QCOMPARE(ticket.settle(true), QString());
            else if (end == "failed")
                QCOMPARE(ticket.settle(false), QString());
            if (end.endsWith("cut off"))
                ticket.giveBack();
        }
        // Has a unit of its own but the same source, so the number it gets shows what the source
        // remembers.
        UnitTicket later(rig.settings);
        later.newUnit();
        QCOMPARE(later.ask().id, next);
    }

    // What a record keeps of a unit's image: what was written once frames went, the digest once updated.
    void ticketRecord_data()
    {
        // Frames sent and the result go in; whether the patch and the digest are recorded comes
        // out.
        QTest::addColumn<quint64>("frames");
        QTest::addColumn<FlashResult>("result");
        QTest::addColumn<bool>("patch");
        QTest::addColumn<bool>("digest");
        // Five frames went and the device accepted them all, so both what was written and the
        // digest of the whole image are true of it.
        QTest::newRow("updated") << quint64(5) << FlashResult::Updated << true << true;
        // Some of the image is on the device, so the patch is worth recording, but the digest
        // would claim an image that is not complete there.
        QTest::newRow("failed after frames went") << quint64(5) << FlashResult::Refused << true << false;
        // Nothing reached the device, so neither may appear.
        QTest::newRow("failed before any frame") << quint64(0) << FlashResult::ResetTimeout << false << false;
    }
    // The ID has to be in the outcome in all three cases, whatever happened to the image.
    void ticketRecord()
    {
        QFETCH(quint64, frames);
        QFETCH(FlashResult, result);
        QFETCH(bool, patch);
        QFETCH(bool, digest);
        TicketRig rig("7", "0x10,dec:2");
        UnitTicket ticket(rig.settings);
        ticket.newUnit();
        QCOMPARE(ticket.ask().kind, store::Reservation::Kind::Given);
        FlashOutcome o;
        // Set before the ticket fills in the rest, because the result decides whether the digest
        // is recorded.
        o.result = result;
        ticket.fill(o, frames);
        QCOMPARE(o.unitId, QStringLiteral("7"));
        QCOMPARE(!o.patch.isEmpty(), patch);
        QCOMPARE(!o.imageSha256.isEmpty(), digest);
    }

    // A unit's wait for its ID: why the port rests said once for each reason, the ID kept once given.
    void idWait_data()
    {
        // A step is an answer the source will give, or the start of another unit.
        QTest::addColumn<QStringList>("steps");  // the source's answers; "new unit" between units
        QTest::addColumn<QStringList>("heard");
        QTest::addColumn<QString>("unitId");     // the port's, at the end
        QTest::addColumn<QString>("waiting");
        QTest::newRow("given at once") << QStringList{"given:7"} << QStringList{} << "7" << "";
        // Three waits with one reason make one line, so a port that keeps asking does not flood
        // the listener.
        QTest::newRow("the same reason, said once")
            << QStringList{"wait:the store is away", "wait:the store is away", "wait:the store is away"}
            << QStringList{"info|the store is away|own"} << "" << "the store is away";
        // The comparison is with the last reason said and not with all earlier ones, so going back
        // to "away" is news again.
        QTest::newRow("another reason is said, and the first again")
            << QStringList{"wait:away", "wait:scan the board", "wait:away"}
            << QStringList{"info|away|own", "info|scan the board|own", "info|away|own"} << "" << "away";
        // Once the ID is there, the waiting text is cleared, since it would otherwise go on
        // showing a reason that no longer holds.
        QTest::newRow("waited, then given") << QStringList{"wait:away", "wait:away", "given:7"}
                                            << QStringList{"info|away|own"} << "7" << "";
        // The new unit forgets what was said before. The port still shows ID 7 while the new unit
        // waits, as no new one has replaced it.
        QTest::newRow("a new unit says it again")
            << QStringList{"wait:away", "given:7", "new unit", "wait:away"}
            << QStringList{"info|away|own", "info|away|own"} << "7" << "away";
        // The reason for the failure does not go to the listener here. It comes back in the
        // answer, and the wait is over.
        QTest::newRow("none to give: no longer waiting") << QStringList{"wait:away", "failed:the list is used up"}
                                                         << QStringList{"info|away|own"} << "" << "";
    }
    // Plays the steps against a scripted source and then looks at what was said and at what the
    // port shows.
    void idWait()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, heard);
        QFETCH(QString, unitId);
        QFETCH(QString, waiting);
        auto ids = std::make_shared<ScriptedIds>();
        FlashSettings settings;
        settings.port = QStringLiteral("/dev/ttyTEST");
        settings.ids = ids;
        UnitTicket ticket(settings);
        Heard listener;
        RunVoice voice;
        // A plain pointer; the listener is declared before the voice and so outlives it.
        voice.listener = &listener;
        PortState state;
        IdWait wait(ticket, voice, state);
        ticket.newUnit();
        for (const QString &step : steps) {
            if (step == "new unit") {
                // The ticket and the wait both keep something of the unit, so both have to be
                // told, or an old ID or an old reason would carry over.
                ticket.newUnit();
                wait.newUnit();
                continue;
            }
            // One answer is supplied for one question, so the script cannot run dry.
            ids->script << step;
            const UnitTicket::Asked asked = wait.ask();
            // After an answer to wait, the unit rests until it is due to ask again.
            if (asked.kind == store::Reservation::Kind::Wait)
                wait.rest();
            // The source's reason has to arrive unchanged, as it becomes the words of the unit's
            // end.
            if (asked.kind == store::Reservation::Kind::Failed)
                QCOMPARE(asked.why, step.section(':', 1));
        }
        QCOMPARE(listener.lines, heard);
        QCOMPARE(state.unitId, unitId);
        QCOMPARE(state.waiting, waiting);
    }

    // A unit that waits asks its source again every few ticks, counted from when it began to rest.
    void idWaitPolls()
    {
        // Neither a source nor a patch: the ticket is there because the wait needs one and is
        // never asked.
        TicketRig rig("", "");
        UnitTicket ticket(rig.settings);
        RunVoice voice;
        PortState state;
        IdWait wait(ticket, voice, state);
        QList<bool> due;
        // A call counts as one tick, so asking has a side effect. Over two full periods the answer
        // is true at the end of each: with a period of 5, at indexes 4 and 9.
        for (int i = 0; i < 2 * IdWait::PollTicks; ++i)
            due << wait.due();
        QCOMPARE(due.count(true), 2);
        QVERIFY(due[IdWait::PollTicks - 1] && due.last());
        // Brings the count to one tick short of being due.
        for (int i = 0; i < IdWait::PollTicks - 1; ++i)
            QVERIFY(!wait.due());
        // Without this the next call would be the last tick of the period and answer true; resting
        // sets the count back.
        wait.rest();
        QVERIFY(!wait.due());  // a rest begins the count again
    }

    // What follows a unit's end, done in order: the ID settled, the unit numbered, counted and told,
    // a request made while it was told taken, and the run's last word.
    void unitEnd_data()
    {
        // The first six columns set up the unit and its surroundings; the other five say what has
        // to follow.
        QTest::addColumn<bool>("repeat");
        QTest::addColumn<long>("count");
        QTest::addColumn<bool>("numbered");      // by the report, whose last unit was 41
        QTest::addColumn<FlashResult>("result");
        QTest::addColumn<bool>("began");
        QTest::addColumn<bool>("askEndWhenTold");  // recording the unit asks for the run's end
        QTest::addColumn<long>("unit");          // the number it was told with; 0: not told
        QTest::addColumn<bool>("ends");          // the run ends; else the next unit follows
        QTest::addColumn<FlashResult>("lastWord");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<QString>("nextId");     // the counter's next: kept or given back
        using R = FlashResult;
        // The unit is number 1 as nothing numbers it otherwise, and the counter moves on to 2
        // because ID 1 is now on a device.
        QTest::newRow("one unit, updated: the run ends with it")
            << false << 0L << false << R::Updated << true << false << 1L << true << R::Updated << false << "2";
        QTest::newRow("repeat, updated: the next unit")
            << true << 0L << false << R::Updated << true << false << 1L << false << R::Updated << false << "2";
        // The report's last unit was 41, so this one is 42. Its number and its ID are separate:
        // the ID is still the counter's 1.
        QTest::newRow("repeat, numbered by the report")
            << true << 0L << true << R::Updated << true << false << 42L << false << R::Updated << false << "2";
        // The unit is numbered and told like any other, but its ID is free again for the next
        // device.
        QTest::newRow("repeat, failed: its ID back") << true << 0L << false << R::Refused << true << false << 1L
                                                     << false << R::Refused << false << "1";
        // A count of 1 is reached by the first update, so the run ends although it repeats.
        QTest::newRow("repeat, the count reached")
            << true << 1L << false << R::Updated << true << false << 1L << true << R::Updated << false << "2";
        // Not told and not counted, and its ID goes back. The last-word column is not looked at in
        // rows where the run goes on.
        QTest::newRow("repeat, a wait no device answered is no unit")
            << true << 0L << false << R::PortError << false << false << 0L << false << R::PortError << false << "1";
        // The request arrives while the unit is being told and still ends the run. The unit was
        // already updated and settled by then, so its ID stays used.
        QTest::newRow("repeat, the report asks for the end while told")
            << true << 0L << false << R::Updated << true << true << 1L << true << R::FileError << true << "2";
        // A run of one unit ends with that unit anyway, so the request changes neither the result
        // nor whether the run counts as stopped.
        QTest::newRow("one unit, the end asked while told: the unit's word")
            << false << 0L << false << R::Refused << true << true << 1L << true << R::Refused << false << "1";
    }
    // Takes a unit through its end in the order the parts need: an ID is asked for, the ending is
    // noted, the outcome is made, and then what follows is carried out.
    void unitEnd()
    {
        QFETCH(bool, repeat);
        QFETCH(long, count);
        QFETCH(bool, numbered);
        QFETCH(FlashResult, result);
        QFETCH(bool, began);
        QFETCH(bool, askEndWhenTold);
        QFETCH(long, unit);
        QFETCH(bool, ends);
        QFETCH(FlashResult, lastWord);
        QFETCH(bool, stopped);
        QFETCH(QString, nextId);
        TicketRig rig("1", "");
        // Set before the ticket and the unit's end are built on these settings.
        rig.settings.repeat = repeat;
        rig.settings.count = count;
        // Left null otherwise, and units are then numbered from 1.
        if (numbered)
            rig.settings.numbers = std::make_shared<UnitNumbers>(41);
        RunVoice voice;
        // The port is never opened by this test. It is here because making an outcome needs a
        // PortReturn, and that is built from a port and an opener.
        ostra::TComPort port;
        PortOpener opener(port);
        PortReturn comeback(rig.settings, port, opener, voice);
        {
            UnitTicket ticket(rig.settings);
            UnitEnd end(rig.settings, ticket, voice);
            // An ID has to be held at this point, as settling it is one of the things checked.
            ticket.newUnit();
            QCOMPARE(ticket.ask().id, QStringLiteral("1"));
            UnitSoFar so;
            // Decides whether a port error counts as a unit.
            so.transferBegan = began;
            so.sent.frame = 4;
            FlashFigures figures;
            figures.frame = 4;
            // Notes how the unit ended. The outcome made next takes its result and words from
            // here, so this has to come first.
            end.ended(UnitEnding{result, InfoOf(result).exit, QStringLiteral("its words"), false, false});
            const FlashOutcome &made = end.makeOutcome(so, comeback, figures);
            QCOMPARE(made.result, result);
            QCOMPARE(made.message, QStringLiteral("its words"));
            QCOMPARE(made.unitId, QStringLiteral("1"));
            QCOMPARE(made.device, QStringLiteral("/dev/ttyTEST"));
            QCOMPARE(made.figures.frame, std::uint64_t(4));

            PortState state;
            // Lives outside the callback, which may fill it while the unit is being told. It has
            // to be looked at after the telling and not before.
            std::optional<EndRequest> request;
            QList<FlashOutcome> told;
            // The callback stands for whoever records the unit. A check that fails inside it
            // leaves the callback alone; the slot runs on, but the row is still marked as failed.
            const auto runEnd = end.follow(state, so, request, 0, [&](const FlashOutcome &o) {
                // Counted before it is told, as a front end shows it.
                QCOMPARE(state.counts.units, 1L);
                // The port's state already holds this unit, with its number, when the listener
                // hears of it.
                QCOMPARE(state.lastUnit->unit, o.unit);
                told << o;
                if (askEndWhenTold)
                    request = EndRequest{FlashResult::FileError, ExitUsage, QStringLiteral("no report"), true};
            });
            // An ending that is no unit must not reach the callback at all.
            QCOMPARE(told.size(), unit > 0 ? 1 : 0);
            if (unit > 0)
                QCOMPARE(told[0].unit, unit);
            // Counting and telling go together: both happen or neither does.
            QCOMPARE(state.counts.units, unit > 0 ? 1L : 0L);
            QCOMPARE(runEnd.has_value(), ends);
            // While the run goes on there is no end to look into.
            if (runEnd) {
                QCOMPARE(runEnd->outcome.result, lastWord);
                QCOMPARE(runEnd->stopped, stopped);
            }
        }
        // Asks the counter after the first ticket is gone: 2 if ID 1 was kept, 1 if it came back.
        UnitTicket later(rig.settings);
        later.newUnit();
        QCOMPARE(later.ask().id, nextId);
    }

    // The controller's status line and notices as one stream of messages: each said once.
    void voice_data()
    {
        // Steps are written as text: the first word picks the call, the second the kind, and the
        // rest is the message.
        QTest::addColumn<QStringList>("told");  // "status KIND text", "notice KIND text", "progress", "anew", "own text"
        QTest::addColumn<QStringList>("heard");
        // The same status twice in a row is one message.
        QTest::newRow("a status once") << QStringList{"status Opened open", "status Opened open"}
                                       << QStringList{"info|open"};
        // Just the last status is remembered, so "hello" is said again once "boot" has come
        // between.
        QTest::newRow("a status again after another")
            << QStringList{"status Connected hello", "status BootMode boot", "status Connected hello"}
            << QStringList{"info|hello", "info|boot", "info|hello"};
        // Starting anew forgets the last status. Without that, a second attempt failing in the
        // same way would look as if nothing had happened.
        QTest::newRow("a status again for a new attempt")
            << QStringList{"status OpenFailed no", "anew", "status OpenFailed no"}
            << QStringList{"error|no", "error|no"};
        // Neither a loading percentage nor an abort becomes a message here.
        QTest::newRow("progress and the end are told elsewhere")
            << QStringList{"status Loaded 3%", "status Aborted stop"} << QStringList{};
        // The notice is dropped because it follows the Updated status directly, although "done"
        // and "Done!" differ: the kinds are compared and not the words.
        QTest::newRow("the update's notice repeats its status")
            << QStringList{"status Updated done", "notice Updated Done!"} << QStringList{"info|done"};
        // With another message in between, the notice no longer repeats the line before it, so it
        // is said.
        QTest::newRow("the update's notice after something else")
            << QStringList{"status Updated done", "own note", "notice Updated Done!"}
            << QStringList{"info|done", "info|note|own", "notice|Done!"};
        // Progress is no line of its own in this list, yet it is enough to separate the status
        // from the notice.
        QTest::newRow("the update's notice after progress")
            << QStringList{"status Updated done", "progress", "notice Updated Done!"}
            << QStringList{"info|done", "notice|Done!"};
        // Asking for a reset is a notice; the two failures are errors.
        QTest::newRow("notices") << QStringList{"notice PleaseReset reset it", "notice OpenFailed cannot", "notice PortError lost"}
                                 << QStringList{"notice|reset it", "error|cannot", "error|lost"};
        // A carriage return with a line feed becomes one line end, not two, and a lone carriage
        // return becomes one as well, so listeners see "\n" alone.
        QTest::newRow("line ends") << QStringList{"own a\r\nb\rc"} << QStringList{"info|a\nb\nc|own"};
    }
    // Translates the text steps into calls on one voice, which keeps its memory from step to step.
    void voice()
    {
        QFETCH(QStringList, told);
        QFETCH(QStringList, heard);
        // Looked up with value(), which gives the enum's zero value for a name that is missing, so
        // a kind used in a row has to be listed here.
        const QMap<QString, ostra::TStatusKind> statuses{
            {"Opened", ostra::TStatusKind::Opened},     {"OpenFailed", ostra::TStatusKind::OpenFailed},
            {"Connected", ostra::TStatusKind::Connected}, {"BootMode", ostra::TStatusKind::BootMode},
            {"Loaded", ostra::TStatusKind::Loaded},     {"Updated", ostra::TStatusKind::Updated},
            {"Aborted", ostra::TStatusKind::Aborted}};
        const QMap<QString, ostra::TNoticeKind> notices{{"PleaseReset", ostra::TNoticeKind::PleaseReset},
                                                        {"OpenFailed", ostra::TNoticeKind::OpenFailed},
                                                        {"Updated", ostra::TNoticeKind::Updated},
                                                        {"PortError", ostra::TNoticeKind::PortError}};
        Heard listener;
        RunVoice voice;
        voice.listener = &listener;
        for (const QString &t : told) {
            // The third part runs to the end of the string, so a message may hold spaces.
            const QString what = t.section(' ', 0, 0), kind = t.section(' ', 1, 1), text = t.section(' ', 2);
            // The last branch takes whatever is left, in practice "own", and there the text
            // already starts at the second word, as there is no kind.
            if (what == "status")
                voice.status(statuses.value(kind), text);
            else if (what == "notice")
                voice.notice(notices.value(kind), text);
            else if (what == "progress")
                voice.progress(100, 3, FlashFigures{});
            else if (what == "anew")
                voice.statusAnew();
            else
                voice.sayOwn(Severity::Info, t.section(' ', 1));
        }
        QCOMPARE(listener.lines, heard);
    }

    // A transfer's own count and time: from its first frame, resends apart.
    void transferTally()
    {
        TransferTally t;
        const TransferTally::Clock::time_point t0{std::chrono::hours(1)};
        // The end is set first, to show that an end without a first frame still gives no time.
        t.end = t0 + 5s;
        QCOMPARE(t.seconds(), 0.0);  // nothing went out
        // The flag says whether the frame is a resend. This first frame, at 1 s, starts the clock,
        // not t0.
        t.sent(false, t0 + 1s);
        // Counts as a resend and leaves the number of frames alone.
        t.sent(true, t0 + 2s);
        t.sent(false, t0 + 3s);
        QCOMPARE(t.frame, std::uint64_t(2));
        QCOMPARE(t.resends, 1L);
        // From the first frame at 1 s to the end at 5 s.
        QCOMPARE(t.seconds(), 4.0);
        t.end = t0;  // ended before the first frame's time: no negative time
        QCOMPARE(t.seconds(), 0.0);
    }

    void resultsHaveOneNameEach()
    {
        // The event's, the record's and the operator's words, the exit class and the count, from one table.
        QCOMPARE(QByteArray(ResultName(FlashResult::Refused)), QByteArray("retries"));
        // One result has two names on purpose: readers of events and readers of records know it by
        // different words.
        QCOMPARE(QByteArray(RecordResultName(FlashResult::Refused)), QByteArray("refused"));
        // Record names need not be unique: the reset command's time-out is filed under the plain
        // word "timeout".
        QCOMPARE(QByteArray(RecordResultName(FlashResult::ResetCommandTimeout)), QByteArray("timeout"));
        QCOMPARE(InfoOf(FlashResult::Interrupted).count, ResultCount::Interrupted);
        QCOMPARE(InfoOf(FlashResult::Timeout).count, ResultCount::Failed);
        QCOMPARE(InfoOf(FlashResult::PortError).exit, int(ExitPort));
        // A set drops duplicates, so it has as many entries as there are results only if no two
        // share their words.
        QSet<QByteArray> words;
        // Counts from 0 to NoId, so NoId has to stay the last value and the values must have no
        // gaps; a result added after it would not be looked at.
        for (int r = 0; r <= int(FlashResult::NoId); ++r)
            words.insert(InfoOf(FlashResult(r)).words);
        QCOMPARE(words.size(), int(FlashResult::NoId) + 1);
    }

    void stopWords_data()
    {
        // A row gives the facts of a stop and then the full text, the result, the exit code and
        // whether the remark is the program's own.
        QTest::addColumn<StopFacts>("facts");
        QTest::addColumn<QString>("text");
        QTest::addColumn<FlashResult>("result");
        QTest::addColumn<int>("exit");
        QTest::addColumn<bool>("own");
        // The warning shared by stops that came after frames had gone out.
        const QString partly = QStringLiteral("the device was left partly written and must be updated again.");

        QTest::newRow("refused") << Facts(Stop::Refused, [](StopFacts &f) { f.count = 10; })
                                 << "The device refused frame 3 of 40 (line 4) 10 times in a row: " + partly
                                 << FlashResult::Refused << 1 << false;
        // A total of 0 means that it is unknown, so "of 40" is left out instead of reading "of 0".
        QTest::newRow("refused, frames unknown")
            << Facts(Stop::Refused, [](StopFacts &f) { f.count = 2; f.place.frames = 0; })
            << "The device refused frame 3 (line 4) 2 times in a row: " + partly << FlashResult::Refused << 1 << false;
        // 1500 ms is written as 1.5 s, without needless zeros.
        QTest::newRow("no answer") << Facts(Stop::NoAnswer, [](StopFacts &f) { f.limit = 1500ms; })
                                   << QStringLiteral("No answer from the device within 1.5 s of the port opening: "
                                                     "check that it is on this port, and reset it when asked.")
                                   << FlashResult::ResetTimeout << 4 << false;
        // Same result and exit code as silence; the words alone tell the operator that the device
        // did speak.
        QTest::newRow("no bootloader mode")
            << Facts(Stop::NoBootMode, [](StopFacts &f) { f.limit = 120s; })
            << QStringLiteral("The device answered but did not enter bootloader mode within 120 s of the port opening "
                              "(no \"!\" received).")
            << FlashResult::ResetTimeout << 4 << false;
        // Less than a second keeps its fraction: 250 ms becomes 0.25 s.
        QTest::newRow("frame time-out") << Facts(Stop::FrameTimeout, [](StopFacts &f) { f.limit = 250ms; })
                                        << "No answer from the device for 0.25 s to frame 3 of 40 (line 4): " + partly
                                        << FlashResult::Timeout << 4 << false;
        // 128 + 2 = 130. Frames had gone out, so the warning about a partly written device belongs
        // here.
        QTest::newRow("interrupted in transfer")
            << Facts(Stop::InterruptedTransfer, [](StopFacts &f) { f.signal = 2; })
            << "Interrupted at frame 3 of 40 (line 4): " + partly << FlashResult::Interrupted << 130 << false;
        // The place is set in the facts but stays out of the text, since nothing was sent and no
        // warning is due.
        QTest::newRow("interrupted before") << Facts(Stop::InterruptedBeforeTransfer, [](StopFacts &f) { f.signal = 15; })
                                            << QStringLiteral("Interrupted before the transfer began: no record was sent.")
                                            << FlashResult::Interrupted << 143 << false;
        QTest::newRow("interrupted, port gone")
            << Facts(Stop::InterruptedPortGone, [](StopFacts &f) { f.signal = 2; })
            << QStringLiteral("Interrupted while waiting for the port to come back: no record was sent.")
            << FlashResult::Interrupted << 130 << false;
        // One frame takes the singular.
        QTest::newRow("too long, one frame")
            << Facts(Stop::TooLong, [](StopFacts &f) { f.line = 7; f.maxLine = 521; f.place.frame = 1; })
            << "line 7 is longer than a frame holds (521 characters); the transfer stopped after 1 frame, and " + partly
            << FlashResult::TooLong << 1 << true;
        // Without a line number the text says "?", and zero frames take the plural.
        QTest::newRow("too long repacked, line unknown")
            << Facts(Stop::TooLong, [](StopFacts &f) { f.repacked = true; f.maxLine = 61; f.place.frame = 0; })
            << "line ? is longer than any record (61 characters); the transfer stopped after 0 frames, and " + partly
            << FlashResult::TooLong << 1 << true;
        // The counts differ, 39 against 40, so the text gives them as the proof.
        QTest::newRow("file changed, frames differ")
            << Facts(Stop::FileChanged, [](StopFacts &f) { f.file = "a.hex"; f.place = Place{39, 40, 0}; })
            << QStringLiteral("a.hex changed after it was checked (40 records then, 39 sent); the device must be "
                              "updated again.")
            << FlashResult::FileError << 2 << true;
        // The same comparison when records were repacked: the units are named as repacked frames,
        // and more than expected is a change as well.
        QTest::newRow("file changed, repacked frames differ")
            << Facts(Stop::FileChanged, [](StopFacts &f) { f.file = "a.hex"; f.repacked = true; f.place = Place{41, 40, 0}; })
            << QStringLiteral("a.hex changed after it was checked (40 repacked frames then, 41 sent); the device must be "
                              "updated again.")
            << FlashResult::FileError << 2 << true;
        // Here the counts are equal at 40 and would prove nothing, so the text falls back to the
        // digest.
        QTest::newRow("file changed, same frames")
            << Facts(Stop::FileChanged, [](StopFacts &f) { f.file = "a.hex"; f.place.frame = 40; f.sha256 = "ab12"; })
            << QStringLiteral("a.hex changed after it was checked (its SHA-256 then was ab12); the device must be "
                              "updated again.")
            << FlashResult::FileError << 2 << true;
        // Before the transfer the reason stands alone, with neither a place nor a warning.
        QTest::newRow("file error before transfer")
            << Facts(Stop::FileError, [](StopFacts &f) { f.what = "\"a.hex\": gone"; })
            << QStringLiteral("\"a.hex\": gone") << FlashResult::FileError << 2 << true;
        // Once the transfer has begun, the same stop gains the place and the warning.
        QTest::newRow("file error in transfer")
            << Facts(Stop::FileError, [](StopFacts &f) { f.what = "bad"; f.transferBegan = true; })
            << "bad at frame 3 of 40 (line 4): " + partly << FlashResult::FileError << 2 << true;
        QTest::newRow("link lost waiting")
            << Facts(Stop::LinkLost, [](StopFacts &f) { f.device = "/dev/x"; f.reason = "I/O error (errno 5)"; })
            << QStringLiteral("link lost while waiting for the device: /dev/x: I/O error (errno 5)")
            << FlashResult::PortError << 3 << true;
        // Beginning the transfer changes the wording from waiting to the frame reached, and the
        // advice follows on a line of its own.
        QTest::newRow("link lost in transfer, advice")
            << Facts(Stop::LinkLost, [](StopFacts &f) {
                   f.device = "tcp://h:1";
                   f.reason = "closed";
                   f.transferBegan = true;
                   f.advice = "Check it.";
               })
            << QStringLiteral("link lost at frame 3 of 40 (line 4): tcp://h:1: closed. The device was left partly "
                              "written and must be updated again.\nCheck it.")
            << FlashResult::PortError << 3 << true;
        // A port that stays away counts as a reset that never came about, exit code 4, and not as
        // the port error with 3.
        QTest::newRow("not back") << Facts(Stop::NotBack, [](StopFacts &f) { f.device = "/dev/x"; f.limit = 2s; })
                                  << QStringLiteral("/dev/x did not come back within 2 s of the port opening")
                                  << FlashResult::ResetTimeout << 4 << true;
        // One device takes the singular, and the failures are named even when there are none.
        QTest::newRow("count, one") << Facts(Stop::CountReached, [](StopFacts &f) { f.updated = 1; })
                                    << QStringLiteral("1 device updated, 0 failed") << FlashResult::Updated << 0 << false;
        QTest::newRow("count, two") << Facts(Stop::CountReached, [](StopFacts &f) { f.updated = 2; f.failed = 3; })
                                    << QStringLiteral("2 devices updated, 3 failed") << FlashResult::Updated << 0 << false;

        using End = ResetCommand::End;
        // Fills in every fact a reset command can have. The 30 s limit is always set, but it shows
        // up just in the text of the time-out.
        const auto command = [](End end, int code, const char *reason = "") {
            return Facts(Stop::ResetCommand, [=](StopFacts &f) {
                f.commandEnd = end;
                f.commandCode = code;
                f.commandReason = QString::fromLatin1(reason);
                f.command = "off 3";
                f.limit = 30s;
            });
        };
        // Shells use 127 for a command that was not found, so the text explains it instead of
        // reporting a plain failure.
        QTest::newRow("command not found")
            << command(End::NotFound, 127)
            << QStringLiteral("the reset command was not found (the shell's exit status 127): off 3")
            << FlashResult::ResetFailed << 2 << true;
        // Shells use 126 for a command that is there but cannot be executed.
        QTest::newRow("command cannot run")
            << command(End::CannotRun, 126)
            << QStringLiteral("the reset command cannot be run (the shell's exit status 126): off 3")
            << FlashResult::ResetFailed << 2 << true;
        QTest::newRow("command failed") << command(End::Failed, 5)
                                        << QStringLiteral("the reset command failed with exit status 5: off 3")
                                        << FlashResult::ResetFailed << 2 << true;
        // The code holds a signal's number here and not an exit status.
        QTest::newRow("command signalled") << command(End::Signalled, 9)
                                           << QStringLiteral("the reset command was ended by signal 9: off 3")
                                           << FlashResult::ResetFailed << 2 << true;
        // The shell itself did not start, so the system's reason is given and no status is named.
        QTest::newRow("command cannot start")
            << command(End::CannotStart, 0, "No such file or directory")
            << QStringLiteral("the reset command cannot be started (/bin/sh: No such file or directory): off 3")
            << FlashResult::ResetFailed << 2 << true;
        // Differs from the other command rows in result and exit code: a time-out gives 4 where a
        // failed command gives 2.
        QTest::newRow("command timed out")
            << command(End::TimedOut, 0)
            << QStringLiteral("the reset command did not end within 30 s and was killed: off 3")
            << FlashResult::ResetCommandTimeout << 4 << true;
    }

    // The result and the exit code are asked with all the facts, because a reset command's result
    // depends on how it ended and an interruption's exit code on the signal. Whose remark it is
    // depends on the kind of stop alone.
    void stopWords()
    {
        QFETCH(StopFacts, facts);
        QFETCH(QString, text);
        QFETCH(FlashResult, result);
        QFETCH(int, exit);
        QFETCH(bool, own);
        QCOMPARE(StopText(facts), text);
        QCOMPARE(ResultOf(facts), result);
        QCOMPARE(ExitCodeOf(facts), exit);
        QCOMPARE(OwnRemark(facts.stop), own);
    }

    // Without a limit the remarks name none.
    void remarks_data()
    {
        // The texts are already made while the rows are built; the slot compares them. A limit of
        // 0 ms stands for no limit.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("gone, limited")
            << PortGoneText("/dev/x", 120s)
            << QStringLiteral("/dev/x has gone, as a device whose USB port is part of it does when switched off; "
                              "waiting for it to come back (until 120 s after the port first opened)");
        QTest::newRow("gone, for ever") << PortGoneText("/dev/x", 0ms)
                                        << QStringLiteral("/dev/x has gone, as a device whose USB port is part of it "
                                                          "does when switched off; waiting for it to come back");
        // Names a span, "for 2.5 s", where the remark above names a moment counted from the first
        // opening.
        QTest::newRow("awaited, limited")
            << PortAwaitedText("/dev/x", 2500ms)
            << QStringLiteral("/dev/x cannot be opened now; waiting for it to come back (for 2.5 s)");
        QTest::newRow("awaited, for ever") << PortAwaitedText("/dev/x", 0ms)
                                           << QStringLiteral("/dev/x cannot be opened now; waiting for it to come back");
        QTest::newRow("back") << PortBackText("/dev/x") << QStringLiteral("/dev/x is back");
    }

    void remarks()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // The limits as time passes: what runs out, and when.
    void limits_data()
    {
        // The first two columns are the limits, where 0 means none; the others describe the moment
        // at which they are asked.
        QTest::addColumn<int>("resetMs");
        QTest::addColumn<int>("frameMs");
        QTest::addColumn<int>("state");     // TUpdateState
        QTest::addColumn<bool>("prompted");
        QTest::addColumn<int>("atMs");      // since armed; the last frame went out at 100 ms
        QTest::addColumn<int>("stop");      // -1: none
        const int waiting = int(ostra::TUpdateState::Waiting), transferring = int(ostra::TUpdateState::Transferring);
        // One millisecond before the limit nothing has run out. The frame limit of 500 ms is
        // passed by then but does not apply while waiting.
        QTest::newRow("waiting, within") << 1000 << 500 << waiting << false << 999 << -1;
        // Reaching the limit exactly is enough.
        QTest::newRow("waiting, silent") << 1000 << 500 << waiting << false << 1000 << int(Stop::NoAnswer);
        // The time is the same; having been prompted changes only which stop is reported.
        QTest::newRow("waiting, prompted") << 1000 << 500 << waiting << true << 1000 << int(Stop::NoBootMode);
        QTest::newRow("waiting for ever") << 0 << 500 << waiting << false << 1000000 << -1;
        // The reset's time is the wait's, not the transfer's.
        QTest::newRow("transferring past the reset") << 1000 << 500 << transferring << true << 599 << -1;
        // The last frame went out at 100 ms, so 600 - 100 = 500 ms have passed, which is exactly
        // the limit.
        QTest::newRow("frame, at its limit") << 1000 << 500 << transferring << true << 600 << int(Stop::FrameTimeout);
        // Far beyond the reset limit of 1000 ms as well, so this also shows that the reset limit
        // no longer applies once frames are going out.
        QTest::newRow("frame for ever") << 1000 << 0 << transferring << true << 1000000 << -1;
    }

    // Arms the limits, sends one frame and asks once at the row's time.
    void limits()
    {
        QFETCH(int, resetMs);
        QFETCH(int, frameMs);
        QFETCH(int, state);
        QFETCH(bool, prompted);
        QFETCH(int, atMs);
        QFETCH(int, stop);
        Limits limits(std::chrono::milliseconds(resetMs), std::chrono::milliseconds(frameMs), 3);
        const Limits::Clock::time_point t0{std::chrono::hours(1)};
        limits.armed(t0);
        // Sent in the waiting rows too: their limit still runs from the arming, or 1000 ms would
        // count as 900.
        limits.sent(false, t0 + 100ms);
        const auto expired = limits.expired(ostra::TUpdateState(state), prompted, t0 + std::chrono::milliseconds(atMs));
        QCOMPARE(expired ? int(*expired) : -1, stop);
    }

    // Refusals count in a row: a new frame starts the row again, a resend does not.
    void refusalsInARow()
    {
        // No time limits and at most three refusals, so the count is the only thing that can run
        // out.
        Limits limits(0ms, 0ms, 3);
        const Limits::Clock::time_point t{};
        limits.sent(false, t);
        // Asking also counts: a call is one refusal, and the answer says whether the row is now
        // full.
        QVERIFY(!limits.refused());
        limits.sent(true, t);
        QVERIFY(!limits.refused());
        limits.sent(false, t);  // accepted, the next one out
        QVERIFY(!limits.refused());
        limits.sent(true, t);
        QVERIFY(!limits.refused());
        limits.sent(true, t);
        // The second frame was refused after its first sending and after two resends, which makes
        // three. The two refusals of the frame before no longer count.
        QCOMPARE(limits.refused(), std::optional<Stop>(Stop::Refused));
        QCOMPARE(limits.refusedInRow(), 3);

        // A limit of 0 refusals means no limit, so a thousand in a row stop nothing.
        Limits unlimited(0ms, 0ms, 0);
        for (int i = 0; i < 1000; ++i)
            QVERIFY(!unlimited.refused());
    }

    void sentContent_data()
    {
        // The file as checked has 40 records, or 25 frames once repacked; a row says what was
        // really sent.
        QTest::addColumn<bool>("repacked");
        QTest::addColumn<quint64>("sent");
        QTest::addColumn<QByteArray>("taken");  // what the sender took, raw; empty: unknown
        QTest::addColumn<bool>("changed");
        const QByteArray same = "the file";
        QTest::newRow("all sent, same") << false << quint64(40) << same << false;
        // The count fits, so the digest is what gives the change away.
        QTest::newRow("all sent, other content") << false << quint64(40) << QByteArray("another") << true;
        // Without a digest nothing proves that the content is the same, so it is taken as changed.
        QTest::newRow("all sent, nothing known of it") << false << quint64(40) << QByteArray() << true;
        // A missing record is enough, even though the content that was read is the same.
        QTest::newRow("fewer records") << false << quint64(39) << same << true;
        QTest::newRow("repacked, all sent") << true << quint64(25) << same << false;
        // 40 would be right for the plain file, but repacked there should be 25, so the count has
        // to be compared with the right one of the two.
        QTest::newRow("repacked, the records' count") << true << quint64(40) << same << true;
    }

    // Asks the same question twice to see that the answer is stable and that the digest is not
    // worked out again.
    void sentContent()
    {
        QFETCH(bool, repacked);
        QFETCH(quint64, sent);
        QFETCH(QByteArray, taken);
        QFETCH(bool, changed);
        // The two pairs of totals differ, so a mix-up between plain and repacked cannot go
        // unnoticed.
        ostra::THexCheck check;
        check.records = 40;
        check.frameBytes = 1000;
        check.repackedFrames = 25;
        check.repackedFrameBytes = 800;
        FileFacts facts;
        facts.sha256 = "00ff";
        // The comparison is made with this digest and not with `sha256`, whose marker no content
        // would match. It is in hex, while the callback returns raw bytes.
        facts.takenSha256 = QCryptographicHash::hash("the file", QCryptographicHash::Sha256).toHex();
        SentContent content(check, facts, repacked);
        // At most one call is allowed, and none is fine where the count of frames already settles
        // it.
        int asked = 0;
        const auto digest = [&] {
            ++asked;
            return taken.isEmpty() ? QByteArray() : QCryptographicHash::hash(taken, QCryptographicHash::Sha256);
        };
        QCOMPARE(content.changed(sent, digest), changed);
        QCOMPARE(content.changed(sent, digest), changed);
        QVERIFY(asked <= 1);
        // Repacking changes what there is to send, in frames as in bytes.
        QCOMPARE(content.framesToSend(), repacked ? 25u : 40u);
        QCOMPARE(content.bytesToSend(), repacked ? 800 : 1000);
        // Repacked, the percentage is of what goes out; else the window's own.
        QCOMPARE(content.percentOf(400, 7), repacked ? 50 : 7);
    }

    // Unchecked, nothing is known to compare: never "changed", and nothing to send is known.
    void sentContentUnchecked()
    {
        // Repacking is switched on, yet without a check there are no totals to use.
        SentContent content(std::nullopt, std::nullopt, true);
        QVERIFY(!content.changed(3, [] { return QByteArray(); }));
        QCOMPARE(content.framesToSend(), 0u);
        // With no total to divide by, the percentage handed in is the one returned.
        QCOMPARE(content.percentOf(400, 7), 7);
        QVERIFY(content.sha256().isEmpty());
    }

    // A node of the file system stands for the port: gone, replaced by another, or still there.
    void portWatch_data()
    {
        // Says what happens to the node after the line failed, when the watch is asked, and what
        // it has to conclude.
        QTest::addColumn<QString>("then");  // "keep", "remove", "replace"
        QTest::addColumn<int>("atMs");      // after the line failed
        QTest::addColumn<int>("seen");
        // Shortly after a fault a node may still be about to vanish, so its being there proves
        // nothing yet.
        QTest::newRow("still there, unsure") << "keep" << 100 << int(PortWatch::Seen::Unsure);
        // Half a second later the node is still there, so the fault lies elsewhere and the port
        // has not gone.
        QTest::newRow("still there, a live fault") << "keep" << 500 << int(PortWatch::Seen::StillThere);
        // A missing node needs no waiting: the answer is certain at once.
        QTest::newRow("gone") << "remove" << 0 << int(PortWatch::Seen::Gone);
        // The path exists, but it now leads to another node, so the port that was open has gone
        // all the same.
        QTest::newRow("another node by now") << "replace" << 0 << int(PortWatch::Seen::Gone);
    }

    // Plays a port's loss with an ordinary file: opened, failed, then removed or replaced before
    // the watch is asked.
    void portWatch()
    {
        QFETCH(QString, then);
        QFETCH(int, atMs);
        QFETCH(int, seen);
        QTemporaryDir dir;
        const QString node = dir.filePath("ttyX");
        // The temporary QFile creates the node and closes it again at the end of the statement;
        // the file itself stays.
        QVERIFY(QFile(node).open(QIODevice::WriteOnly));
        PortWatch watch;
        // Has to come while the node is still there, since a later replacement is recognised by
        // comparing with what was there at the opening.
        watch.opened(node, false);
        QVERIFY(watch.watchable());
        const PortWatch::Clock::time_point t0{std::chrono::hours(1)};
        // Starts the time that the later question is measured against, before the node is touched.
        watch.lineFailed(node, t0);
        if (then != "keep")
            QVERIFY(QFile::remove(node));
        // The spare file is made first because a file system may give a freed inode number to the
        // next new file; the replacement could then pass for the old node.
        if (then == "replace") {
            QFile other(dir.filePath("other"));
            QVERIFY(other.open(QIODevice::WriteOnly));  // holds the old inode number apart
            QVERIFY(QFile(node).open(QIODevice::WriteOnly));
        }
        QCOMPARE(int(watch.confirm(t0 + std::chrono::milliseconds(atMs))), seen);
        // The watch still names the port after it has gone, so it can be looked for again.
        QCOMPARE(watch.device(), node);
    }

    // Where a port is looked for: a path as it stands while it is there; a network port is no node.
    void portWatchWhere()
    {
        QTemporaryDir dir;
        const QString node = dir.filePath("ttyY");
        // Nothing exists at the path yet, and the answer is an empty string rather than the path.
        QVERIFY(PortWatch::whereNow(node, true).isEmpty());
        QVERIFY(QFile(node).open(QIODevice::WriteOnly));
        QCOMPARE(PortWatch::whereNow(node, true), node);
        PortWatch network;
        // The watch is merely told of the opening; no connection is made.
        network.opened(QStringLiteral("tcp://127.0.0.1:1"), true);
        QVERIFY(!network.watchable());
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The class is defined in a
// source file and not in a header, which is why the generated moc file has to be included below.
QTEST_GUILESS_MAIN(TestRunParts)
#include "test_runparts.moc"
