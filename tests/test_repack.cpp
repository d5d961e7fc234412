// Repacking: the records sent against an independent reading of the original file (srec_cat and
// a byte-by-byte reading here), the counts from the check against the stream, flat memory, and a
// whole update against the simulated device.

#include "HexCheck.h"
#include "HexFeeder.h"
#include "HexFixture.h"
#include "TestFiles.h"
#include "HexRepacker.h"
#include "PortNames.h"
#include "RecordingSurface.h"
#include "UpdateController.h"
#include "WaitFor.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <stdexcept>

#ifndef Q_OS_WIN
#include "DeviceSim.h"
#endif

using namespace ostra;

namespace {

// The pattern depends only on index and seed, so a failure can be reproduced. Seed 1 gives 34, 41,
// 48 and seed 2 gives 65, 72, 79, so at any index records of neighbouring seeds differ and a swap
// or shift shows up.
QByteArray Bytes(int n, int seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 7 + seed * 31 + 3) & 0xFF);
    return b;
}

QByteArray Data(std::uint16_t offset, int n, int seed = 1) { return HexRecord(0x00, offset, Bytes(n, seed)); }
// The number is padded to four hex digits because the record needs two data bytes, high byte
// first: 1 becomes "0001" and then 00 01. Unpadded, it would decode to a single byte.
QByteArray Linear(std::uint16_t upper) { return HexRecord(0x04, 0, QByteArray::fromHex(QByteArray::number(upper, 16).rightJustified(4, '0'))); }
// A paragraph counts 16-byte units, so Segment(0x1000) sets the base address 0x10000.
QByteArray Segment(std::uint16_t paragraph)
{
    return HexRecord(0x02, 0, QByteArray::fromHex(QByteArray::number(paragraph, 16).rightJustified(4, '0')));
}
// Kept without a line end. Lines adds one, and code that writes or cuts this record by hand has to
// count the line end itself.
const QByteArray Eof = ":00000001FF";

// The join puts line ends only between records, so one more is added to terminate the last.
QByteArray Lines(const QByteArrayList &records, const QByteArray &eol = "\r\n") { return records.join(eol) + eol; }

struct Frames {
    QByteArrayList texts;  // without the CR
    // Has an entry for real frames only. A "<too long>" mark adds to texts but not here, so the
    // indexes of the two lists agree only while no such mark has occurred.
    QList<std::uint64_t> lines;
    std::uint64_t bytes = 0;  // frame bytes, CR included
    QString badFrame;         // the first frame that is no valid record of at most maxData bytes
};

// Every frame the feeder gives until End, TooLong marked as "<too long>".
Frames Take(THexFeeder &feeder, const QString &path, int maxData = 0)
{
    Frames out;
    feeder.OpenHexFile(path);
    for (;;) {
        const TRecordOutcome o = feeder.TakeNextRecord();
        if (o == TRecordOutcome::End)
            break;
        if (o == TRecordOutcome::TooLong) {
            out.texts << "<too long>";  // the feeder goes on past the line, as it is called again
            continue;
        }
        const TLineFrame &f = feeder.LineFrame();
        // Len counts the trailing CR, which is dropped here. The guard keeps a zero length from
        // becoming -1, which QByteArray takes as "read up to a NUL".
        const QByteArray text(reinterpret_cast<const char *>(f.Data), f.Len > 0 ? f.Len - 1 : 0);
        out.texts << text;
        out.lines << feeder.FrameLine();
        out.bytes += f.Len;
        if (maxData > 0 && out.badFrame.isEmpty()) {
            // fromHex skips characters that are not hex digits, so bad digits would go unnoticed
            // here. The check below turns raw back into hex and compares it with the text to catch
            // them.
            const QByteArray raw = QByteArray::fromHex(text.mid(1));
            // The sum runs over the whole record, checksum byte included, and must come to 0
            // modulo 256. For the end record that is 0x01 + 0xFF = 0x100.
            std::uint8_t sum = 0;
            for (char c : raw)
                sum = std::uint8_t(sum + std::uint8_t(c));
            // 12 is the shortest frame: colon, ten digits, CR. 62 is the longest: 1 + 2 * (5 + 25)
            // + 1. The size test must stay ahead of the reads of raw[0] and raw[3], which rely on
            // it. Data records are held to maxData, other types to 4 bytes, and digits must be
            // upper case even when the file's are not.
            const bool valid = f.Len >= 12 && f.Len <= 62 && f.Data[f.Len - 1] == 0x0D && text.startsWith(':')
                && text.mid(1) == text.mid(1).toUpper() && raw.toHex().toUpper() == text.mid(1) && raw.size() >= 5
                && std::uint8_t(raw[0]) == raw.size() - 5 && sum == 0
                && std::uint8_t(raw[0]) <= (raw[3] == 0 ? maxData : 4);
            if (!valid)
                out.badFrame = QString::fromLatin1(text);
        }
    }
    feeder.CloseHexFile();
    return out;
}

// With no frame source set, the feeder reads the file's lines itself. This serves as the reference
// for what a file contains before repacking.
Frames Plain(const QString &path)
{
    THexFeeder feeder;
    return Take(feeder, path);
}

// The feeder is given the repacker's address, so the repacker is declared first and destroyed
// last.
Frames Repacked(const QString &path, int maxData)
{
    THexRepacker repacker(maxData);
    THexFeeder feeder;
    feeder.SetFrameSource(&repacker);
    return Take(feeder, path, maxData);
}

// The record lines of a plain file (no Ctrl-Z, no lone CR): any line beginning with ":".
QByteArrayList RecordLines(const QByteArray &file)
{
    QByteArrayList out;
    for (QByteArray l : file.split('\n')) {
        if (l.endsWith('\r'))
            l.chop(1);
        if (l.startsWith(':'))
            out << l;
    }
    return out;
}

// What record lines tell a loader, in order: every data byte with its place (segment offset
// plus index, never wrapped) and value, and every other record as it stands.
QByteArrayList Writes(const QByteArrayList &records)
{
    QByteArrayList out;
    for (const QByteArray &r : records) {
        const QByteArray raw = QByteArray::fromHex(r.mid(1));
        // Data records are recognised by a type byte of 0. Anything else, or a line too short to
        // have a type, is kept whole so that its position among the data bytes is compared too.
        if (raw.size() < 5 || raw[3] != 0) {
            out << raw.toHex();
            continue;
        }
        const int offset = std::uint8_t(raw[1]) << 8 | std::uint8_t(raw[2]);
        // Not wrapping keeps a crossing visible: 16 bytes at 0xFFF8 end at 10007. A frame that
        // restarted at offset 0 for the second half would give 0 to 7 and fail the comparison.
        for (int i = 0; i < std::uint8_t(raw[0]); ++i)
            out << QByteArray::number(offset + i, 16) + '=' + QByteArray::number(std::uint8_t(raw[4 + i]), 16);
        // A data record without bytes would otherwise leave no trace, and its loss in repacking
        // would go unnoticed.
        if (raw[0] == 0)
            out << raw.toHex();
    }
    return out;
}

} // namespace

class TestRepack : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // The default name is shared by the tests, so a second file needed at the same time has to be
    // given its own name, as repacked.hex is next to the original.
    QString write(const QByteArray &bytes, const QString &name = QStringLiteral("f.hex"))
    {
        return WriteFixture(m_dir.filePath(name), bytes);
    }

    // srec_cat's reading of a file, written back out in its own normal form.
    static QByteArray Srec(const QString &path)
    {
        // -multiple lets srec_cat accept a file that gives one address several values, the last
        // one winning. Without it the row with overlapping records would be refused.
        QProcess p;
        p.start(QStringLiteral("srec_cat"), {"-multiple", path, "-Intel", "-o", "-", "-Intel"});
        // The error text is returned in place of the output. It does not begin with ":", which is
        // how the caller tells a failure from a record.
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return "srec_cat failed: " + p.readAllStandardError();
        return p.readAllStandardOutput();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Set before the first test runs, so configuration found through this variable comes from
        // the temporary directory and not from the user's own.
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
    }

    void imageAsTheFiles_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("maxData");
        // Expected frames, written as a sum with terms in file order. In the first row there are
        // two 04 records, then 256 = 10 * 25 + 6 gives 11 frames, 744 = 29 * 25 + 19 gives 30, and
        // the end record is the last 1.
        QTest::addColumn<int>("frames");

        // Across a 64 KiB boundary: 256 bytes below it, 744 above; nothing merges across it.
        QTest::addRow("16-byte records") << MakeHex(0x0800FF00, 1000, 16).text << 25 << 2 + 11 + 30 + 1;
        QTest::addRow("32-byte records are split") << MakeHex(0x0800FF00, 1000, 32, "\n").text << 25 << 2 + 11 + 30 + 1;
        // Input and output sizes do not divide each other, so frames start in the middle of
        // records: 1000 = 62 * 16 + 8 gives 63.
        QTest::addRow("25-byte records at 16") << MakeHex(0, 1000, 25).text << 16 << 1 + 63 + 1;
        QTest::addRow("1-byte records") << MakeHex(0, 40, 16).text << 1 << 1 + 40 + 1;
        QTest::addRow("lower-case digits") << MakeHex(0x20000, 100, 16).text.toLower() << 25 << 1 + 4 + 1;
        // Records that touch are merged: 32 bytes at 0x0000 and 32 at 0x0100 take two frames each.
        // The single missing byte at 0x0120 is enough to give the record at 0x0121 its own frame.
        QTest::addRow("gaps") << Lines({Linear(0), Data(0x0000, 16), Data(0x0010, 16, 2), Data(0x0100, 16, 3),
                                        Data(0x0110, 16, 4), Data(0x0121, 16, 5), Eof})
                              << 25 << 1 + 2 + 2 + 1 + 1;
        QTest::addRow("64 KiB boundary") << Lines({Linear(0), Data(0xFFE0, 16), Data(0xFFF0, 16, 2),  // ends at it
                                                   Data(0x0000, 16, 3),  // same segment, wrapped: no merge
                                                   Linear(1), Data(0xFFF0, 8, 4),
                                                   Data(0xFFF8, 16, 5),  // crosses by itself: sent alone
                                                   HexRecord(0x05, 0, QByteArray::fromHex("00010020")), Eof})
                                         << 25 << 1 + 2 + 1 + 1 + 1 + 1 + 1 + 1;
        // Each piece must begin below the boundary, since an offset cannot exceed 0xFFFF, and only
        // the last piece may run over it. Of the 16 bytes at 0xFFF8 the first piece can therefore
        // hold at most 7, and 4 + 12 is one split that fits.
        QTest::addRow("record across 64 KiB split at 12")
            << Lines({Linear(1), Data(0xFFF0, 8), Data(0xFFF8, 16, 2), Eof}, "\n") << 12 << 1 + 1 + 2 + 1;
        QTest::addRow("segment across 64 KiB split at 12")
            << Lines({Segment(0x1000), Data(0xFFF8, 16, 2), HexRecord(0x03, 0, QByteArray::fromHex("10000020")), Eof})
            << 12 << 1 + 2 + 1 + 1;
        // An address record ends the run even when it changes nothing: the second Linear(3)
        // repeats the base and 0x0050 follows on from 0x004F, yet that record is sent separately.
        QTest::addRow("02 and 04 address records")
            << Lines({Segment(0x1000), Data(0x0000, 16), Data(0x0010, 16, 2), Segment(0x2000), Data(0x0020, 16, 3),
                      Linear(3), Data(0x0030, 16, 4), Data(0x0040, 16, 5), Linear(3), Data(0x0050, 16, 6), Eof})
            << 25 << 1 + 2 + 1 + 1 + 1 + 2 + 1 + 1 + 1;
        // The data at 0x0020 would continue the run before it, but the 05 record lies between them
        // and has to keep its place, so the two are not joined.
        QTest::addRow("03 and 05 start records")
            << Lines({HexRecord(0x03, 0, QByteArray::fromHex("12340010")), Data(0x0000, 16), Data(0x0010, 16, 2),
                      HexRecord(0x05, 0, QByteArray::fromHex("08000131")), Data(0x0020, 16, 3), Eof})
            << 25 << 1 + 2 + 1 + 1 + 1;
        // Only a record that directly follows its neighbour in the file can be merged. 0x01F0
        // comes after 0x0200 here, so all six stay separate and nothing is sorted.
        QTest::addRow("out of order") << Lines({Linear(0), Data(0x0100, 16), Data(0x0000, 16, 2), Data(0x0110, 16, 3),
                                                Data(0x0010, 16, 4), Data(0x0200, 16, 5), Data(0x01F0, 16, 6), Eof})
                                      << 25 << 1 + 6 + 1;
        // File order decides which value a byte ends up with, so overlaps are sent as they come.
        // 0x0008 and 0x0018 join to 32 bytes in two frames, and 0x0000 with 25 bytes joins 0x0019
        // with 3 to make 28, again two.
        QTest::addRow("overlapping") << Lines({Data(0x0000, 16), Data(0x0008, 16, 2), Data(0x0018, 16, 3),
                                               Data(0x0004, 4, 4), Data(0x0000, 25, 5), Data(0x0019, 3, 6), Eof})
                                     << 25 << 1 + 2 + 1 + 2 + 1;
        // The empty record is passed on as a frame and splits the two data records around it,
        // although their addresses touch.
        QTest::addRow("empty data record") << Lines({Data(0x0000, 16), HexRecord(0x00, 0x0010, {}), Data(0x0010, 16, 2), Eof})
                                           << 25 << 1 + 1 + 1 + 1;
    }

    void imageAsTheFiles()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, maxData);
        QFETCH(int, frames);
        const QString original = write(file);
        const Frames sent = Repacked(original, maxData);
        QVERIFY2(sent.badFrame.isEmpty(), qPrintable(sent.badFrame));
        QCOMPARE(sent.texts.size(), frames);
        QCOMPARE(sent.texts.last(), Eof);

        // Each byte to the same place, in the same order, every other record in its place.
        const QByteArrayList records = RecordLines(file);
        QCOMPARE(Writes(sent.texts), Writes(records));

#ifndef Q_OS_WIN
        // The same image and start address for an independent reader (a Linux program).
        const QString repacked = write(sent.texts.join('\n') + '\n', QStringLiteral("repacked.hex"));
        const QByteArray expected = Srec(original);
        // Without this, two failed runs of srec_cat with the same error text would compare as
        // equal images.
        QVERIFY2(expected.startsWith(':'), expected.constData());
        QCOMPARE(Srec(repacked), expected);
#endif

        // The check counts what the stream sends.
        const THexCheck check = CheckHexFile(original, 10, maxData);
        // first() may not be called on an empty list, so the message quotes a fault only when
        // there is one.
        QVERIFY2(check.clean(), check.faults.isEmpty() ? "" : qPrintable(check.faults.first().text));
        QCOMPARE(check.repackedFrames, std::uint64_t(sent.texts.size()));
        QCOMPARE(check.repackedFrameBytes, sent.bytes);
        QCOMPARE(check.records, std::uint64_t(records.size()));
    }

    // A frame is named by the line of the record that holds its first byte.
    void framesNameTheirFirstLine()
    {
        const QString path = write(Lines({Data(0x0000, 16), Data(0x0010, 16, 2), Data(0x0020, 16, 3), Eof}));
        const Frames sent = Repacked(path, 25);
        QCOMPARE(sent.lines, (QList<std::uint64_t>{1, 2, 4}));
    }

    // The feeder's line rules, exactly: the plain feeder's frames are the reference here.
    void lineRules_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("frames");
        const QByteArray a = Data(0x0000, 16), b = Data(0x0010, 16, 2), c = Data(0x0020, 16, 3);
        QTest::addRow("LF and CR LF") << a + "\n" + b + "\r\n" + c + "\n" + Eof + "\r\n" << 3;
        // The CR is dropped and the record goes on after it: a and b still make 32 bytes, two
        // frames, plus the end record.
        QTest::addRow("lone CR inside a record") << a.left(9) + "\r" + a.mid(9) + "\r\n" + b + "\n" + Eof << 3;
        // A record must have its colon in the first column. The indented b and the c behind an "x"
        // are ignored, which leaves 16 bytes and the end record.
        QTest::addRow("skipped lines") << "; comment\n\n   \n" + a + "\n  " + b + "\nx" + c + "\n" + Eof + "\n" << 2;
        // Reading ends at the Ctrl-Z, so c and the end record are not sent. The two frames are the
        // 32 bytes of a and b.
        QTest::addRow("Ctrl-Z at a line start") << a + "\n" + b + "\n\x1a" + c + "\n" + Eof + "\n" << 2;
        QTest::addRow("long comment line") << a + "\n;" + QByteArray(200, '-') + "\n" + b + "\n" + Eof << 3;
        QTest::addRow("no line end at the end") << a + "\n" + b + "\n" + Eof << 3;
        QTest::addRow("empty file") << QByteArray() << 0;
    }

    void lineRules()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, frames);
        const QString path = write(file);
        const Frames sent = Repacked(path, 25);
        QVERIFY2(sent.badFrame.isEmpty(), qPrintable(sent.badFrame));
        QCOMPARE(sent.texts.size(), frames);
        QByteArrayList asIs = Plain(path).texts;
        asIs.removeAll("<too long>");  // the long comment: only the plain feeder stops at it
        QCOMPARE(Writes(sent.texts), Writes(asIs));
    }

    // A line longer than any record stops the transfer as the feeder does: what came before it
    // goes out first, and the frame stays for a resend.
    void lineLongerThanAnyRecord()
    {
        const QString path = write(Lines({Data(0x0000, 16), Data(0x0010, 16, 2), ";" + QByteArray(600, '-'),
                                          Data(0x0020, 16, 3), Eof}));
        THexRepacker repacker;
        THexFeeder feeder;
        feeder.SetFrameSource(&repacker);
        feeder.OpenHexFile(path);
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
        // QByteArray copies the bytes here, so this still holds the earlier frame when it is
        // compared after the next call.
        const QByteArray last(reinterpret_cast<const char *>(feeder.LineFrame().Data), feeder.LineFrame().Len);
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::TooLong);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(feeder.LineFrame().Data), feeder.LineFrame().Len), last);
        // The 32 bytes before the long line are split 25 + 7, so the unfinished frame of 7 is sent
        // before the stop is reported.
        QCOMPARE(last.size(), 1 + 2 * (5 + 7) + 1);
        feeder.CloseHexFile();

        const THexCheck check = CheckHexFile(path, 10, 25);
        QCOMPARE(check.faultCount, std::uint64_t(1));
        QCOMPARE(check.faults.first().fault, THexFault::TooLong);
        QCOMPARE(check.faults.first().line, std::uint64_t(3));
        // Without repacking, a 75-character record line is already too long.
        const QString long32 = write(MakeHex(0, 64, 32).text, QStringLiteral("long.hex"));
        // The two faults are the two 32-byte records, each 1 + 2 * (5 + 32) = 75 characters long.
        QCOMPARE(CheckHexFile(long32).faultCount, std::uint64_t(2));
        QVERIFY(CheckHexFile(long32, 10, 25).clean());
    }

    // A record the check refuses is refused while streaming too, with the check's line and text.
    void faultyRecords_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<int>("maxData");
        QTest::addColumn<THexFault>("fault");
        QByteArray badSum = Data(0x0020, 16, 3);
        // The last digit is replaced by one that is sure to differ, so only the checksum is wrong.
        badSum[badSum.size() - 1] = badSum.endsWith('0') ? '1' : '0';
        QTest::addRow("checksum") << badSum << 25 << THexFault::Checksum;
        QByteArray notHex = Data(0x0020, 16, 3);
        // Index 12 lies in the data digits, which start at 9 after the colon and eight header
        // digits. The length stays the same.
        notHex[12] = 'G';
        QTest::addRow("not hex") << notHex << 25 << THexFault::NotHex;
        QTest::addRow("unknown type") << HexRecord(0x06, 0, "ab") << 25 << THexFault::RecordType;
        // The count says 5 but only four data bytes follow. The bytes also sum to 0x101, so the
        // checksum does not hold either, and the expected fault shows that the count is judged
        // first.
        QTest::addRow("byte count") << QByteArray(":0500000001020304F2") << 25 << THexFault::ByteCount;
        QTest::addRow("too short") << QByteArray(":000000") << 25 << THexFault::ByteCount;
        QTest::addRow("start record of 3 bytes") << HexRecord(0x05, 0, "abc") << 25 << THexFault::ByteCount;
        // At most 15 bytes can go out before a last piece that still begins below the boundary,
        // and that piece holds 25 at most. 40 bytes is therefore the limit from 0xFFF0.
        QTest::addRow("255 bytes across 64 KiB") << Data(0xFFF0, 255) << 25 << THexFault::Crossing;
        // The same record passes at 12 but not at 8: 7 bytes plus a last piece of 8 make 15, one
        // short of 16.
        QTest::addRow("16 bytes across 64 KiB at 8") << Data(0xFFF8, 16) << 8 << THexFault::Crossing;
    }

    void faultyRecords()
    {
        QFETCH(QByteArray, record);
        QFETCH(int, maxData);
        QFETCH(THexFault, fault);
        const QString path = write(Lines({Linear(1), Data(0x0000, 16), record, Data(0x0030, 16, 4), Eof}));
        const THexCheck check = CheckHexFile(path, 10, maxData);
        QCOMPARE(check.faultCount, std::uint64_t(1));
        QCOMPARE(check.faults.first().line, std::uint64_t(3));
        QCOMPARE(check.faults.first().fault, fault);

        THexRepacker repacker(maxData);
        THexFeeder feeder;
        feeder.SetFrameSource(&repacker);
        feeder.OpenHexFile(path);
        // What comes before the record goes out; the record stops the stream.
        try {
            // The loop has to end by the exception. A normal end or a TooLong falls through to
            // QFAIL.
            while (feeder.TakeNextRecord() == TRecordOutcome::Frame)
                QVERIFY(feeder.FrameLine() < 3);
            QFAIL("a faulty record was sent");
        } catch (const EHexRecord &e) {
            QCOMPARE(e.Line(), std::uint64_t(3));
            QCOMPARE(e.Fault(), fault);
            QVERIFY2(e.Message().endsWith(QStringLiteral("line 3: ") + check.faults.first().text), qPrintable(e.Message()));
            QVERIFY(e.Message().contains(path));
        }
        feeder.CloseHexFile();
    }

    void maxDataOutOfRange()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, THexRepacker(0));
        // With 26 data bytes a frame would be 1 + 2 * 31 + 1 = 64 characters, over the limit of 62
        // that Take checks.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, THexRepacker(26));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, CheckHexFile(write(Eof), 1, 26));
    }

    // 64 KiB in 16-byte CR LF records, an 04 record first: frames and wire bytes (frame, ACK, XON).
    void countsOf64KiB()
    {
        const HexFixture fx = MakeHex(0, 64 * 1024, 16);
        const QString path = write(fx.text);
        const Frames plain = Plain(path);
        const Frames packed = Repacked(path, 25);
        // Plain: 04 (15 characters), 4,096 records of 43, the end record of 11; each with its CR.
        QCOMPARE(plain.texts.size(), 1 + 4096 + 1);
        QCOMPARE(plain.bytes, std::uint64_t(16 + 4096 * 44 + 12));
        // Repacked: 65,536 = 2,621 * 25 + 11, so 2,621 records of 61 characters and one of 33.
        QCOMPARE(packed.texts.size(), 1 + 2622 + 1);
        QCOMPARE(packed.bytes, std::uint64_t(16 + 2621 * 62 + 34 + 12));
        const THexCheck check = CheckHexFile(path, 10, 25);
        QCOMPARE(check.records, std::uint64_t(plain.texts.size()));
        QCOMPARE(check.frameBytes, plain.bytes);
        QCOMPARE(check.repackedFrames, std::uint64_t(packed.texts.size()));
        QCOMPARE(check.repackedFrameBytes, packed.bytes);
        // Two bytes are added for each frame, the ACK and the XON. That makes 188,448 wire bytes
        // plain and 167,812 repacked.
        qInfo("64 KiB, 16-byte records: %lld frames, %llu wire bytes; repacked at 25: %lld frames, %llu wire bytes",
              qlonglong(plain.texts.size()), static_cast<unsigned long long>(plain.bytes + 2 * plain.texts.size()),
              qlonglong(packed.texts.size()), static_cast<unsigned long long>(packed.bytes + 2 * packed.texts.size()));
    }

    // Nothing grows with the file: a 20 MB file is checked and streamed in a few pages.
    void memoryStaysFlat()
    {
        const QString path = m_dir.filePath(QStringLiteral("large.hex"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Each part covers 256 KiB of addresses, and base moves on by the same amount, so the
            // parts follow one another without overlap.
            for (std::uint32_t base = 0; f.size() < 20 * 1000 * 1000; base += 0x40000) {
                QByteArray part = MakeHex(base, 0x40000, 16).text;
                // Cuts the part's own end record with its CR LF, so that the joined file has a
                // single one at its very end.
                part.chop(Eof.size() + 2);
                f.write(part);
            }
            f.write(Eof + "\r\n");
        }
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        // Writing 5 to clear_refs makes Linux reset the peak resident size to the current one.
        // Otherwise VmHWM could still show a peak from building the file or from an earlier test.
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
            QSKIP("no resettable peak resident size here");
        clear.close();
        // Reads one "Name: value kB" line from the process status and returns the number, or -1
        // when the file or the field is missing.
        const auto kib = [](const char *field) {
            QFile status(QStringLiteral("/proc/self/status"));
            if (!status.open(QIODevice::ReadOnly))
                return -1LL;
            for (const QByteArray &l : status.readAll().split('\n'))
                if (l.startsWith(field))
                    return l.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLongLong();
            return -1LL;
        };
        const long long before = kib("VmRSS:");
        const THexCheck check = CheckHexFile(path, 10, 25);
        THexRepacker repacker;
        THexFeeder feeder;
        feeder.SetFrameSource(&repacker);
        feeder.OpenHexFile(path);
        // Frames are only counted. Collecting them as Take does would make the test's own memory
        // grow with the file.
        std::uint64_t frames = 0, bytes = 0;
        while (feeder.TakeNextRecord() == TRecordOutcome::Frame) {
            ++frames;
            bytes += feeder.LineFrame().Len;
        }
        feeder.CloseHexFile();
        const long long peak = kib("VmHWM:");
        QVERIFY(check.clean());
        QCOMPARE(frames, check.repackedFrames);
        QCOMPARE(bytes, check.repackedFrameBytes);
        QVERIFY(QFileInfo(path).size() >= 20 * 1000 * 1000);
        // Holding the file in memory would take more than 19,500 KiB, so a limit of 2,048 KiB
        // leaves room for ordinary noise and still catches it.
        QVERIFY2(peak - before < 2048, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peak - before)));
    }

#ifndef Q_OS_WIN
    // A whole update through the repacker: the real controller and port against the simulated device.
    void wholeUpdate_data()
    {
        QTest::addColumn<int>("perRecord");
        QTest::addColumn<int>("maxData");
        QTest::addRow("16-byte records at 25") << 16 << 25;
        QTest::addRow("32-byte records at 25") << 32 << 25;
        QTest::addRow("16-byte records at 7") << 16 << 7;
    }

    void wholeUpdate()
    {
        QFETCH(int, perRecord);
        QFETCH(int, maxData);
        // ~64 KiB across a 64 KiB boundary.
        const HexFixture fx = MakeHex(0x0800F000, 64 * 1024, perRecord);
        const QString path = write(fx.text, QStringLiteral("firmware.hex"));
        const THexCheck check = CheckHexFile(path, 10, maxData);
        QVERIFY(check.clean());

        devsim::Options o;
        // The device starts switched off so that the controller is already waiting when it powers
        // on. Button1Click must therefore come before powerOn below.
        o.powerOnAtStart = false;
        devsim::Device device(o);
        device.start();
        // Port number 23 is made to lead to the simulated device's terminal. The number typed into
        // the surface must be the same.
        QVERIFY(PointAlias(23, QString::fromStdString(device.slavePath())));
        TComPort port;
        RecordingSurface surface;
        surface.portNumber = QStringLiteral("23");
        surface.path = path;
        TUpdateController ctl(surface, port);
        THexRepacker repacker(maxData);
        ctl.SetFrameSource(&repacker);
        port.OnRxChar = [&ctl](TComPort *s, int n) { ctl.ComPortRxChar(s, n); };

        ctl.Button1Click();
        device.powerOn();
        QVERIFY(WaitFor([&] { return device.summary().done; }, 60000));
        // The device can be done before the controller has handled its last answer, so the status
        // is polled while events are processed.
        QTRY_COMPARE(surface.status, QStringLiteral("Device updated"));
        const devsim::Summary s = device.summary();
        const auto img = device.image();
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(img.data()), qsizetype(img.size())), fx.data);
        QCOMPARE(s.imageBase, fx.base);
        // Equal counts mean that each frame was accepted exactly once, with no resend.
        QCOMPARE(std::uint64_t(s.accepted), check.repackedFrames);
        QCOMPARE(s.bytes, check.repackedFrameBytes);
        QCOMPARE(s.refused, 0L);
        QCOMPARE(s.violations, 0L);
        QCOMPARE(ctl.TotalSent(), std::int64_t(s.bytes));
        QCOMPARE(ctl.State(), TUpdateState::Done);

        // The wire carried records of at most maxData data bytes only.
        const auto host = device.hostBytes();
        QByteArray wire(reinterpret_cast<const char *>(host.data()), qsizetype(host.size()));
        QVERIFY(wire.startsWith('1'));
        // What the host sent before the first record, beginning with the "1", is cut off so that
        // only frames remain.
        wire = wire.mid(wire.indexOf(':'));
        QVERIFY(wire.endsWith('\r'));
        // The last CR is removed first, since split would otherwise return an empty frame at the
        // end and the count would be one too high.
        wire.chop(1);
        const QByteArrayList frames = wire.split('\r');
        QCOMPARE(std::uint64_t(frames.size()), check.repackedFrames);
        // A record is a colon, ten digits and two digits per data byte: 25 characters at maxData 7
        // and 61 at 25. The 04 records, with 15, fit in both.
        for (const QByteArray &f : frames)
            QVERIFY2(f.size() <= 11 + 2 * maxData && f.size() <= 61, f.constData());
        QFile::remove(AliasPath(23));
    }
#endif
};

// Runs the tests with an event loop but without a display. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRepack)
#include "test_repack.moc"
