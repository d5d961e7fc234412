// The HEX line feeder: line rules, the length limit, skipped lines, file errors.

#include "HexFeeder.h"
#include "TestFiles.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace ostra;

namespace {
// One expected outcome: a frame's text (without its CR), or "<end>" / "<too long>".
const QString EndMark = QStringLiteral("<end>");
const QString TooLongMark = QStringLiteral("<too long>");

// Turns an outcome into text, so that a whole run compares as one list of strings. The frame is
// read only for Frame, because after TooLong the feeder still holds the previous one.
QString Describe(THexFeeder &feeder, TRecordOutcome outcome)
{
    switch (outcome) {
    case TRecordOutcome::End: return EndMark;
    case TRecordOutcome::TooLong: return TooLongMark;
    case TRecordOutcome::Frame: break;
    }
    const TLineFrame &f = feeder.LineFrame();
    // A frame is at least one character and the closing CR, so a lone CR counts as bad.
    if (f.Len < 2 || f.Data[f.Len - 1] != 0x0D)
        return QStringLiteral("<bad frame>");
    // The explicit length drops the CR and keeps NUL bytes, which would otherwise end the string
    // early.
    return QString::fromLatin1(reinterpret_cast<const char *>(f.Data), f.Len - 1);
}

// A line of exactly `length` characters. The first one decides whether the feeder sees a record
// (':') or a line to skip, such as one starting with a space.
QString Line(int length, char first = ':')
{
    QString s(length, QLatin1Char('A'));
    if (length > 0)
        s[0] = QLatin1Char(first);
    return s;
}

#ifndef Q_OS_WIN
// `count` record lines of 44 characters and CR LF, numbered from `from`.
QByteArray Records(int count, int from = 0)
{
    QByteArray out;
    // Each record takes 46 bytes whatever its number: the colon, 43 padded digits, CR and LF. That
    // is why Records(n, 1) has the size of Records(n) but other content.
    for (int i = from; i < from + count; ++i)
        out += ':' + QByteArray::number(i).rightJustified(43, '0') + "\r\n";
    return out;
}

const QString ChangedWhileSent = QStringLiteral("the file changed while it was sent");

enum Change { Untouched, Appended, Rewritten, RewrittenSameTime, Replaced, Truncated, Deleted, RenamedAway };
// When a change has to surface: as the feeder goes back to the file for another block, or only
// once the last frame is out.
enum Caught { NotCaught, AtRefill, AtEnd };
#endif
} // namespace

// Runs THexFeeder over real files in one temporary directory. Most tests write to the same default
// name, f.hex, and count on the new bytes replacing those of the test before. The _data slots
// supply rows to the slot of the same name.
class TestFeeder : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    QString write(const QByteArray &bytes, const QString &name = QStringLiteral("f.hex"))
    {
        return WriteFixture(m_dir.filePath(name), bytes);
    }

private Q_SLOTS:
    // The length of a row's list also sets how often the feeder is asked, so a second "<end>"
    // checks that End is given again on a further call.
    void outcomes_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("expected");
        const QByteArray eof = ":00000001FF";
        const QByteArray rec = ":0400000001020304F2";

        QTest::addRow("records CR LF") << QByteArray(rec + "\r\n" + eof + "\r\n") << QStringList{rec, eof, EndMark};
        QTest::addRow("records LF") << QByteArray(rec + "\n" + eof + "\n") << QStringList{rec, eof, EndMark};
        QTest::addRow("last line unterminated") << QByteArray(rec + "\n" + eof) << QStringList{rec, eof, EndMark};
        // 62 characters is the longest line that passes, 63 bytes as a frame with its CR. The
        // limit comes before the skipping of other lines: 63 characters starting with a space give
        // TooLong too.
        QTest::addRow("62 characters") << (Line(62).toLatin1() + "\r\n") << QStringList{Line(62), EndMark};
        QTest::addRow("63 characters, record") << (Line(63).toLatin1() + "\r\n" + eof) << QStringList{TooLongMark};
        QTest::addRow("63 characters, not a record")
            << (rec + "\n" + Line(63, ' ').toLatin1() + "\n" + eof) << QStringList{rec, TooLongMark};
        // A CR does not end a line, so the two runs of 40 make one line that is over the limit.
        QTest::addRow("64 and more with CR inside")
            << (Line(40).toLatin1() + "\r" + Line(40, 'B').toLatin1() + "\n") << QStringList{TooLongMark};
        // Only a colon in the first column makes a record, so " :00" is passed over like the blank
        // lines and the comment.
        QTest::addRow("skipped lines") << QByteArray("\r\n   \r\n :00\r\n; comment\n\n" + rec + "\n")
                                       << QStringList{rec, EndMark};
        QTest::addRow("no record lines") << QByteArray("hello\nworld\r\n") << QStringList{EndMark, EndMark};
        QTest::addRow("empty file") << QByteArray() << QStringList{EndMark};
        QTest::addRow("only CRs") << QByteArray("\r\r\r\r") << QStringList{EndMark};
        // CRs vanish wherever they stand, and ":1\r" still counts as a last line without its LF.
        QTest::addRow("bare CR dropped") << QByteArray(":0A\rBC\r\r\n:1\r") << QStringList{":0ABC", ":1", EndMark};
        QTest::addRow("CR CR LF") << QByteArray(":AB\r\r\n") << QStringList{":AB", EndMark};
        // The end record after the Ctrl-Z must not come out, not even on the second call.
        QTest::addRow("Ctrl-Z at line start ends the file")
            << QByteArray(rec + "\r\n\x1a" + eof + "\r\n") << QStringList{rec, EndMark, EndMark};
        // The literal is split after \x1a because C and D are hex digits and would be read as part
        // of the escape.
        QTest::addRow("Ctrl-Z inside a line is a character")
            << QByteArray(":AB\x1a" "CD\n\x1a") << QStringList{QStringLiteral(":AB\x1a" "CD"), EndMark};
        QTest::addRow("one character record") << QByteArray(":\n") << QStringList{QStringLiteral(":"), EndMark};
        // The lengths 5 and 4 are given because a plain C string would stop at the NUL.
        QTest::addRow("NUL bytes are characters")
            << QByteArray(":A\0B\n", 5) << QStringList{QString::fromLatin1(":A\0B", 4), EndMark};
    }

    void outcomes()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, expected);
        THexFeeder feeder;
        feeder.OpenHexFile(write(file));
        QStringList got;
        for (int i = 0; i < expected.size(); ++i)
            got << Describe(feeder, feeder.TakeNextRecord());
        feeder.CloseHexFile();
        QCOMPARE(got, expected);
    }

    void endRecordFrame()
    {
        THexFeeder feeder;
        feeder.OpenHexFile(write(":00000001FF\r\n"));
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
        // The record has 11 characters, so its CR is at index 11 and Len is 12. The file size
        // counts the LF as well, which makes 13.
        QCOMPARE(int(feeder.LineFrame().Len), 12);
        QCOMPARE(feeder.LineFrame().Data[11], std::uint8_t(0x0D));
        QCOMPARE(feeder.HexFileSize(), std::int64_t(13));
    }

    void tooLongKeepsThePreviousFrame()
    {
        THexFeeder feeder;
        feeder.OpenHexFile(write(":0400000001020304F2\r\n:short\n" + Line(200).toLatin1() + "\n"));
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
        // A copy, so the checks below compare with the state before the long line was met.
        const TLineFrame before = feeder.LineFrame();
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::TooLong);
        QCOMPARE(feeder.LineFrame().Len, before.Len);
        // Compares the whole buffer, past Len too, so a rejected line may not leave even a trace
        // in the unused tail.
        QVERIFY(std::memcmp(feeder.LineFrame().Data, before.Data, sizeof before.Data) == 0);
        QCOMPARE(Describe(feeder, TRecordOutcome::Frame), QStringLiteral(":short"));
        QCOMPARE(feeder.FrameLine(), std::uint64_t(2));
    }

    void longLineIsMeasuredNotStored()
    {
        // 10 MB on one line: TooLong without reading the line whole into memory, and the next
        // call (nobody makes one, but it must stay sane) resumes after that line.
        QByteArray big(10 * 1000 * 1000, 'F');
        big[0] = ':';
        THexFeeder feeder;
        feeder.OpenHexFile(write(big + "\n:AB\n"));
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::TooLong);
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
        QCOMPARE(Describe(feeder, TRecordOutcome::Frame), QStringLiteral(":AB"));
        QCOMPARE(feeder.FrameLine(), std::uint64_t(2));
    }

    // Hidden names, error numbers, stamps and advisory locks as POSIX has them; Windows' own are in
    // tests/windows.
#ifndef Q_OS_WIN
    void fileSizes()
    {
        QCOMPARE(THexFeeder::FileSizeOf(write("12345")), std::int64_t(5));
        QCOMPARE(THexFeeder::FileSizeOf(write("12345", QStringLiteral(".hidden.hex"))), std::int64_t(0));
        QCOMPARE(THexFeeder::FileSizeOf(m_dir.path()), std::int64_t(0));
        QCOMPARE(THexFeeder::FileSizeOf(m_dir.filePath(QStringLiteral("missing.hex"))), std::int64_t(0));
        // Sizes of 2 GiB and more are kept whole (sparse, so it costs no disk).
        const QString big = write("");
        // 5 GiB is also past 32 bits: a size cut to 32 bits would come out as 1 GiB, not as an
        // error.
        QVERIFY(::truncate(QFile::encodeName(big).constData(), 5LL << 30) == 0);
        QCOMPARE(THexFeeder::FileSizeOf(big), std::int64_t(5LL << 30));
    }

    void hiddenFileStillOpens()
    {
        THexFeeder feeder;
        feeder.OpenHexFile(write(":AB\n", QStringLiteral(".dot.hex")));
        // For a hidden name the feeder gives size 0, as FileSizeOf does, while the open file
        // itself has its 4 bytes and can be read.
        QCOMPARE(feeder.HexFileSize(), std::int64_t(0));
        QCOMPARE(feeder.HexFile().size(), std::int64_t(4));
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
    }

    void openErrors_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        QTest::addRow("missing") << "missing" << ENOENT;
        QTest::addRow("directory") << "directory" << EISDIR;
        QTest::addRow("fifo") << "fifo" << EINVAL;
        QTest::addRow("unreadable") << "unreadable" << EACCES;
    }

    void openErrors()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        QString path;
        if (kind == QLatin1String("missing")) {
            path = m_dir.filePath(QStringLiteral("nope.hex"));
        } else if (kind == QLatin1String("directory")) {
            path = m_dir.path();
        } else if (kind == QLatin1String("fifo")) {
            path = m_dir.filePath(QStringLiteral("pipe.hex"));
            // Nobody opens the other end, so a plain blocking open for reading would hang here
            // instead of failing with EINVAL.
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        } else {
            if (::geteuid() == 0)
                QSKIP("file permissions do not stop root; the fault suite runs this case unprivileged");
            path = write(":AB\n", QStringLiteral("locked.hex"));
            QFile::setPermissions(path, {});
        }
        THexFeeder feeder;
        try {
            feeder.OpenHexFile(path);
            QFAIL("opened");
        } catch (const EHexFile &e) {
            QCOMPARE(e.Code(), code);
            QCOMPARE(e.Path(), path);
            QVERIFY2(e.Message().contains(path) && e.Message().contains(QStringLiteral("(Error: %1)").arg(code)),
                     qPrintable(e.Message()));
        }
        // A failed open leaves the feeder closed and its size at 0.
        QVERIFY(!feeder.IsOpen());
        QCOMPARE(feeder.HexFileSize(), std::int64_t(0));
    }

    // What happens to the file between two frames; a file read in one go (the feeder reads
    // 64 KiB at a time) and one that takes more.
    void changedWhileSent_data()
    {
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("change");
        QTest::addColumn<int>("caught");
        struct Row {
            const char *what;
            Change change;
            Caught small, big;
        };
        // `small` is for a file that fits in the first read, where nothing is left to refill and
        // only the end can tell. With size and times put back, a refill lets the change pass even
        // in a big file, and the check at the end must catch it.
        const Row rows[] = {
            {"untouched", Untouched, NotCaught, NotCaught},
            {"appended", Appended, AtEnd, AtRefill},
            {"rewritten in place, same size", Rewritten, AtEnd, AtRefill},
            // As on a coarse clock (FAT keeps 2 s), or copied with its times kept.
            {"rewritten in place, same size and time", RewrittenSameTime, AtEnd, AtEnd},
            {"a new file renamed over it", Replaced, AtEnd, AtRefill},
            {"truncated", Truncated, AtEnd, AtRefill},
            // The open file is still read whole, and no other file claims its name.
            {"deleted", Deleted, NotCaught, NotCaught},
            {"renamed away", RenamedAway, NotCaught, NotCaught},
        };
        for (const Row &r : rows) {
            // 20 records are 920 bytes, one read. 3000 are 138000 bytes, two full blocks of 65536
            // and a rest, so the feeder has to return to the file after the change.
            QTest::addRow("%s, read in one go", r.what) << 20 << int(r.change) << int(r.small);
            QTest::addRow("%s, beyond one block", r.what) << 3000 << int(r.change) << int(r.big);
        }
    }
    void changedWhileSent()
    {
        QFETCH(int, records);
        QFETCH(int, change);
        QFETCH(int, caught);
        const QByteArray content = Records(records);
        QVERIFY(records < 100 ? content.size() < 64 * 1024 : content.size() > 2 * 64 * 1024);
        const QString path = write(content);
        const QByteArray encoded = QFile::encodeName(path);
        THexFeeder feeder;
        feeder.OpenHexFile(path);
        // Two frames are taken before the change, so the first block is already in the feeder.
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);

        struct stat before {};
        QVERIFY(::stat(encoded.constData(), &before) == 0);
        const QByteArray other = Records(records, 1);  // the same size, other records
        QCOMPARE(other.size(), content.size());
        switch (Change(change)) {
        case Untouched: break;
        case Appended: {
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append) && f.write(Records(1, 7)) > 0);
            break;
        }
        case Rewritten:
        case RewrittenSameTime: {
            QFile f(path);
            // ReadWrite keeps the file and its length and overwrites it in place; WriteOnly alone
            // would truncate it first.
            QVERIFY(f.open(QIODevice::ReadWrite) && f.write(other) == other.size());
            // Closed before the times are put back, since a buffered write flushed later would
            // stamp the file anew.
            f.close();
            if (change == RewrittenSameTime) {
                const timespec times[2] = {before.st_atim, before.st_mtim};
                QVERIFY(::utimensat(AT_FDCWD, encoded.constData(), times, 0) == 0);
                struct stat after {};
                QVERIFY(::stat(encoded.constData(), &after) == 0);
                QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
                QCOMPARE(after.st_size, before.st_size);
            }
            break;
        }
        case Replaced:
            // The rename puts another file under the name, while the feeder's open one is still
            // the old file with its old content.
            write(other, QStringLiteral("f.hex.new"));
            QVERIFY(std::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(), encoded.constData()) == 0);
            break;
        case Truncated: QVERIFY(QFile::resize(path, 0)); break;
        case Deleted: QVERIFY(QFile::remove(path)); break;
        case RenamedAway: QVERIFY(QFile::rename(path, path + QStringLiteral(".old"))); break;
        }

        // Counts the two frames taken before the change, so the total can be compared with
        // `records`.
        int frames = 2;
        QString error;
        try {
            for (;;) {
                const TRecordOutcome outcome = feeder.TakeNextRecord();
                if (outcome == TRecordOutcome::End)
                    break;
                QCOMPARE(outcome, TRecordOutcome::Frame);
                ++frames;
            }
        } catch (const EHexFile &e) {
            error = e.Message();
            // No system call failed, so the code is 0; the reason alone tells what happened.
            QCOMPARE(e.Reason(), ChangedWhileSent);
            QCOMPARE(e.Code(), 0);
        }
        feeder.CloseHexFile();
        // QFile::rename does not overwrite, so a leftover .old would make the next "renamed away"
        // row fail.
        QFile::remove(path + QStringLiteral(".old"));
        if (caught == NotCaught) {
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(frames, records);
            return;
        }
        // Here the message is the bare reason, with no path or error number. Below, 65536 / 46
        // gives 1424 whole records in the first block, so at most 1424 of the 3000 frames may have
        // gone out before a refill noticed.
        QCOMPARE(error, ChangedWhileSent);
        // At a refill nothing of the new content went out; at the end every frame did.
        if (caught == AtRefill)
            QVERIFY2(frames <= 64 * 1024 / 46, qPrintable(QString::number(frames)));
        else
            QCOMPARE(frames, records);
    }

    void sharedLockWhileOpen()
    {
        const QString path = write(Records(3));
        THexFeeder feeder;
        feeder.OpenHexFile(path);
        // flock belongs to the open file, not to the process, so a second open here conflicts with
        // the feeder's lock as another program's would.
        const int writer = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(writer >= 0);
        // A cooperating writer waits; other readers do not.
        QCOMPARE(::flock(writer, LOCK_EX | LOCK_NB), -1);
        QCOMPARE(errno, EWOULDBLOCK);
        QCOMPARE(::flock(writer, LOCK_SH | LOCK_NB), 0);
        // The shared lock is dropped first, so that the exclusive one below depends on the
        // feeder's lock alone.
        QCOMPARE(::flock(writer, LOCK_UN), 0);
        feeder.CloseHexFile();
        // Closing the feeder released its lock. This exclusive one is kept, and the next open must
        // run into it.
        QCOMPARE(::flock(writer, LOCK_EX | LOCK_NB), 0);

        // While a writer holds its lock the file is not ready to be sent.
        try {
            feeder.OpenHexFile(path);
            QFAIL("opened");
        } catch (const EHexFile &e) {
            // The open fails at once with EWOULDBLOCK instead of waiting for the writer.
            QCOMPARE(e.Code(), EWOULDBLOCK);
            QVERIFY2(e.Message().startsWith(QStringLiteral("Cannot open \"%1\": ").arg(path)), qPrintable(e.Message()));
        }
        QVERIFY(!feeder.IsOpen());
        ::close(writer);
        // With the writer's descriptor closed its lock is gone, and the same feeder opens the file
        // after the failed try.
        feeder.OpenHexFile(path);
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
    }

    void readErrorIsRaised()
    {
        // A regular file whose reads fail: the memory of this process at address 0.
        THexFeeder feeder;
        // The open must succeed; address 0 is not mapped, so the first read is what fails, with
        // EIO.
        feeder.OpenHexFile(QStringLiteral("/proc/self/mem"));
        try {
            feeder.TakeNextRecord();
            QFAIL("read");
        } catch (const EHexFile &e) {
            QCOMPARE(e.Code(), EIO);
            QVERIFY(e.Message().startsWith(QStringLiteral("Cannot read")));
        }
    }
#endif
};

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFeeder)
#include "test_feeder.moc"
