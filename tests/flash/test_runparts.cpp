// The run's small parts on their own: the words of every ending, the results' names, the lifecycle's
// table and what follows a unit, the limits, the check of what was sent, and the port watch.

#include "AfterUnit.h"
#include "Limits.h"
#include "PortWatch.h"
#include "Results.h"
#include "RunPhase.h"
#include "RunTexts.h"
#include "SentContent.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <QtTest>

using namespace flash;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(flash::StopFacts)
Q_DECLARE_METATYPE(flash::FlashResult)
Q_DECLARE_METATYPE(flash::UnitEndFacts)
Q_DECLARE_METATYPE(flash::RunLastWord)

namespace {

StopFacts Facts(Stop stop, std::function<void(StopFacts &)> more = {})
{
    StopFacts f;
    f.stop = stop;
    f.place = Place{3, 40, 4};
    if (more)
        more(f);
    return f;
}

} // namespace

class TestRunParts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lifecycleTable()
    {
        constexpr RunPhase All[] = {RunPhase::Made, RunPhase::AwaitingId, RunPhase::Opening, RunPhase::AwaitingDevice,
                                    RunPhase::PortGone, RunPhase::Transferring, RunPhase::Ending,
                                    RunPhase::RunningResetCommand, RunPhase::Finished};
        QSet<int> reached{int(RunPhase::Made)};
        QSet<QPair<int, int>> seen;
        for (const RunStep &step : RunSteps) {
            // One step for an event in a phase, and StepFor finds that one.
            QVERIFY2(!seen.contains({int(step.from), int(step.event)}), PhaseName(step.from));
            seen.insert({int(step.from), int(step.event)});
            QCOMPARE(StepFor(step.from, step.event), &step);
            reached.insert(int(step.to));
            // Nothing leaves Finished; every unit under way can end.
            QVERIFY(step.from != RunPhase::Finished);
        }
        for (RunPhase p : All) {
            QVERIFY2(reached.contains(int(p)), PhaseName(p));
            if (UnitUnderWay(p))
                QVERIFY2(StepFor(p, RunEvent::UnitEnds), PhaseName(p));
            else
                QVERIFY2(!StepFor(p, RunEvent::UnitEnds), PhaseName(p));
        }
        // Steps a run must never take.
        QVERIFY(!StepFor(RunPhase::Made, RunEvent::UnitEnds));
        QVERIFY(!StepFor(RunPhase::Transferring, RunEvent::Gone));  // a line lost mid-transfer is no port going
        QVERIFY(!StepFor(RunPhase::Ending, RunEvent::Start));
        QVERIFY(!StepFor(RunPhase::Finished, RunEvent::NextUnit));
    }

    void whatFollowsAUnit_data()
    {
        QTest::addColumn<UnitEndFacts>("facts");
        QTest::addColumn<bool>("isUnit");
        QTest::addColumn<RunLastWord>("last");
        const auto repeat = [](std::function<void(UnitEndFacts &)> more = {}) {
            UnitEndFacts f;
            f.repeat = true;
            f.began = true;
            if (more)
                more(f);
            return f;
        };
        QTest::addRow("once: the unit is the run") << UnitEndFacts{false, 0, 0, FlashResult::Refused, true}
                                                   << true << RunLastWord::ThisUnit;
        QTest::addRow("repeat: the next") << repeat() << true << RunLastWord::None;
        QTest::addRow("repeat, failed: the next") << repeat([](auto &f) { f.result = FlashResult::Refused; }) << true
                                                  << RunLastWord::None;
        QTest::addRow("count reached by this unit") << repeat([](auto &f) { f.count = 3, f.updatedBefore = 2; })
                                                    << true << RunLastWord::CountReached;
        QTest::addRow("count not reached by a failed unit")
            << repeat([](auto &f) { f.count = 3, f.updatedBefore = 2, f.result = FlashResult::Timeout; }) << true
            << RunLastWord::None;
        QTest::addRow("interrupted: the run ends with it")
            << repeat([](auto &f) { f.result = FlashResult::Interrupted; }) << true << RunLastWord::ThisUnit;
        QTest::addRow("interrupted while the next device was awaited: no unit")
            << repeat([](auto &f) { f.result = FlashResult::Interrupted, f.began = false; }) << false
            << RunLastWord::ThisUnit;
        QTest::addRow("port gone and not back, no device had answered: no unit")
            << repeat([](auto &f) { f.result = FlashResult::PortError, f.began = false; }) << false << RunLastWord::None;
        QTest::addRow("reset time-out before any answer: a unit")
            << repeat([](auto &f) { f.result = FlashResult::ResetTimeout, f.began = false; }) << true
            << RunLastWord::None;
        QTest::addRow("the first opening failed: a unit, and the end")
            << repeat([](auto &f) { f.result = FlashResult::PortError, f.began = false, f.firstOpenFailed = true, f.last = true; })
            << true << RunLastWord::ThisUnit;
        QTest::addRow("reset command failed: the port stops")
            << repeat([](auto &f) { f.result = FlashResult::ResetFailed; }) << true << RunLastWord::ThisUnit;
        QTest::addRow("end requested during a unit: the unit, then the request")
            << repeat([](auto &f) { f.endRequested = true; }) << true << RunLastWord::Requested;
        QTest::addRow("end requested while waiting: no unit")
            << repeat([](auto &f) { f.endRequested = true, f.began = false, f.result = FlashResult::FileError; })
            << false << RunLastWord::Requested;
        QTest::addRow("a signal between units") << repeat([](auto &f) { f.signalled = true; }) << true
                                                << RunLastWord::Interrupted;
        QTest::addRow("no ID to give: the port stops")
            << repeat([](auto &f) { f.result = FlashResult::NoId, f.began = false, f.last = true; }) << true
            << RunLastWord::ThisUnit;
    }
    void whatFollowsAUnit()
    {
        QFETCH(UnitEndFacts, facts);
        QFETCH(bool, isUnit);
        QFETCH(RunLastWord, last);
        const AfterUnitStep step = WhatFollows(facts);
        QCOMPARE(step.isUnit, isUnit);
        QCOMPARE(step.updated, isUnit && facts.result == FlashResult::Updated);
        QCOMPARE(step.last, last);
    }

    void resultsHaveOneNameEach()
    {
        // The event's, the record's and the operator's words, the exit class and the count, from one table.
        QCOMPARE(QByteArray(ResultName(FlashResult::Refused)), QByteArray("retries"));
        QCOMPARE(QByteArray(RecordResultName(FlashResult::Refused)), QByteArray("refused"));
        QCOMPARE(QByteArray(RecordResultName(FlashResult::ResetCommandTimeout)), QByteArray("timeout"));
        QCOMPARE(InfoOf(FlashResult::Interrupted).count, ResultCount::Interrupted);
        QCOMPARE(InfoOf(FlashResult::Timeout).count, ResultCount::Failed);
        QCOMPARE(InfoOf(FlashResult::PortError).exit, int(ExitPort));
        QSet<QByteArray> words;
        for (int r = 0; r <= int(FlashResult::NoId); ++r)
            words.insert(InfoOf(FlashResult(r)).words);
        QCOMPARE(words.size(), int(FlashResult::NoId) + 1);
    }

    void stopWords_data()
    {
        QTest::addColumn<StopFacts>("facts");
        QTest::addColumn<QString>("text");
        QTest::addColumn<FlashResult>("result");
        QTest::addColumn<int>("exit");
        QTest::addColumn<bool>("own");
        const QString partly = QStringLiteral("the device was left partly written and must be updated again.");

        QTest::newRow("refused") << Facts(Stop::Refused, [](StopFacts &f) { f.count = 10; })
                                 << "The device refused frame 3 of 40 (line 4) 10 times in a row: " + partly
                                 << FlashResult::Refused << 1 << false;
        QTest::newRow("refused, frames unknown")
            << Facts(Stop::Refused, [](StopFacts &f) { f.count = 2; f.place.frames = 0; })
            << "The device refused frame 3 (line 4) 2 times in a row: " + partly << FlashResult::Refused << 1 << false;
        QTest::newRow("no answer") << Facts(Stop::NoAnswer, [](StopFacts &f) { f.limit = 1500ms; })
                                   << QStringLiteral("No answer from the device within 1.5 s of the port opening: "
                                                     "check that it is on this port, and reset it when asked.")
                                   << FlashResult::ResetTimeout << 4 << false;
        QTest::newRow("no bootloader mode")
            << Facts(Stop::NoBootMode, [](StopFacts &f) { f.limit = 120s; })
            << QStringLiteral("The device answered but did not enter bootloader mode within 120 s of the port opening "
                              "(no \"!\" received).")
            << FlashResult::ResetTimeout << 4 << false;
        QTest::newRow("frame time-out") << Facts(Stop::FrameTimeout, [](StopFacts &f) { f.limit = 250ms; })
                                        << "No answer from the device for 0.25 s to frame 3 of 40 (line 4): " + partly
                                        << FlashResult::Timeout << 4 << false;
        QTest::newRow("interrupted in transfer")
            << Facts(Stop::InterruptedTransfer, [](StopFacts &f) { f.signal = 2; })
            << "Interrupted at frame 3 of 40 (line 4): " + partly << FlashResult::Interrupted << 130 << false;
        QTest::newRow("interrupted before") << Facts(Stop::InterruptedBeforeTransfer, [](StopFacts &f) { f.signal = 15; })
                                            << QStringLiteral("Interrupted before the transfer began: no record was sent.")
                                            << FlashResult::Interrupted << 143 << false;
        QTest::newRow("interrupted, port gone")
            << Facts(Stop::InterruptedPortGone, [](StopFacts &f) { f.signal = 2; })
            << QStringLiteral("Interrupted while waiting for the port to come back: no record was sent.")
            << FlashResult::Interrupted << 130 << false;
        QTest::newRow("too long, one frame")
            << Facts(Stop::TooLong, [](StopFacts &f) { f.line = 7; f.maxLine = 521; f.place.frame = 1; })
            << "line 7 is longer than a frame holds (521 characters); the transfer stopped after 1 frame, and " + partly
            << FlashResult::TooLong << 1 << true;
        QTest::newRow("too long repacked, line unknown")
            << Facts(Stop::TooLong, [](StopFacts &f) { f.repacked = true; f.maxLine = 61; f.place.frame = 0; })
            << "line ? is longer than any record (61 characters); the transfer stopped after 0 frames, and " + partly
            << FlashResult::TooLong << 1 << true;
        QTest::newRow("file changed, frames differ")
            << Facts(Stop::FileChanged, [](StopFacts &f) { f.file = "a.hex"; f.place = Place{39, 40, 0}; })
            << QStringLiteral("a.hex changed after it was checked (40 records then, 39 sent); the device must be "
                              "updated again.")
            << FlashResult::FileError << 2 << true;
        QTest::newRow("file changed, repacked frames differ")
            << Facts(Stop::FileChanged, [](StopFacts &f) { f.file = "a.hex"; f.repacked = true; f.place = Place{41, 40, 0}; })
            << QStringLiteral("a.hex changed after it was checked (40 repacked frames then, 41 sent); the device must be "
                              "updated again.")
            << FlashResult::FileError << 2 << true;
        QTest::newRow("file changed, same frames")
            << Facts(Stop::FileChanged, [](StopFacts &f) { f.file = "a.hex"; f.place.frame = 40; f.sha256 = "ab12"; })
            << QStringLiteral("a.hex changed after it was checked (its SHA-256 then was ab12); the device must be "
                              "updated again.")
            << FlashResult::FileError << 2 << true;
        QTest::newRow("file error before transfer")
            << Facts(Stop::FileError, [](StopFacts &f) { f.what = "\"a.hex\": gone"; })
            << QStringLiteral("\"a.hex\": gone") << FlashResult::FileError << 2 << true;
        QTest::newRow("file error in transfer")
            << Facts(Stop::FileError, [](StopFacts &f) { f.what = "bad"; f.transferBegan = true; })
            << "bad at frame 3 of 40 (line 4): " + partly << FlashResult::FileError << 2 << true;
        QTest::newRow("link lost waiting")
            << Facts(Stop::LinkLost, [](StopFacts &f) { f.device = "/dev/x"; f.reason = "I/O error (errno 5)"; })
            << QStringLiteral("link lost while waiting for the device: /dev/x: I/O error (errno 5)")
            << FlashResult::PortError << 3 << true;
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
        QTest::newRow("not back") << Facts(Stop::NotBack, [](StopFacts &f) { f.device = "/dev/x"; f.limit = 2s; })
                                  << QStringLiteral("/dev/x did not come back within 2 s of the port opening")
                                  << FlashResult::ResetTimeout << 4 << true;
        QTest::newRow("count, one") << Facts(Stop::CountReached, [](StopFacts &f) { f.updated = 1; })
                                    << QStringLiteral("1 device updated, 0 failed") << FlashResult::Updated << 0 << false;
        QTest::newRow("count, two") << Facts(Stop::CountReached, [](StopFacts &f) { f.updated = 2; f.failed = 3; })
                                    << QStringLiteral("2 devices updated, 3 failed") << FlashResult::Updated << 0 << false;

        using End = ResetCommand::End;
        const auto command = [](End end, int code, const char *reason = "") {
            return Facts(Stop::ResetCommand, [=](StopFacts &f) {
                f.commandEnd = end;
                f.commandCode = code;
                f.commandReason = QString::fromLatin1(reason);
                f.command = "off 3";
                f.limit = 30s;
            });
        };
        QTest::newRow("command not found")
            << command(End::NotFound, 127)
            << QStringLiteral("the reset command was not found (the shell's exit status 127): off 3")
            << FlashResult::ResetFailed << 2 << true;
        QTest::newRow("command cannot run")
            << command(End::CannotRun, 126)
            << QStringLiteral("the reset command cannot be run (the shell's exit status 126): off 3")
            << FlashResult::ResetFailed << 2 << true;
        QTest::newRow("command failed") << command(End::Failed, 5)
                                        << QStringLiteral("the reset command failed with exit status 5: off 3")
                                        << FlashResult::ResetFailed << 2 << true;
        QTest::newRow("command signalled") << command(End::Signalled, 9)
                                           << QStringLiteral("the reset command was ended by signal 9: off 3")
                                           << FlashResult::ResetFailed << 2 << true;
        QTest::newRow("command cannot start")
            << command(End::CannotStart, 0, "No such file or directory")
            << QStringLiteral("the reset command cannot be started (/bin/sh: No such file or directory): off 3")
            << FlashResult::ResetFailed << 2 << true;
        QTest::newRow("command timed out")
            << command(End::TimedOut, 0)
            << QStringLiteral("the reset command did not end within 30 s and was killed: off 3")
            << FlashResult::ResetCommandTimeout << 4 << true;
    }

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
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("gone, limited")
            << PortGoneText("/dev/x", 120s)
            << QStringLiteral("/dev/x has gone, as a device whose USB port is part of it does when switched off; "
                              "waiting for it to come back (until 120 s after the port first opened)");
        QTest::newRow("gone, for ever") << PortGoneText("/dev/x", 0ms)
                                        << QStringLiteral("/dev/x has gone, as a device whose USB port is part of it "
                                                          "does when switched off; waiting for it to come back");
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
        QTest::addColumn<int>("resetMs");
        QTest::addColumn<int>("frameMs");
        QTest::addColumn<int>("state");     // TUpdateState
        QTest::addColumn<bool>("prompted");
        QTest::addColumn<int>("atMs");      // since armed; the last frame went out at 100 ms
        QTest::addColumn<int>("stop");      // -1: none
        const int waiting = int(ostra::TUpdateState::Waiting), transferring = int(ostra::TUpdateState::Transferring);
        QTest::newRow("waiting, within") << 1000 << 500 << waiting << false << 999 << -1;
        QTest::newRow("waiting, silent") << 1000 << 500 << waiting << false << 1000 << int(Stop::NoAnswer);
        QTest::newRow("waiting, prompted") << 1000 << 500 << waiting << true << 1000 << int(Stop::NoBootMode);
        QTest::newRow("waiting for ever") << 0 << 500 << waiting << false << 1000000 << -1;
        // The reset's time is the wait's, not the transfer's.
        QTest::newRow("transferring past the reset") << 1000 << 500 << transferring << true << 599 << -1;
        QTest::newRow("frame, at its limit") << 1000 << 500 << transferring << true << 600 << int(Stop::FrameTimeout);
        QTest::newRow("frame for ever") << 1000 << 0 << transferring << true << 1000000 << -1;
    }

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
        limits.sent(false, t0 + 100ms);
        const auto expired = limits.expired(ostra::TUpdateState(state), prompted, t0 + std::chrono::milliseconds(atMs));
        QCOMPARE(expired ? int(*expired) : -1, stop);
    }

    // Refusals count in a row: a new frame starts the row again, a resend does not.
    void refusalsInARow()
    {
        Limits limits(0ms, 0ms, 3);
        const Limits::Clock::time_point t{};
        limits.sent(false, t);
        QVERIFY(!limits.refused());
        limits.sent(true, t);
        QVERIFY(!limits.refused());
        limits.sent(false, t);  // accepted, the next one out
        QVERIFY(!limits.refused());
        limits.sent(true, t);
        QVERIFY(!limits.refused());
        limits.sent(true, t);
        QCOMPARE(limits.refused(), std::optional<Stop>(Stop::Refused));
        QCOMPARE(limits.refusedInRow(), 3);

        Limits unlimited(0ms, 0ms, 0);
        for (int i = 0; i < 1000; ++i)
            QVERIFY(!unlimited.refused());
    }

    void sentContent_data()
    {
        QTest::addColumn<bool>("repacked");
        QTest::addColumn<quint64>("sent");
        QTest::addColumn<QByteArray>("taken");  // what the sender took, raw; empty: unknown
        QTest::addColumn<bool>("changed");
        const QByteArray same = "the file";
        QTest::newRow("all sent, same") << false << quint64(40) << same << false;
        QTest::newRow("all sent, other content") << false << quint64(40) << QByteArray("another") << true;
        QTest::newRow("all sent, nothing known of it") << false << quint64(40) << QByteArray() << true;
        QTest::newRow("fewer records") << false << quint64(39) << same << true;
        QTest::newRow("repacked, all sent") << true << quint64(25) << same << false;
        QTest::newRow("repacked, the records' count") << true << quint64(40) << same << true;
    }

    void sentContent()
    {
        QFETCH(bool, repacked);
        QFETCH(quint64, sent);
        QFETCH(QByteArray, taken);
        QFETCH(bool, changed);
        ostra::THexCheck check;
        check.records = 40;
        check.frameBytes = 1000;
        check.repackedFrames = 25;
        check.repackedFrameBytes = 800;
        FileFacts facts;
        facts.sha256 = "00ff";
        facts.takenSha256 = QCryptographicHash::hash("the file", QCryptographicHash::Sha256).toHex();
        SentContent content(check, facts, repacked);
        int asked = 0;
        const auto digest = [&] {
            ++asked;
            return taken.isEmpty() ? QByteArray() : QCryptographicHash::hash(taken, QCryptographicHash::Sha256);
        };
        QCOMPARE(content.changed(sent, digest), changed);
        QCOMPARE(content.changed(sent, digest), changed);
        QVERIFY(asked <= 1);
        QCOMPARE(content.framesToSend(), repacked ? 25u : 40u);
        QCOMPARE(content.bytesToSend(), repacked ? 800 : 1000);
        // Repacked, the percentage is of what goes out; else the window's own.
        QCOMPARE(content.percentOf(400, 7), repacked ? 50 : 7);
    }

    // Unchecked, nothing is known to compare: never "changed", and nothing to send is known.
    void sentContentUnchecked()
    {
        SentContent content(std::nullopt, std::nullopt, true);
        QVERIFY(!content.changed(3, [] { return QByteArray(); }));
        QCOMPARE(content.framesToSend(), 0u);
        QCOMPARE(content.percentOf(400, 7), 7);
        QVERIFY(content.sha256().isEmpty());
    }

    // A node of the file system stands for the port: gone, replaced by another, or still there.
    void portWatch_data()
    {
        QTest::addColumn<QString>("then");  // "keep", "remove", "replace"
        QTest::addColumn<int>("atMs");      // after the line failed
        QTest::addColumn<int>("seen");
        QTest::newRow("still there, unsure") << "keep" << 100 << int(PortWatch::Seen::Unsure);
        QTest::newRow("still there, a live fault") << "keep" << 500 << int(PortWatch::Seen::StillThere);
        QTest::newRow("gone") << "remove" << 0 << int(PortWatch::Seen::Gone);
        QTest::newRow("another node by now") << "replace" << 0 << int(PortWatch::Seen::Gone);
    }

    void portWatch()
    {
        QFETCH(QString, then);
        QFETCH(int, atMs);
        QFETCH(int, seen);
        QTemporaryDir dir;
        const QString node = dir.filePath("ttyX");
        QVERIFY(QFile(node).open(QIODevice::WriteOnly));
        PortWatch watch;
        watch.opened(node, false);
        QVERIFY(watch.watchable());
        const PortWatch::Clock::time_point t0{std::chrono::hours(1)};
        watch.lineFailed(node, t0);
        if (then != "keep")
            QVERIFY(QFile::remove(node));
        if (then == "replace") {
            QFile other(dir.filePath("other"));
            QVERIFY(other.open(QIODevice::WriteOnly));  // holds the old inode number apart
            QVERIFY(QFile(node).open(QIODevice::WriteOnly));
        }
        QCOMPARE(int(watch.confirm(t0 + std::chrono::milliseconds(atMs))), seen);
        QCOMPARE(watch.device(), node);
    }

    // Where a port is looked for: a path as it stands while it is there; a network port is no node.
    void portWatchWhere()
    {
        QTemporaryDir dir;
        const QString node = dir.filePath("ttyY");
        QVERIFY(PortWatch::whereNow(node, true).isEmpty());
        QVERIFY(QFile(node).open(QIODevice::WriteOnly));
        QCOMPARE(PortWatch::whereNow(node, true), node);
        PortWatch network;
        network.opened(QStringLiteral("tcp://127.0.0.1:1"), true);
        QVERIFY(!network.watchable());
    }
};

QTEST_GUILESS_MAIN(TestRunParts)
#include "test_runparts.moc"
