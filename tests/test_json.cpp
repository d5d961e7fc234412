// The one JSON writer: strings escaped byte for byte as the report has always had them (Qt's
// JSON writer is the reference), UTF-8 input that is no UTF-8, numbers to a fixed number of
// places rounded as before and never with the locale's decimal comma, and whole objects.

#include "JsonWriter.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <cstdio>

using namespace ostra;

namespace {

// As Qt's writer writes the string: the report's bytes until now.
QByteArray QtQuoted(const QString &text)
{
    // The string travels inside a one-element array, because a QJsonDocument holds an array or an
    // object at its top level, not a bare string.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // Drops the array's brackets: ["x"] is 5 bytes, and mid(1, 3) leaves "x" with its quotes.
    return array.mid(1, array.size() - 2);
}

// Goes through the UTF-16 overload. The length is passed along, so a NUL inside the text does not
// end it, and unpaired surrogates reach the writer as they are.
QByteArray Quoted(const QString &text)
{
    std::string out;
    AppendJsonString(out, std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()), std::size_t(text.size())));
    return QByteArray::fromStdString(out);
}

// The same for the std::string_view overload, which gets raw bytes that need not be valid UTF-8.
QByteArray QuotedUtf8(const QByteArray &text)
{
    std::string out;
    AppendJsonString(out, std::string_view(text.constData(), std::size_t(text.size())));
    return QByteArray::fromStdString(out);
}

QByteArray Fixed(double value, int decimals)
{
    std::string out;
    // end(false) leaves out the newline that end() adds after the brace. With it, the cut below
    // would remove the newline and keep the brace.
    JsonWriter(out).fixed("v", value, decimals).end(false);
    // For 0.0625 at 3 places the object is {"v":0.063}. mid(5) skips {"v": and chopped(1) removes
    // the closing brace, so the bare number is left. The key must stay one character long for
    // this.
    return QByteArray::fromStdString(out).mid(5).chopped(1);
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row and takes its columns with QFETCH by name and type.
class TestJson : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void strings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("json");
        QTest::addRow("plain") << QStringLiteral("Device updated") << QByteArray("\"Device updated\"");
        QTest::addRow("empty") << QString() << QByteArray("\"\"");
        QTest::addRow("quote and backslash") << QStringLiteral("a \"b\" \\c") << QByteArray("\"a \\\"b\\\" \\\\c\"");
        QTest::addRow("short escapes") << QStringLiteral("\b\f\n\r\t") << QByteArray("\"\\b\\f\\n\\r\\t\"");
        // The length 4 is needed because the text starts with a NUL, which would otherwise end it
        // at once.
        QTest::addRow("other control characters")
            << QString::fromLatin1("\x00\x01\x1b\x1f", 4) << QByteArray("\"\\u0000\\u0001\\u001b\\u001f\"");
        QTest::addRow("DEL and slash pass") << QStringLiteral("\x7f/") << QByteArray("\"\x7f/\"");
        QTest::addRow("non-ASCII as UTF-8")
            << QStringLiteral("Прошивка März ✓") << QStringLiteral("\"Прошивка März ✓\"").toUtf8();
        QTest::addRow("a pair: one character") << QStringLiteral("😀") << QByteArray("\"\xF0\x9F\x98\x80\"");
        QTest::addRow("high surrogate alone")
            << QString(QChar(0xD83D)) + QStringLiteral("x") << QByteArray("\"\\ud83dx\"");
        QTest::addRow("low surrogate alone") << QString(QChar(0xDE00)) << QByteArray("\"\\ude00\"");
        // The first high surrogate is followed by another high one, so it stands alone and is
        // escaped. The second pairs with the low one and comes out as four UTF-8 bytes.
        QTest::addRow("two highs, then a low")
            << QString(QChar(0xD83D)) + QChar(0xD83D) + QChar(0xDE00) << QByteArray("\"\\ud83d\xF0\x9F\x98\x80\"");
        QTest::addRow("high surrogate at the end") << QStringLiteral("a") + QChar(0xDBFF) << QByteArray("\"a\\udbff\"");
    }
    void strings()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, json);
        QCOMPARE(Quoted(text), json);
        // The table is held against Qt as well, so an expectation typed wrongly above cannot pass
        // as the reference.
        QCOMPARE(Quoted(text), QtQuoted(text));
        // Text that is UTF-8 gives the same bytes through the UTF-8 way.
        if (text.isValidUtf16())
            QCOMPARE(QuotedUtf8(text.toUtf8()), json);
    }

    void everyCodeUnitAsQtWritesIt()
    {
        // Every UTF-16 code unit alone and after a high surrogate: the report's bytes stay the same.
        QString all;
        // The counter is an int because a char16_t would wrap to 0 before reaching 0x10000 and the
        // loop would not end.
        for (int u = 0; u < 0x10000; ++u)
            all += QChar(char16_t(u));
        // Steps by 7, so this is a sample spread over the whole range. Where u falls in 0xDC00 to
        // 0xDFFF the two units form a real pair.
        for (int u = 0; u < 0x10000; u += 7) {
            // The remainder keeps the first unit within 0xD800 to 0xDBFF: u = 0x405 gives 0xD805
            // followed by 0x0405.
            all += QChar(char16_t(0xD800 + u % 0x400));
            all += QChar(char16_t(u));
        }
        QCOMPARE(Quoted(all), QtQuoted(all));
    }

    void utf8ThatIsNoUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("json");
        // One replacement character between quotes, the result for a single undecodable byte.
        const QByteArray bad = "\"\xEF\xBF\xBD\"";  // U+FFFD
        QTest::addRow("lone continuation byte") << QByteArray("\x80") << bad;
        QTest::addRow("lead byte at the end") << QByteArray("\xC3") << bad;
        // 0xC0 can't start a sequence and 0xAF can't stand alone, so each byte gets a replacement
        // of its own. The two rows below follow the same count: three bytes give three, four give
        // four.
        QTest::addRow("overlong slash") << QByteArray("\xC0\xAF") << QByteArray("\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
        QTest::addRow("encoded surrogate") << QByteArray("\xED\xA0\x80")
                                           << QByteArray("\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
        QTest::addRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80")
                                         << QByteArray("\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
        QTest::addRow("good around bad") << QByteArray("a\xFFz\xE2\x9C\x93") << QByteArray("\"a\xEF\xBF\xBDz\xE2\x9C\x93\"");
        QTest::addRow("NUL and quote") << QByteArray("a\0\"", 3) << QByteArray("\"a\\u0000\\\"\"");
    }
    void utf8ThatIsNoUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, json);
        const QByteArray got = QuotedUtf8(bytes);
        QCOMPARE(got, json);
        QJsonParseError error;
        // A parser that accepts the result shows that no broken UTF-8 and no raw control character
        // got through. The brackets make it a complete document.
        QJsonDocument::fromJson("[" + got + "]", &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
    }

    void fixedPlaces_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QByteArray>("json");
        QTest::addRow("zero") << 0.0 << 3 << QByteArray("0.000");
        QTest::addRow("rounded down") << 1.23449 << 3 << QByteArray("1.234");
        QTest::addRow("rounded up") << 0.0006 << 3 << QByteArray("0.001");
        // Exactly halfway: away from zero, as the report has always rounded.
        QTest::addRow("halfway, 1/16") << 0.0625 << 3 << QByteArray("0.063");
        QTest::addRow("halfway, 15/16") << 0.9375 << 3 << QByteArray("0.938");
        QTest::addRow("halfway, negative") << -1.0625 << 3 << QByteArray("-1.063");
        // The double nearest to 9.9995 lies slightly below it, so there is no tie and it rounds
        // down. The decision has to rest on the exact binary value, not on the decimal digits as
        // typed.
        QTest::addRow("halfway in decimal, not in binary") << 9.9995 << 3 << QByteArray("9.999");
        QTest::addRow("halfway, no places") << 9.5 << 0 << QByteArray("10");
        QTest::addRow("halfway, no places, negative") << -9.5 << 0 << QByteArray("-10");
        QTest::addRow("one place") << 12.25 << 1 << QByteArray("12.3");
        // Doubles near 1e15 are 0.125 apart, so the half is held exactly and must survive next to
        // 16 digits.
        QTest::addRow("large") << 1e15 + 0.5 << 1 << QByteArray("1000000000000000.5");
        // JSON has no notation for NaN or infinity, so both become null.
        QTest::addRow("not a number") << qQNaN() << 3 << QByteArray("null");
        QTest::addRow("infinite") << qInf() << 3 << QByteArray("null");
    }
    void fixedPlaces()
    {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(QByteArray, json);
        QCOMPARE(Fixed(value, decimals), json);
        // Qt writes nan and inf as words here, so it serves as reference for finite values only.
        if (qIsFinite(value))
            QCOMPARE(Fixed(value, decimals), QByteArray::number(value, 'f', decimals));
    }

    void fixedPlacesAsQtForManyValues()
    {
        // Seconds as the report writes them, over values with and without an exact halfway point.
        for (int i = -4000; i <= 4000; ++i) {
            // An odd i makes i / 16 an exact tie at three places (1 / 16 is 0.0625), an even i
            // does not. The second series has ties in decimal only: i = 5 gives about 0.5005.
            const double halves = i / 16.0, tenths = i / 10.0 + 1e-4 * i;
            for (const double v : {halves, tenths})
                QCOMPARE(Fixed(v, 3), QByteArray::number(v, 'f', 3));
        }
    }

    void numbersIgnoreTheLocale()
    {
        // A locale whose decimal mark is a comma, made for the test (none may be installed).
        QTemporaryDir dir;
        QFile source(dir.filePath(QStringLiteral("comma")));
        QVERIFY(source.open(QIODevice::WriteOnly));
        source.write("LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
        source.close();
        QProcess localedef;
        // The source defines LC_NUMERIC alone, and -c makes localedef write its output in spite of
        // the warnings about that.
        localedef.start(QStringLiteral("localedef"), {QStringLiteral("-c"), QStringLiteral("-i"), source.fileName(),
                                                      QStringLiteral("-f"), QStringLiteral("UTF-8"),
                                                      dir.filePath(QStringLiteral("comma.UTF-8"))});
        QVERIFY2(localedef.waitForFinished(60000), "localedef (libc-bin) is needed");
        // glibc's setlocale looks in LOCPATH for compiled locales, so it must be set before the
        // switch below.
        qputenv("LOCPATH", dir.path().toLocal8Bit());
        const char *before = std::setlocale(LC_NUMERIC, nullptr);
        // Copied, because the next setlocale call may overwrite the string the pointer refers to.
        const std::string kept = before ? before : "C";
        const bool set = std::setlocale(LC_NUMERIC, "comma.UTF-8") != nullptr;
        char printed[16];
        // A control: printf follows LC_NUMERIC, so "1,5" proves that the comma was in force while
        // the writer ran.
        std::snprintf(printed, sizeof printed, "%.1f", 1.5);
        std::string out;
        JsonWriter(out).fixed("a", 1.5, 1).fixed("b", 0.0625, 3).number("c", 1234567).end(false);
        // Restored before the checks, since a failing QVERIFY2 returns from the slot and would
        // leave the comma to the tests after it.
        std::setlocale(LC_NUMERIC, kept.c_str());
        qunsetenv("LOCPATH");
        QVERIFY2(set && QByteArray(printed) == "1,5", "the comma locale did not take: the test shows nothing");
        QCOMPARE(QByteArray::fromStdString(out), QByteArray("{\"a\":1.5,\"b\":0.063,\"c\":1234567}"));
    }

    void wholeObject()
    {
        // The writer appends to the string it is given, so what is already there must stay in
        // front.
        std::string line = "kept ";
        JsonWriter(line)
            .text("s", "x")
            .text("q", QStringLiteral("y\n"))
            .null("n")
            .number("i", -42)
            .number("u", std::uint64_t(18446744073709551615u))
            .boolean("t", true)
            .textOrNull("e", QString())
            .textOrNull("f", QStringLiteral("z"))
            .end();
        // The unsigned value is 2^64 - 1, too large for a signed 64-bit integer. A null QString
        // gives null, and end() closes the line with a newline.
        QCOMPARE(QByteArray::fromStdString(line),
                 QByteArray("kept {\"s\":\"x\",\"q\":\"y\\n\",\"n\":null,\"i\":-42,\"u\":18446744073709551615,"
                            "\"t\":true,\"e\":null,\"f\":\"z\"}\n"));
        QJsonParseError error;
        // Skips the 5 bytes of "kept " so that the parser sees just the object.
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line).mid(5), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(o.keys().size(), 8);
    }
};

QTEST_GUILESS_MAIN(TestJson)
#include "test_json.moc"
