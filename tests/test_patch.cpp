// Unit IDs written into the image as it streams: the options' rules, the IDs' bytes, and whole
// transfers against the simulated device whose image is compared byte for byte with the image
// srec_cat makes of the same file with the same bytes and checksums (srec_cat is the reference
// here only; the tool never runs it).

#include "Checksums.h"
#include "DeviceSim.h"
#include "HexCheck.h"
#include "HexFixture.h"
#include "HexPatcher.h"
#include "PatchedImage.h"
#include "PortNames.h"
#include "RecordingSurface.h"
#include "TestFiles.h"
#include "UnitPatch.h"
#include "UpdateController.h"
#include "WaitFor.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <stdexcept>

using namespace ostra;

namespace {

// The end record without a line end, in the form Stream() gives frames back, so it can stand in an
// expected frame list as it is. Lines() or the test adds the line end when it is part of a file.
const QByteArray Eof = ":00000001FF";

// Byte i is (7i + 31·seed + 3) mod 256: with seed 1 a record starts 0x22, 0x29, 0x30. Another seed
// gives other bytes at the same address, so where two records overlap the image shows which of
// them was written last.
QByteArray Data(std::uint16_t offset, int n, int seed = 1)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 7 + seed * 31 + 3) & 0xFF);
    return HexRecord(0x00, offset, b);
}
// Extended segment address record: the data records after it count from paragraph × 16, so
// Segment(0x1000) puts offset 0x0014 at 0x10014.
QByteArray Segment(std::uint16_t paragraph)
{
    // The padding keeps the address field at two bytes: paragraph 0x10 would otherwise be "10",
    // which fromHex turns into a single byte.
    return HexRecord(0x02, 0, QByteArray::fromHex(QByteArray::number(paragraph, 16).rightJustified(4, '0')));
}
QByteArray Lines(const QByteArrayList &records) { return records.join("\r\n") + "\r\n"; }

// A file that cannot be opened reads as empty, so the caller's comparison of sizes or contents is
// what reports it.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// srec_cat (or srec_info) run to its end: empty when it succeeded, else what it said.
QString Srec(const QStringList &args, QByteArray *out = nullptr, const QString &program = QStringLiteral("srec_cat"))
{
    QProcess p;
    p.start(program, args);
    // waitForFinished is also false when the program could not be started, so a machine without
    // srec_cat ends up here too. Standard error is then empty and the message holds just the
    // command line.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QLatin1String(": ")
            + QString::fromLocal8Bit(p.readAllStandardError());
    // Standard output is handed over on success only; after a failure the caller's array keeps
    // what it had.
    if (out)
        *out = p.readAllStandardOutput();
    return {};
}

// 64 bits wide because srec_cat's ranges end one past their last byte: a range up to 0xFFFFFFFF
// needs the end 0x100000000, which would wrap to 0 in 32 bits. The prefix is added after the
// conversion, so its x stays lower-case.
QString Hex(std::uint64_t v) { return QStringLiteral("0x") + QString::number(v, 16).toUpper(); }

// What SrecImage() hands back. The byte for address A is image[A - base]; image and base mean
// something only while error is empty.
struct Reference {
    QByteArray image;  // flat from `base`, gaps 0xFF
    std::uint32_t base = 0;
    QString error;
};

// The image srec_cat makes of `hex` with `patches` (address and bytes) in it, then each checksum in
// turn over what it covers (gaps filled with 0xFF), each written over what the file had there.
Reference SrecImage(const QString &dir, const QString &hex, const QList<TImageWrite> &patches,
                    const QList<TCrcRule> &crcs)
{
    // Works in stages, each an Intel hex file in `dir`: stage0 is the file with the patches,
    // stage1 adds the first checksum, stage2 the second. The last stage is then filled and
    // flattened. Any srec_cat failure returns at once with its message in r.error.
    Reference r;
    // Overlapping records: the later byte stands, as on the device.
    QStringList args{QStringLiteral("-multiple"), hex, QStringLiteral("-Intel")};
    // A filter acts on the input named before it, so the excludes have to come before the first
    // -generate. They cut the file's own bytes out of the patched places: a 4-byte patch at
    // 0x08000104 excludes 0x08000104 up to, but not including, 0x08000108.
    for (const TImageWrite &w : patches)
        args << "-exclude" << Hex(w.at) << Hex(w.at + std::uint64_t(w.bytes.size()));
    for (const TImageWrite &w : patches) {
        // One value follows for each byte of the range, so the data is laid down exactly once.
        args << "-generate" << Hex(w.at) << Hex(w.at + std::uint64_t(w.bytes.size())) << "-repeat-data";
        // Through uint8_t because char may be signed: 0xD4 has to be passed as 212, not as -44.
        for (char b : w.bytes)
            args << QString::number(std::uint8_t(b));
    }
    QString stage = dir + QStringLiteral("/stage0.hex");
    args << "-o" << stage << "-Intel";
    if (!(r.error = Srec(args)).isEmpty())
        return r;
    int n = 0;
    // Every checksum is computed over the stage before it, so one given later covers the result of
    // one given earlier. That is the order the rules themselves promise.
    for (const TCrcRule &c : crcs) {
        const QString next = dir + QStringLiteral("/stage%1.hex").arg(++n);
        // A rule's range includes its last byte while srec_cat's end is exclusive, hence the + 1:
        // 0x08000000-0x08000FFF becomes 0x08000000 0x08001000. The sums are made in 64 bits so
        // that they cannot wrap at the top of the address space.
        const QString end = Hex(std::uint64_t(c.to) + 1), at = Hex(c.at), atEnd = Hex(std::uint64_t(c.at) + c.size());
        // Crop first, then fill: only the range is left, and its holes count as 0xFF. For a range
        // up to 0x080013FF over data that ends at 0x08000FFF, the last 0x400 bytes checked are all
        // 0xFF.
        QStringList crc{"(", stage, "-Intel", "-crop", Hex(c.from), end, "-fill", "0xFF", Hex(c.from), end};
        if (c.kind == TCrcKind::Crc32)
            crc << (c.bigEndian ? "-crc32-b-e" : "-crc32-l-e") << at;
        else  // srec_cat's "broken" CCITT: the message unaugmented from 0xFFFF, as bootloaders check it
            crc << (c.bigEndian ? "-crc16-b-e" : "-crc16-l-e") << at << "-broken";
        // The second crop leaves only the checksum of what is in the parentheses, so the 0xFF
        // filling does not get into the next stage. The stage is then read again without the bytes
        // at the checksum's place, which would otherwise be there twice.
        crc << "-crop" << at << atEnd << ")" << stage << "-Intel" << "-exclude" << at << atEnd << "-o" << next << "-Intel";
        if (!(r.error = Srec(crc)).isEmpty())
            return r;
        stage = next;
    }
    // `filled` keeps the real addresses, so the base can be read from it; `flat` holds the bytes
    // alone.
    const QString filled = dir + QStringLiteral("/filled.hex"), flat = dir + QStringLiteral("/flat.bin");
    QByteArray info;
    // Three runs joined by ||, so the first failure ends the chain and its message stays in
    // r.error. The offset moves the lowest address to 0 before the binary is written: without it
    // an image at 0x08000000 would begin with 128 MiB of nothing.
    if (!(r.error = Srec({stage, "-Intel", "-fill", "0xFF", "-over", stage, "-Intel", "-o", filled, "-Intel"})).isEmpty()
        || !(r.error = Srec({filled, "-Intel", "-offset", "-", "-minimum-address", filled, "-Intel", "-o", flat, "-Binary"}))
                .isEmpty()
        || !(r.error = Srec({filled, "-Intel"}, &info, QStringLiteral("srec_info"))).isEmpty())
        return r;
    // srec_info prints the data as ranges, "Data: low - high" in hex. The filled file has no holes
    // and so has one range, whose first number is the base. If "Data:" is missing, `ok` stays
    // false and the output itself becomes part of the error.
    const qsizetype data = info.indexOf("Data:");
    bool ok = false;
    r.base = data < 0 ? 0 : info.mid(data + 5).trimmed().split(' ').first().toUInt(&ok, 16);
    if (!ok)
        r.error = QStringLiteral("srec_info: no data range in ") + QString::fromLatin1(info);
    r.image = ReadAll(flat);
    return r;
}

// Parses options that a test expects to be well formed; a bad one is a mistake in the table and
// qFatal stops the whole program. Only single options are checked here. Whether the rules agree
// with one another is left to CheckPatchRules(), so ruleSets() can build contradicting sets with
// this.
TPatchRules Rules(const QStringList &patches, const QStringList &crcs)
{
    TPatchRules rules;
    QString why;
    for (const QString &p : patches) {
        TPatchRule r;
        if (!ParsePatchRule(p, r, why))
            qFatal("%s", qPrintable(why));
        rules.patches << r;
    }
    for (const QString &c : crcs) {
        TCrcRule r;
        if (!ParseCrcRule(c, r, why))
            qFatal("%s", qPrintable(why));
        rules.crcs << r;
    }
    return rules;
}

// A negative number means that the unit has none; the tables give -1 where the ID is a text. With
// an empty text and -1 the unit has no ID at all.
TUnitId Id(const QString &text, qint64 number)
{
    TUnitId id;
    id.text = text;
    if (number >= 0)
        id.number = std::uint64_t(number);
    return id;
}

// The frames a source gives for one transfer through the feeder, CR dropped; past a line too long
// to send, as the feeder goes on when asked again.
QByteArrayList Stream(THexFeeder &feeder, const QString &path)
{
    QByteArrayList out;
    feeder.OpenHexFile(path);
    // Only End stops the loop. Outcomes that are neither End nor Frame add nothing and the next
    // record is asked for.
    for (TRecordOutcome o; (o = feeder.TakeNextRecord()) != TRecordOutcome::End;)
        if (o == TRecordOutcome::Frame)
            out << QByteArray(reinterpret_cast<const char *>(feeder.LineFrame().Data), feeder.LineFrame().Len - 1);
    // Not reached when OpenHexFile throws, so a test that expects the exception closes the feeder
    // itself.
    feeder.CloseHexFile();
    return out;
}

} // namespace

// Data-driven tests, from the options up to whole transfers. They share one temporary directory:
// most fixtures are written into it under a fixed name and replaced row by row, while
// deviceImage() gives each row a directory of its own.
class TestPatch : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Counted up before use, so the rows of deviceImage() work in case1, case2 and so on, and no
    // row can read a stage file or a device image left by another.
    int m_case = 0;

    QString write(const QByteArray &bytes, const QString &name) { return WriteFixture(m_dir.filePath(name), bytes); }

private Q_SLOTS:
    // Qt Test runs this once before the other tests and runs none of them if it fails.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Settings looked up under XDG_CONFIG_HOME now come from the temporary directory, so the
        // user's own configuration neither changes the results nor is changed by them.
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
    }

    // The checksums the rules write, against srec_cat's over the same bytes.
    void checksumsAsSrecord_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addRow("check string") << QByteArray("123456789");
        // One byte with its top bit set, which goes wrong if the checksum takes a signed char into
        // its table index or shift.
        QTest::addRow("one byte") << QByteArray(1, '\x80');
        QTest::addRow("0xFF blocks") << QByteArray(300, '\xFF');
        // More than 64 KiB, so a length cut to 16 bits would show. The (i >> 8) term shifts the
        // pattern from one 256-byte block to the next; i * 131 alone would repeat every 256 bytes.
        QByteArray many(70000, '\0');
        for (int i = 0; i < many.size(); ++i)
            many[i] = char((i * 131 + (i >> 8)) & 0xFF);
        QTest::addRow("70000 bytes") << many;
    }

    // srec_cat puts the checksum right behind the data, and cropping and shifting leave it alone
    // at address 0. For "123456789" the checksum lies at 9 to 12 and comes out as bytes 0 to 3.
    void checksumsAsSrecord()
    {
        QFETCH(QByteArray, bytes);
        const QString bin = write(bytes, QStringLiteral("crc.bin"));
        const QString at = QString::number(bytes.size());
        const QString to = QString::number(bytes.size() + 4);
        QByteArray out32, out16;
        QString error = Srec({bin, "-Binary", "-crc32-l-e", at, "-crop", at, to, "-offset", "-" + at, "-o", "-", "-Binary"}, &out32);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The same crop of four bytes serves the CRC-16: only two bytes exist there, so two come
        // out.
        error = Srec({bin, "-Binary", "-crc16-b-e", at, "-broken", "-crop", at, to, "-offset", "-" + at, "-o", "-", "-Binary"},
                     &out16);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(out32.size(), 4);
        QCOMPARE(out16.size(), 2);
        // Put together from the least significant byte up, as -crc32-l-e wrote it. The top byte is
        // widened before its shift because 0x80 or more shifted by 24 would run into the sign bit
        // of an int. The CRC-16 was asked for big-endian and is put together the other way round.
        const std::uint32_t crc32 = std::uint8_t(out32[0]) | std::uint8_t(out32[1]) << 8 | std::uint8_t(out32[2]) << 16
            | std::uint32_t(std::uint8_t(out32[3])) << 24;
        const std::uint16_t crc16 = std::uint16_t(std::uint8_t(out16[0]) << 8 | std::uint8_t(out16[1]));
        QCOMPARE(Crc32::of(bytes.constData(), std::size_t(bytes.size())), crc32);
        QCOMPARE(Crc16Ccitt::of(bytes.constData(), std::size_t(bytes.size())), crc16);
        // Piece by piece as in one go: the image is checked a block at a time.
        Crc32 pieces;
        // With the one-byte row the first piece is empty (1 / 3 is 0), so adding nothing must
        // leave the state as it was.
        pieces.add(std::string_view(bytes.constData(), std::size_t(bytes.size() / 3)));
        pieces.add(std::string_view(bytes.constData() + bytes.size() / 3, std::size_t(bytes.size() - bytes.size() / 3)));
        QCOMPARE(pieces.value(), crc32);
    }

    void optionsRead_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<std::uint32_t>("at");
        QTest::addColumn<TIdFormat>("format");
        QTest::addColumn<int>("size");
        QTest::addRow("hex address") << "0x1F00,le32" << 0x1F00u << TIdFormat::Le32 << 4;
        // 7936 is 0x1F00, so this row wants the same address as the one before it.
        QTest::addRow("decimal address, capitals") << "7936,BE64" << 0x1F00u << TIdFormat::Be64 << 8;
        QTest::addRow("dec:N") << "0,dec:20" << 0u << TIdFormat::Dec << 20;
        QTest::addRow("hex:N, blanks") << " 0X10 , hex:8 " << 0x10u << TIdFormat::Hex << 8;
        QTest::addRow("text:255") << "0x100,text:255" << 0x100u << TIdFormat::Text << 255;
        // The highest place that six bytes can have: they end at 0xFFFFFFFF exactly.
        QTest::addRow("mac at the top") << "0xFFFFFFFA,mac" << 0xFFFFFFFAu << TIdFormat::Mac << 6;
    }

    // The patch comes from the row; the two checksum options below are fixed and are read again
    // with every row.
    void optionsRead()
    {
        QFETCH(QString, patch);
        QFETCH(std::uint32_t, at);
        QFETCH(TIdFormat, format);
        QFETCH(int, size);
        TPatchRule rule;
        QString why;
        QVERIFY2(ParsePatchRule(patch, rule, why), qPrintable(why));
        QCOMPARE(rule.at, at);
        QCOMPARE(rule.format, format);
        QCOMPARE(rule.size, size);
        // The option is kept as typed, blanks included, because the messages quote it back to the
        // user.
        QCOMPARE(rule.given, patch);

        // Hex and decimal may be mixed within one range: 511 is 0x1FF, and `to` is the last byte
        // checked, not the one after it.
        TCrcRule crc;
        QVERIFY2(ParseCrcRule(QStringLiteral("crc16,0x100-511,0x200,be"), crc, why), qPrintable(why));
        QCOMPARE(crc.kind, TCrcKind::Crc16);
        QCOMPARE(crc.from, 0x100u);
        QCOMPARE(crc.to, 0x1FFu);
        QCOMPARE(crc.at, 0x200u);
        QVERIFY(crc.bigEndian);
        // Read into the same object, which still has bigEndian set from the option before. The
        // check below therefore proves that parsing sets the little-endian default itself. 0-0 is
        // a range of one byte.
        QVERIFY2(ParseCrcRule(QStringLiteral("CRC32,0-0,4"), crc, why), qPrintable(why));
        QCOMPARE(crc.kind, TCrcKind::Crc32);
        QVERIFY(!crc.bigEndian);
        QCOMPARE(crc.size(), 4);
    }

    // Each refusal names the option, its value and what is wrong.
    void optionsRefused_data()
    {
        // `why` is a part of the message, not the whole of it: the first row of a kind gives the
        // full sentence, later ones just the piece that tells them apart.
        QTest::addColumn<bool>("isCrc");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("why");
        QTest::addRow("no format") << false << "0x1F00" << "--patch wants AT,FORMAT (for example 0x1F00,le32), not \"0x1F00\"";
        QTest::addRow("unknown format") << false << "0x1F00,le24"
                                        << "--patch 0x1F00,le24: \"le24\" is no format; the formats are le16, le32, "
                                           "le64, be16, be32, be64, dec:N, hex:N, text:N or mac";
        QTest::addRow("bad address") << false << "0x1G00,le32"
                                     << "--patch 0x1G00,le32: \"0x1G00\" is no address; give it in hex (0x1F00) or "
                                        "decimal, at most 0xFFFFFFFF";
        QTest::addRow("address past 32 bits") << false << "0x100000000,le16" << "\"0x100000000\" is no address";
        QTest::addRow("negative address") << false << "-4,le16" << "\"-4\" is no address";
        // Only the first two of the four bytes, 0xFFFFFFFE and 0xFFFFFFFF, have an address.
        QTest::addRow("bytes past the top") << false << "0xFFFFFFFE,le32"
                                            << "--patch 0xFFFFFFFE,le32: its 4 bytes would run past the highest address";
        QTest::addRow("dec:0") << false << "0,dec:0" << "--patch 0,dec:0: dec:N wants N, the digits to write, from 1 to 255, not \"0\"";
        QTest::addRow("text:256") << false << "0,text:256" << "text:N wants N, the bytes to write, from 1 to 255, not \"256\"";
        QTest::addRow("hex: without N") << false << "0,hex:" << "hex:N wants N";
        QTest::addRow("mac:6") << false << "0,mac:6" << "\"mac:6\" is no format";
        QTest::addRow("crc fields") << true << "crc32,0-0xFF" << "--crc wants ALG,FROM-TO,AT[,le|be]";
        QTest::addRow("crc8") << true << "crc8,0-0xFF,0x100" << "--crc crc8,0-0xFF,0x100: \"crc8\" is no checksum; crc32 or crc16";
        QTest::addRow("no range") << true << "crc32,0x100,0x200" << "\"0x100\" is no range; FROM-TO";
        QTest::addRow("range backwards") << true << "crc32,0x200-0x100,0x300" << "the range starts above its end";
        QTest::addRow("bad at") << true << "crc16,0-0xFF,x" << "\"x\" is no address";
        // One byte too many: the bytes at 0xFFFFFFFD to 0xFFFFFFFF fit and the fourth does not.
        QTest::addRow("crc past the top") << true << "crc32,0-0xFF,0xFFFFFFFD" << "its 4 bytes would run past";
        QTest::addRow("byte order") << true << "crc32,0-0xFF,0x100,big" << "\"big\" is no byte order; le (the default) or be";
    }

    void optionsRefused()
    {
        QFETCH(bool, isCrc);
        QFETCH(QString, value);
        QFETCH(QString, why);
        QString said;
        if (isCrc) {
            TCrcRule rule;
            QVERIFY(!ParseCrcRule(value, rule, said));
        } else {
            TPatchRule rule;
            QVERIFY(!ParsePatchRule(value, rule, said));
        }
        // The whole message is printed when the part is not in it, so a changed wording can be
        // read straight from the failure.
        QVERIFY2(said.contains(why), qPrintable(said));
    }

    // Refused before any unit: two writers of one byte, a checksum inside its range, a checksum that
    // would cover one not yet computed. Empty `why`: accepted.
    void ruleSets_data()
    {
        QTest::addColumn<QStringList>("patches");
        QTest::addColumn<QStringList>("crcs");
        QTest::addColumn<QString>("why");
        // 0x100,le32 ends at 0x103 and the next patch starts at 0x104: touching is allowed,
        // sharing a byte is not.
        QTest::addRow("patches side by side") << QStringList{"0x100,le32", "0x104,be16"} << QStringList{} << QString();
        // The first writes 0x100-0x103 and the second 0x102-0x109; the message names only the
        // bytes they share.
        QTest::addRow("patches overlap") << QStringList{"0x100,le32", "0x102,text:8"} << QStringList{}
                                         << "--patch 0x100,le32 and --patch 0x102,text:8 both write 0x0102-0x0103";
        // 256 is 0x100: places are compared as numbers, not as they were typed.
        QTest::addRow("same place") << QStringList{"0x100,le16", "256,be16"} << QStringList{}
                                    << "both write 0x0100-0x0101";
        QTest::addRow("patch inside a checksum's range") << QStringList{"0x100,le32"}
                                                         << QStringList{"crc32,0-0x1FF,0x200"} << QString();
        // The patch writes 0x203-0x204 and the checksum 0x200-0x203. A single shared byte is named
        // as one address, not as a range.
        QTest::addRow("patch over a checksum") << QStringList{"0x203,le16"} << QStringList{"crc32,0-0x1FF,0x200"}
                                               << "--patch 0x203,le16 and --crc crc32,0-0x1FF,0x200 both write 0x0203";
        // The checksum takes 0x1FF and 0x200. One byte inside the range is enough for a refusal,
        // since writing it would change what was just checked.
        QTest::addRow("checksum inside its range") << QStringList{} << QStringList{"crc16,0-0x1FF,0x1FF"}
                                                   << "--crc crc16,0-0x1FF,0x1FF writes its checksum inside the range "
                                                      "it checks; put it outside 0x0000-0x01FF";
        QTest::addRow("checksum just before its range") << QStringList{} << QStringList{"crc32,0x104-0x1FF,0x100"} << QString();
        // The crc16 at 0x100-0x101 lies inside the crc32's range and is accepted because it is
        // computed first. The next row has the same two rules in the other order and is refused.
        QTest::addRow("later checksum over an earlier") << QStringList{} << QStringList{"crc16,0-0xFF,0x100", "crc32,0-0x1FF,0x200"}
                                                        << QString();
        QTest::addRow("earlier checksum over a later")
            << QStringList{} << QStringList{"crc32,0-0x1FF,0x200", "crc16,0-0xFF,0x100"}
            << "--crc crc32,0-0x1FF,0x200 checks the bytes of --crc crc16,0-0xFF,0x100, which is computed after it; "
               "give --crc crc16,0-0xFF,0x100 first";
        QTest::addRow("checksums overlap") << QStringList{}
                                           << QStringList{"crc32,0x08000000-0x080000FF,0x08000100",
                                                          "crc16,0x08000000-0x080000FF,0x08000102"}
                                           << "both write 0x08000102-0x08000103";
    }

    void ruleSets()
    {
        QFETCH(QStringList, patches);
        QFETCH(QStringList, crcs);
        QFETCH(QString, why);
        const TPatchRules rules = Rules(patches, crcs);
        const QString said = CheckPatchRules(rules);
        QVERIFY2(why.isEmpty() ? said.isEmpty() : said.contains(why), qPrintable(said));
        // The plan checks the rules again by itself and throws, so no plan can be built from a set
        // that CheckPatchRules() refuses. The content is a sound little file, which leaves the
        // rules as the only cause.
        if (!why.isEmpty())
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, TPatchPlan(Lines({Data(0, 16), Eof}), rules));
    }

    // IDs a format cannot take; the formats' bytes are in the whole transfers below.
    void idsRefused_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("number");
        QTest::addColumn<QString>("why");
        // One more than 16 bits can hold. An ID given as a number appears bare in the message, one
        // given as text in quotes.
        QTest::addRow("le16 of 65536") << "0,le16" << "" << qint64(65536)
                                       << "the ID 65536 does not fit --patch 0,le16 (16 bits, at most 65535)";
        QTest::addRow("be32 of 2^32") << "0,be32" << "4294967296" << qint64(-1)
                                      << "the ID \"4294967296\" does not fit --patch 0,be32 (32 bits, at most 4294967295)";
        // 2^64 as text: it does not fit the number type at all, so the message differs from that
        // of a number which is merely too large for its format.
        QTest::addRow("le64 beyond 64 bits") << "0,le64" << "18446744073709551616" << qint64(-1)
                                             << "the ID \"18446744073709551616\" is larger than 64 bits; --patch 0,le64 cannot hold it";
        QTest::addRow("text for le32") << "0,le32" << "SN-0042" << qint64(-1)
                                       << "the ID \"SN-0042\" is no number (decimal or 0x-hex), which --patch 0,le32 wants";
        QTest::addRow("blank in a number") << "0,le32" << " 42" << qint64(-1) << "is no number";
        QTest::addRow("signed") << "0,le32" << "-1" << qint64(-1) << "is no number";
        QTest::addRow("0x alone") << "0,le32" << "0x" << qint64(-1) << "is no number";
        QTest::addRow("dec:3 of 1000") << "0,dec:3" << "1000" << qint64(-1)
                                       << "the ID \"1000\" does not fit --patch 0,dec:3 (4 digits, 3 at most)";
        // 256 is 100 in hex, three digits for two places. The length is counted in the format's
        // own base.
        QTest::addRow("hex:2 of 256") << "0,hex:2" << "" << qint64(256) << "(3 digits, 2 at most)";
        QTest::addRow("text:4 of 5 bytes") << "0,text:4" << "ABCDE" << qint64(-1)
                                           << "the ID \"ABCDE\" is 5 bytes long; --patch 0,text:4 holds 4";
        // Three characters but six bytes in UTF-8: text:N counts bytes.
        QTest::addRow("text:4 of two-byte characters") << "0,text:4" << "ÄÖÜ" << qint64(-1) << "is 6 bytes long";
        // 2^48, the first number past six bytes.
        QTest::addRow("mac of 2^48") << "0,mac" << "0x1000000000000" << qint64(-1) << "(48 bits, at most 0xFFFFFFFFFFFF)";
        QTest::addRow("mac of five groups") << "0,mac" << "aa:bb:cc:dd:ee" << qint64(-1)
                                            << "is no number (decimal or 0x-hex) nor aa:bb:cc:dd:ee:ff";
        QTest::addRow("mac with a bad digit") << "0,mac" << "aa:bb:cc:dd:ee:fg" << qint64(-1) << "nor aa:bb:cc:dd:ee:ff";
        QTest::addRow("no ID") << "0,text:8" << "" << qint64(-1) << "the unit has no ID to write at --patch 0,text:8";
    }

    void idsRefused()
    {
        QFETCH(QString, patch);
        QFETCH(QString, text);
        QFETCH(qint64, number);
        QFETCH(QString, why);
        const TPatchRules rules = Rules({patch}, {});
        QByteArray bytes;
        QString said;
        // The encoder on its own first; `said` is then also the text expected from the plan, so
        // the user reads the same reason whichever of the two refuses.
        QVERIFY(!EncodeUnitId(rules.patches.first(), Id(text, number), bytes, said));
        QVERIFY2(said.contains(why), qPrintable(said));
        // The unit is refused as a whole, with the same words.
        const TPatchPlan plan(Lines({Data(0, 16), Eof}), rules);
        TUnitPatch unit;
        QString unitWhy;
        QVERIFY(!plan.prepareUnit(Id(text, number), unit, unitWhy));
        QCOMPARE(unitWhy, said);
    }

    // The plan reads the content with the feeder's line rules: its counts are the check's, and data
    // the feeder never reaches (after a Ctrl-Z) is no cover for a patch.
    void contentReadAsTheFeederReads_data()
    {
        QTest::addColumn<QByteArray>("file");
        // The patch is four bytes at 0x0024, inside record c (0x0020-0x002F). The count is 0 when
        // the reader gets as far as c and 4 when it stops before it.
        QTest::addColumn<int>("uncovered");
        const QByteArray a = Data(0x0000, 16), b = Data(0x0010, 16, 2), c = Data(0x0020, 16, 3);
        QTest::addRow("LF and CR LF") << a + "\n" + b + "\r\n" + c + "\n" + Eof + "\r\n" << 0;
        // The first nine characters are the colon, length, address and type, so the CR falls
        // between the header and the data. It has to be dropped there, not taken for a line end.
        QTest::addRow("lone CR inside a record") << a.left(9) + "\r" + a.mid(9) + "\r\n" + b + "\n" + c + "\n" + Eof << 0;
        QTest::addRow("comments and blank lines") << "; comment\n\n   \n" + a + "\n" + b + "\n" + c + "\n" + Eof + "\n" << 0;
        // A line longer than can be sent. Being a comment it must be passed over, and the records
        // after it must still count.
        QTest::addRow("long comment") << a + "\n;" + QByteArray(200, '-') + "\n" + b + "\n" + c + "\n" + Eof << 0;
        QTest::addRow("Ctrl-Z at a line start") << a + "\n" + b + "\n" + Eof + "\n\x1a" + c + "\n" << 4;
        QTest::addRow("no line end at the end") << a + "\n" + b + "\n" + c + "\n" + Eof << 0;
        QTest::addRow("data after the end record") << a + "\n" + b + "\n" + Eof + "\n" + c + "\n" << 4;
        QTest::addRow("lower-case digits") << (a + "\n" + b + "\n" + c + "\n" + Eof).toLower() << 0;
    }

    // Compares three views of one file: the counts of CheckHexFile(), those of the plan, and what
    // a feeder really gives. If they differed, progress and totals would not match the bytes sent.
    void contentReadAsTheFeederReads()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, uncovered);
        const QString path = write(file, QStringLiteral("lines.hex"));
        const TPatchRules rules = Rules({"0x0024,le32"}, {});
        const THexCheck plain = CheckHexFile(path, 10, 0);
        const TPatchPlan plan(file, rules);
        QCOMPARE(plan.uncoveredBytes(), std::uint64_t(uncovered));
        const std::uint64_t added = uncovered ? 1 : 0;  // the file never leaves its first 64 KiB
        QCOMPARE(plan.addedRecords(), added);
        QCOMPARE(plan.framesToSend(), plain.records + added);
        // The added record carries the four patch bytes: colon, 2 length, 4 address, 2 type, 8
        // data and 2 checksum digits make 19 characters, and the CR makes 20.
        QCOMPARE(plan.frameBytesToSend(), plain.frameBytes + added * 20);
        const THexCheck repacked = CheckHexFile(path, 10, 25);
        const TPatchPlan packed(file, rules, 25);
        // The repacked counts are compared only when the file covers the patch. Otherwise the plan
        // adds bytes that the check, which knows no rules, cannot have counted.
        if (!uncovered) {
            QVERIFY(repacked.clean());
            QCOMPARE(packed.framesToSend(), repacked.repackedFrames);
            QCOMPARE(packed.frameBytesToSend(), repacked.repackedFrameBytes);
        }
        // What streams is what was counted.
        TUnitPatch unit;
        QString why;
        QVERIFY2(plan.prepareUnit(Id(QStringLiteral("7"), -1), unit, why), qPrintable(why));
        // The unit prepared by the first plan serves both, as they have the same content and rules
        // and differ only in how the data is cut into records.
        for (const TPatchPlan *p : {&plan, &packed}) {
            THexPatcher source(*p);
            source.setUnit(unit);
            THexFeeder feeder;
            feeder.SetFrameSource(&source);
            const QByteArrayList frames = Stream(feeder, path);
            std::uint64_t bytes = 0;
            // Stream() has dropped the CR from each frame while frameBytesToSend() counts it, so
            // it is added again.
            for (const QByteArray &f : frames)
                bytes += std::uint64_t(f.size()) + 1;
            QCOMPARE(std::uint64_t(frames.size()), p->framesToSend());
            QCOMPARE(bytes, p->frameBytesToSend());
        }
    }

    // One source, unit after unit: each transfer carries its own unit's bytes, and a transfer
    // begun without a unit stops before its first frame.
    void unitsInTurn()
    {
        const HexFixture fx = MakeHex(0x1000, 64, 16);
        const QString path = write(fx.text, QStringLiteral("turn.hex"));
        const TPatchPlan plan(fx.text, Rules({"0x1014,be16", "0x2000,dec:4"}, {}));
        THexPatcher source(plan);
        THexFeeder feeder;
        feeder.SetFrameSource(&source);
        // 7 is written as 00 07 and as the digits 0007; 4660 is 0x1234, so 12 34 and the digits
        // 4660. Both bytes and all four digits are therefore set in each round, leading zeros
        // included.
        for (int id : {7, 4660}) {
            TUnitPatch unit;
            QString why;
            QVERIFY2(plan.prepareUnit(Id(QString(), id), unit, why), qPrintable(why));
            source.setUnit(unit);
            const QByteArrayList frames = Stream(feeder, path);
            QByteArray record = fx.data.mid(0x10, 16);
            // 0x1014 lies 4 bytes into the record at 0x1010, whose data starts 0x10 into the
            // fixture's.
            record[4] = char(id >> 8);
            record[5] = char(id);
            const QByteArray digits = QByteArray::number(id).rightJustified(4, '0');
            // HexRecord() makes the checksum anew for the changed data. The record for 0x2000
            // stands right before the end record and needs no address record, being in the same 64
            // KiB.
            QCOMPARE(frames, (QByteArrayList{fx.lines()[0], fx.lines()[1], HexRecord(0, 0x1010, record), fx.lines()[3],
                                             fx.lines()[4], HexRecord(0, 0x2000, digits), Eof}));
            QCOMPARE(unit.patchText(), QStringLiteral("0x1014=%1 0x2000=%2")
                                           .arg(QString::fromLatin1(record.mid(4, 2).toHex().toUpper()),
                                                QString::fromLatin1(digits.toHex().toUpper())));
        }
        // The loop's last transfer has used up its unit. Refusing to start keeps two devices from
        // getting the same ID by a forgotten setUnit().
        QVERIFY_THROWS_EXCEPTION(std::logic_error, feeder.OpenHexFile(path));
        // The open above ended in an exception, so the feeder is closed here before it gets
        // another source and file.
        feeder.CloseHexFile();
        // Without rules, no unit is needed and the file goes as it stands.
        const TPatchPlan none(fx.text, {});
        THexPatcher plain(none);
        feeder.SetFrameSource(&plain);
        QCOMPARE(Stream(feeder, path), fx.lines());
    }

    // Whole transfers through the controller against the simulated device: its image, byte for
    // byte, is the one srec_cat makes of the file with the same bytes and checksums.
    void deviceImage_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("patches");
        QTest::addColumn<QStringList>("crcs");
        QTest::addColumn<QString>("id");
        QTest::addColumn<qint64>("number");
        // Written out by hand in the order of `patches`. The reference image is made from these,
        // not from the encoder's output, so a mistake in EncodeUnitId() cannot hide on both sides.
        QTest::addColumn<QStringList>("bytes");  // what each --patch writes
        QTest::addColumn<int>("repack");
        QTest::addColumn<int>("changed");  // not repacked: records sent with other bytes
        QTest::addColumn<int>("added");    // not repacked: records added before the end record

        const QByteArray a = MakeHex(0x08000000, 4096, 16).text;       // 0x08000000-0x08000FFF
        const QByteArray across = MakeHex(0x0800F000, 8192, 16).text;  // 0x0800F000-0x08010FFF
        // Paragraph 0x1000 puts the three records at 0x10000-0x1002F.
        const QByteArray segmented = Lines({Segment(0x1000), Data(0x0000, 16), Data(0x0010, 16, 2), Data(0x0020, 16, 3), Eof});
        const QStringList none;
        const qint64 text = -1;

        QTest::addRow("middle of a record") << a << QStringList{"0x08000104,le32"} << none << "42" << text
                                            << QStringList{"2A000000"} << 0 << 1 << 0;
        // 0x0800010E-0x08000111: two bytes end one record and two begin the next, so both are sent
        // changed.
        QTest::addRow("across two records") << a << QStringList{"0x0800010E,be32"} << none << "" << qint64(0x11223344)
                                            << QStringList{"11223344"} << 0 << 2 << 0;
        QTest::addRow("beyond the file's data") << a << QStringList{"0x08002000,le16"} << none << "513" << text
                                                << QStringList{"0102"} << 0 << 0 << 1;
        // Two bytes go into the file's last record, which ends at 0x08000FFF, and two into an
        // added one from 0x08001000.
        QTest::addRow("partly beyond") << a << QStringList{"0x08000FFE,le32"} << none << "0xA1B2C3D4" << text
                                       << QStringList{"D4C3B2A1"} << 0 << 1 << 1;
        // The file's upper address is 0x0800 and the patch needs 0x0805, so an address record is
        // added before the data record.
        QTest::addRow("another 64 KiB beyond") << a << QStringList{"0x08050000,be16"} << none << "258" << text
                                               << QStringList{"0102"} << 0 << 0 << 2;
        // Four bytes on each side of 0x08010000. The file has data on both sides, so two records
        // change and none is added.
        QTest::addRow("across a 64 KiB boundary") << across << QStringList{"0x0800FFFC,le64"} << none << ""
                                                  << qint64(0x0102030405060708) << QStringList{"0807060504030201"} << 0
                                                  << 2 << 0;
        QTest::addRow("segmented file") << segmented << QStringList{"0x10014,le32"} << none << "1" << text
                                        << QStringList{"01000000"} << 0 << 1 << 0;
        // 0x10040 is past the last data at 0x1002F. Two records are expected here where the linear
        // file above needed one: the added data gets an address record of its own.
        QTest::addRow("segmented file, beyond") << segmented << QStringList{"0x10040,le16"} << none << "1" << text
                                                << QStringList{"0100"} << 0 << 0 << 2;
        // 0x000A-0x000D lies in both records. Both have to carry the new bytes: if only the first
        // did, the second would put the file's old ones back.
        QTest::addRow("overlapping records") << Lines({Data(0x0000, 16), Data(0x0008, 16, 2), Eof})
                                             << QStringList{"0x000A,le32"} << none << "0x04030201" << text
                                             << QStringList{"01020304"} << 0 << 2 << 0;
        QTest::addRow("lower-case file") << a.toLower() << QStringList{"0x08000104,le32"} << none << "42" << text
                                         << QStringList{"2A000000"} << 0 << 1 << 0;

        // One row per format, at the start of a record of the plain file. With no more than 16
        // bytes the patch stays in that record, hence one changed and none added.
        const auto format = [&](const char *name, const char *patch, const QString &id, qint64 number, const char *bytes) {
            QTest::addRow("%s", name) << a << QStringList{QString::fromLatin1(patch)} << none << id << number
                                      << QStringList{QString::fromLatin1(bytes)} << 0 << 1 << 0;
        };
        format("le16", "0x08000200,le16", "4660", text, "3412");
        format("le64", "0x08000200,le64", "", 1, "0100000000000000");
        format("be16", "0x08000200,be16", "0xBEEF", text, "BEEF");
        format("be64", "0x08000200,be64", "0x0102030405060708", text, "0102030405060708");
        format("dec:8", "0x08000200,dec:8", "4242", text, "3030303034323432");
        // The ID is read as the number 42 first and then written in the format's base: "042".
        format("dec:3 of 0x-hex", "0x08000200,dec:3", "0x2A", text, "303432");
        format("hex:6", "0x08000200,hex:6", "", 48879, "303042454546");
        // Ä is C3 84 in UTF-8, so the text is six bytes long and six zero bytes fill the rest.
        format("text:12", "0x08000200,text:12", QStringLiteral("SN-ÄB"), text, "534E2DC38442000000000000");
        format("text:4 full", "0x08000200,text:4", "ABCD", text, "41424344");
        format("text:4 of a counter", "0x08000200,text:4", "", 77, "37370000");
        format("mac as printed", "0x08000200,mac", "aa:BB:cc:dd:ee:ff", text, "AABBCCDDEEFF");
        format("mac of a number", "0x08000200,mac", "", 0x0A0B0C0D0E0F, "0A0B0C0D0E0F");

        QTest::addRow("crc32 after the data") << a << QStringList{"0x08000104,le32"}
                                              << QStringList{"crc32,0x08000000-0x08000FFF,0x08001000"} << "42" << text
                                              << QStringList{"2A000000"} << 0 << 1 << 1;
        // The range runs 0x400 bytes past the data. Those bytes count as 0xFF but are not sent, so
        // no record is added; only the one at 0x08000010 with the checksum changes.
        QTest::addRow("crc16 in the data, its range past it")
            << a << none << QStringList{"crc16,0x08000100-0x080013FF,0x08000010,be"} << "" << text << QStringList{} << 0
            << 1 << 0;
        // Three records change, for the ID, the crc16 and the crc32. The crc32 covers the other
        // two, so it is right only if they are in place before it is computed.
        QTest::addRow("crc32 over a crc16 and an ID")
            << a << QStringList{"0x08000020,le32"}
            << QStringList{"crc16,0x08000000-0x080000FF,0x08000100", "crc32,0x08000000-0x08000FFB,0x08000FFC,be"}
            << "99" << text << QStringList{"63000000"} << 0 << 3 << 0;

        // The -1 for changed and added stands for "not compared": repacked records have no
        // one-to-one match in the file, and the test returns before it would use them.
        QTest::addRow("repacked: middle and beyond")
            << a << QStringList{"0x08000104,le32", "0x08002000,text:5"} << none << "12345" << text
            << QStringList{"39300000", "3132333435"} << 25 << -1 << -1;
        QTest::addRow("repacked: across a 64 KiB boundary, crc32")
            << across << QStringList{"0x0800FFFC,le64"} << QStringList{"crc32,0x0800F000-0x08010FFF,0x08011000"} << "7"
            << text << QStringList{"0700000000000000"} << 25 << -1 << -1;
        QTest::addRow("repacked at 7: segmented file, beyond")
            << segmented << QStringList{"0x10040,le16", "0x1001E,be32"} << QStringList{"crc16,0x10000-0x1003F,0x10050"}
            << "0x1234" << text << QStringList{"3412", "00001234"} << 7 << -1 << -1;
    }

    // One transfer, checked from four sides: the device's image against srec_cat's, the unit's
    // hash and text against the same reference, the counts, and, if not repacked, the sent
    // characters against the file.
    void deviceImage()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, patches);
        QFETCH(QStringList, crcs);
        QFETCH(QString, id);
        QFETCH(qint64, number);
        QFETCH(QStringList, bytes);
        QFETCH(int, repack);
        QFETCH(int, changed);
        QFETCH(int, added);

        const QString dir = m_dir.filePath(QStringLiteral("case%1").arg(++m_case));
        const QString path = WriteFixture(dir + QStringLiteral("/firmware.hex"), file);
        const TPatchRules rules = Rules(patches, crcs);
        QCOMPARE(CheckPatchRules(rules), QString());
        const THexCheck check = CheckHexFile(path, 10, repack);
        QVERIFY(check.clean());

        // The run: the plan once, the unit's bytes, the source on the controller.
        const TPatchPlan plan(file, rules, repack);
        TUnitPatch unit;
        QString why;
        QVERIFY2(plan.prepareUnit(Id(id, number), unit, why), qPrintable(why));
        THexPatcher source(plan);
        source.setUnit(unit);

        devsim::Options o;
        // The device stays off until the controller has been started, so the transfer begins with
        // the host already waiting for it.
        o.powerOnAtStart = false;
        o.outPath = (dir + QStringLiteral("/device.bin")).toStdString();
        devsim::Device device(o);
        device.start();
        // The surface asks for port 24, and this alias makes that number lead to the simulated
        // device.
        QVERIFY(PointAlias(24, QString::fromStdString(device.slavePath())));
        TComPort port;
        RecordingSurface surface;
        surface.portNumber = QStringLiteral("24");
        surface.path = path;
        TUpdateController ctl(surface, port);
        ctl.SetFrameSource(&source);
        // Without this the controller would not hear the device. It is set before the click, so no
        // answer can come in before someone listens.
        port.OnRxChar = [&ctl](TComPort *s, int n) { ctl.ComPortRxChar(s, n); };
        ctl.Button1Click();
        device.powerOn();
        QVERIFY(WaitFor([&] { return device.summary().done; }, 60000));
        // The device is done a little before the controller has taken in its last answer, so the
        // status is polled instead of read once.
        QTRY_COMPARE(surface.status, QStringLiteral("Device updated"));
        // The summary and device.bin are read only after this wait, when the device has finished
        // with them.
        QVERIFY(device.waitDone(std::chrono::seconds(10)));
        const devsim::Summary s = device.summary();
        const QByteArray image = ReadAll(dir + QStringLiteral("/device.bin"));
        QFile::remove(AliasPath(24));

        // srec_cat's image of the same file, bytes and checksums.
        QList<TImageWrite> written;
        // bytes[i] belongs to patches[i]; only the address is taken from the parsed rule.
        for (qsizetype i = 0; i < bytes.size(); ++i)
            written.append({rules.patches[i].at, QByteArray::fromHex(bytes[i].toLatin1())});
        const Reference ref = SrecImage(dir, path, written, rules.crcs);
        QVERIFY2(ref.error.isEmpty(), qPrintable(ref.error));
        // The sizes have to be equal before std::mismatch runs, since it reads as many bytes from
        // the second image as the first one has.
        QCOMPARE(image.size(), ref.image.size());
        const auto differ = std::mismatch(image.begin(), image.end(), ref.image.begin());
        QVERIFY2(differ.first == image.end(), qPrintable(QStringLiteral("the device's image differs from srec_cat's at %1")
                                                              .arg(AddressText(ref.base + (differ.first - image.begin())))));
        QCOMPARE(s.imageBase, ref.base);
        // The unit's hash was there before the first byte was sent. It covers the image from its
        // lowest to its highest address, with gaps as 0xFF.
        QCOMPARE(unit.imageSha256(), QCryptographicHash::hash(ref.image, QCryptographicHash::Sha256).toHex());

        // The record's text: each rule's address and the bytes srec_cat has there.
        QList<std::pair<std::uint32_t, int>> places;
        for (const TPatchRule &p : rules.patches)
            places.append({p.at, p.size});
        for (const TCrcRule &c : rules.crcs)
            places.append({c.at, c.size()});
        // patchText() goes by address and not by the order of the options: a crc16 at 0x08000010
        // comes before a patch at 0x08000104. The bytes are taken from the reference, as the
        // checksums appear in no table.
        std::sort(places.begin(), places.end());
        QStringList patchText;
        for (const auto &[at, size] : places)
            patchText << AddressText(at) + QLatin1Char('=')
                    + QString::fromLatin1(ref.image.mid(qsizetype(at - ref.base), size).toHex().toUpper());
        QCOMPARE(unit.patchText(), patchText.join(QLatin1Char(' ')));

        // Counted as sent; every frame taken at once.
        QCOMPARE(std::uint64_t(s.accepted), plan.framesToSend());
        QCOMPARE(s.bytes, plan.frameBytesToSend());
        QCOMPARE(s.refused, 0L);
        QCOMPARE(s.violations, 0L);
        QCOMPARE(ctl.TotalSent(), std::int64_t(s.bytes));
        if (repack)
            return;

        // Not repacked: the file's records one to one, the added ones before the end record. Those
        // that cover none of the unit's bytes go as the file has them, character for character;
        // the others keep their place, length and kind, with other data and checksum.
        const auto host = device.hostBytes();
        QByteArray wire = BytesOf(host);
        // What the host sent before the first colon is not part of the file. The final CR goes
        // too, or split() would give an empty frame at the end.
        wire = wire.mid(wire.indexOf(':'));
        wire.chop(1);
        QByteArrayList sent = wire.split('\r');
        const QByteArrayList lines = FramesOf(file);
        QCOMPARE(sent.size(), lines.size() + added);
        QCOMPARE(sent.last(), lines.last().chopped(1));
        // The added records stand just before the end record. With 5 lines and 2 added, 7 frames
        // were sent: indexes 4 and 5 are removed, and what is left lines up with the file.
        sent.remove(sent.size() - 1 - added, added);
        int other = 0;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QByteArray line = lines[i].chopped(1);
            if (sent[i] == line)
                continue;
            ++other;
            QCOMPARE(sent[i].size(), line.size());
            // Colon, length, address and type. A changed record is written anew with capital
            // digits even when the file has small ones, hence the toUpper(); unchanged records
            // matched above exactly as the file has them.
            QCOMPARE(sent[i].left(9), line.left(9).toUpper());
        }
        QCOMPARE(other, changed);
        QCOMPARE(plan.addedRecords(), std::uint64_t(added));
    }
};

// No GUI is needed, only a core application, whose event loop the QTRY macro keeps running. The
// moc output is included after the class because it needs the full definition of TestPatch.
QTEST_GUILESS_MAIN(TestPatch)
#include "test_patch.moc"
