// The Telnet client's codec on its own: data and commands split anywhere across reads, answers to
// the server's options, the COM port control exchange as ser2net speaks it, and IAC escaping.

#include "TelnetClient.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace ostra;

namespace {
QByteArray Hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// What the client asks once the server agrees to COM port control: 115200 baud, 8 data bits, no
// parity, 1 stop bit, no flow control out and in, DTR off, RTS off.
const QByteArray LineRequest = Hex("fffa2c010001c200fff0 fffa2c0208fff0 fffa2c0301fff0 fffa2c0401fff0"
                                   "fffa2c0501fff0 fffa2c050efff0 fffa2c0509fff0 fffa2c050cfff0");

// ser2net 4.3 with a telnet(rfc2217) accepter on a pseudo-terminal, as recorded: its offers at
// connection, the modem state after COM port control is agreed, and its answers to LineRequest
// (none for DTR and RTS).
const QByteArray Ser2NetHello = Hex("fffb03 fffd03 fffb01 fffe01 fffd00 fffb00 fffd2c");
const QByteArray Ser2NetModem = Hex("fffa2c6b00fff0");
const QByteArray Ser2NetAnswers = Hex("fffa2c650001c200fff0 fffa2c6608fff0 fffa2c6701fff0 fffa2c6801fff0"
                                      "fffa2c6901fff0 fffa2c690efff0");

struct Fed {
    QByteArray data, replies;
};

Fed Feed(TelnetClient &client, const QList<QByteArray> &chunks)
{
    Fed out;
    for (const QByteArray &c : chunks)
        client.Receive(c.constData(), c.size(), out.data, out.replies);
    return out;
}

QList<QByteArray> Bytewise(const QByteArray &all)
{
    QList<QByteArray> out;
    for (char c : all)
        out << QByteArray(1, c);
    return out;
}
} // namespace

Q_DECLARE_METATYPE(TelnetClient::Line)

class TestTelnetClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void receive_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("replies");
        QTest::addRow("plain data") << QList<QByteArray>{"abc", "de"} << QByteArray("abcde") << QByteArray();
        QTest::addRow("IAC IAC is one 0xFF") << QList<QByteArray>{"a\xff\xff" "b"} << QByteArray("a\xff" "b") << QByteArray();
        QTest::addRow("IAC IAC split across reads")
            << QList<QByteArray>{"a\xff", "\xff" "b"} << QByteArray("a\xff" "b") << QByteArray();
        QTest::addRow("IAC ending a read, command in the next")
            << QList<QByteArray>{"a\xff", "\xfb\x01" "b"} << QByteArray("ab") << Hex("fffe01");
        QTest::addRow("verb and option in two reads") << QList<QByteArray>{"\xff\xfb", "\x01"} << QByteArray() << Hex("fffe01");
        QTest::addRow("NOP, go-ahead and data mark ignored")
            << QList<QByteArray>{"a\xff\xf1" "b\xff\xf9" "c\xff\xf2"} << QByteArray("abc") << QByteArray();
        QTest::addRow("a stray byte after IAC ignored") << QList<QByteArray>{"\xff\x13x"} << QByteArray("x") << QByteArray();
        QTest::addRow("DO terminal type refused") << QList<QByteArray>{Hex("fffd18")} << QByteArray() << Hex("fffc18");
        QTest::addRow("WILL status refused") << QList<QByteArray>{Hex("fffb05")} << QByteArray() << Hex("fffe05");
        QTest::addRow("WONT and DONT of what is off: no answer")
            << QList<QByteArray>{Hex("fffc01fffe01")} << QByteArray() << QByteArray();
        QTest::addRow("suppress-go-ahead agreed both ways")
            << QList<QByteArray>{Hex("fffb03fffd03")} << QByteArray() << Hex("fffd03fffb03");
        QTest::addRow("an option offered twice is answered once")
            << QList<QByteArray>{Hex("fffb03"), Hex("fffb03")} << QByteArray() << Hex("fffd03");
        QTest::addRow("binary withdrawn after agreement")
            << QList<QByteArray>{Hex("fffb00"), Hex("fffc00")} << QByteArray() << Hex("fffd00fffe00");
        QTest::addRow("DO COM port control: WILL, then the line request")
            << QList<QByteArray>{Hex("fffd2c")} << QByteArray() << Hex("fffb2c") + LineRequest;
        QTest::addRow("subnegotiation across three reads")
            << QList<QByteArray>{Hex("61fffa2c650001"), Hex("c200ff"), Hex("f062")} << QByteArray("ab") << QByteArray();
        QTest::addRow("unknown subnegotiation dropped")
            << QList<QByteArray>{Hex("61fffa1801fff062")} << QByteArray("ab") << QByteArray();
        QTest::addRow("subnegotiation of the longest size taken")
            << QList<QByteArray>{Hex("fffa18") + QByteArray(TelnetClient::MaxSub - 1, 'z') + Hex("fff0") + "x"}
            << QByteArray("x") << QByteArray();
        QTest::addRow("doubled IAC as a one-byte value")
            << QList<QByteArray>{Hex("fffa2c6bffff"), Hex("fff0") + "x"} << QByteArray("x") << QByteArray();
        QTest::addRow("flow control suspend, no value") << QList<QByteArray>{Hex("61fffa2c6cfff062")} << QByteArray("ab")
                                                        << QByteArray();
        QTest::addRow("unterminated subnegotiation ends at the next command")
            << QList<QByteArray>{Hex("fffa2c6500fffb01") + "q"} << QByteArray("q") << Hex("fffe01");
        QTest::addRow("ser2net's opening, byte by byte")
            << Bytewise(Ser2NetHello + "?" + Ser2NetModem + "\xff\xff!") << QByteArray("?\xff!")
            << Hex("fffd03 fffb03 fffe01 fffb00 fffd00 fffb2c") + LineRequest;
    }
    void receive()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, replies);
        TelnetClient client;
        const Fed got = Feed(client, chunks);
        QCOMPARE(got.data.toHex(' '), data.toHex(' '));
        QCOMPARE(got.replies.toHex(' '), replies.toHex(' '));
    }

    // A subnegotiation not ended where it must be would take the device's bytes for its value: the
    // stream is malformed there, and nothing after it is data, whatever follows.
    void malformed_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<QByteArray>("data");  // the data before the fault
        QTest::addColumn<QString>("says");
        const QString notEnded = QStringLiteral("COM port control %1 not ended after its %2-byte value");
        QTest::addRow("line state notice, no end") << Hex("61fffa2c6a") + "abc" + "!\x06\x11" << QByteArray("a")
                                                   << notEnded.arg(106).arg(1);
        QTest::addRow("an end after more than the value")
            << Hex("fffa2c6b0000fff0") + "x" << QByteArray() << notEnded.arg(107).arg(1);
        QTest::addRow("baud rate of five bytes") << Hex("fffa2c650001c20000fff0") << QByteArray() << notEnded.arg(101).arg(4);
        QTest::addRow("doubled IACs past the value") << Hex("fffa2c67fffffffffff0") << QByteArray()
                                                     << notEnded.arg(103).arg(1);
        QTest::addRow("flow control resume with a value")
            << Hex("fffa2c6d01fff0") << QByteArray() << QStringLiteral("COM port control 109, which takes no value, not ended");
        QTest::addRow("signature longer than the longest taken")
            << Hex("fffa2c64") + QByteArray(200, 's') + Hex("fff0") << QByteArray()
            << QStringLiteral("a subnegotiation of option 44 not ended within %1 bytes").arg(TelnetClient::MaxSub);
        QTest::addRow("other option, one byte too long")
            << Hex("fffa18") + QByteArray(TelnetClient::MaxSub, 'z') + Hex("fff0") << QByteArray()
            << QStringLiteral("a subnegotiation of option 24 not ended within %1 bytes").arg(TelnetClient::MaxSub);
        QTest::addRow("commands after the fault are not answered")
            << Hex("fffa2c6a0000fffd18fffb01") + "x" << QByteArray() << notEnded.arg(106).arg(1);
    }
    void malformed()
    {
        QFETCH(QByteArray, server);
        QFETCH(QByteArray, data);
        QFETCH(QString, says);
        for (bool bytewise : {false, true}) {
            TelnetClient client;
            QByteArray hello;
            client.Start(hello);
            Feed(client, {Ser2NetHello + Ser2NetAnswers});
            QCOMPARE(client.State(), TelnetClient::Line::Ready);
            const Fed got = Feed(client, bytewise ? Bytewise(server) : QList<QByteArray>{server});
            QCOMPARE(got.data.toHex(' '), data.toHex(' '));
            QCOMPARE(got.replies, QByteArray());
            QCOMPARE(client.State(), TelnetClient::Line::Malformed);
            QCOMPARE(client.Malformation(), QStringLiteral("the server sent a malformed Telnet sequence (%1)").arg(says));
            // Whatever comes later, well-formed or not, is no data and gets no answer.
            const Fed later = Feed(client, {Hex("fff0") + "more" + Hex("fffd18ffff")});
            QVERIFY(later.data.isEmpty() && later.replies.isEmpty());
            QCOMPARE(client.State(), TelnetClient::Line::Malformed);
        }
    }

    void lineSettings_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<bool>("bytewise");
        QTest::addColumn<TelnetClient::Line>("line");
        QTest::addColumn<QString>("refusal");
        const QByteArray agreed = Ser2NetHello + Ser2NetModem;
        QTest::addRow("ser2net 4.3 on a pty") << agreed + Ser2NetAnswers << false << TelnetClient::Line::Ready << "";
        QTest::addRow("ser2net, byte by byte") << agreed + Ser2NetAnswers << true << TelnetClient::Line::Ready << "";
        QTest::addRow("answers to DTR and RTS too")
            << agreed + Ser2NetAnswers + Hex("fffa2c6909fff0fffa2c690cfff0") << false << TelnetClient::Line::Ready << "";
        QTest::addRow("a confirmation without its value changes nothing")
            << agreed + Ser2NetAnswers + Hex("fffa2c66fff0 fffa2c67fff0 fffa2c68fff0 fffa2c65fff0") << false
            << TelnetClient::Line::Ready << "";
        QTest::addRow("no answers yet") << agreed << false << TelnetClient::Line::Pending << "";
        QTest::addRow("answers without agreement")
            << Ser2NetAnswers << false << TelnetClient::Line::Pending << "";
        QTest::addRow("flow control unanswered")
            << agreed + Ser2NetAnswers.left(Ser2NetAnswers.indexOf(Hex("fffa2c6901"))) << false
            << TelnetClient::Line::Pending << "";
        QTest::addRow("COM port control refused") << Hex("fffe2c") << false << TelnetClient::Line::NoComPort << "";
        QTest::addRow("COM port control withdrawn later")
            << agreed + Ser2NetAnswers + Hex("fffe2c") << false << TelnetClient::Line::NoComPort << "";
        QTest::addRow("9600 baud") << agreed + Hex("fffa2c6500002580fff0") << false << TelnetClient::Line::Refused
                                   << "the server set 9600 baud, not 115200";
        QTest::addRow("7 data bits") << agreed + Hex("fffa2c6607fff0") << false << TelnetClient::Line::Refused
                                     << "the server set 7 data bits, not 8";
        QTest::addRow("even parity") << agreed + Hex("fffa2c6703fff0") << false << TelnetClient::Line::Refused
                                     << "the server set parity 3, not none";
        QTest::addRow("2 stop bits") << agreed + Hex("fffa2c6802fff0") << false << TelnetClient::Line::Refused
                                     << "the server set stop size 2, not 1";
        QTest::addRow("XON/XOFF out") << agreed + Hex("fffa2c6902fff0") << false << TelnetClient::Line::Refused
                                      << "the server set flow control 2, not none";
        QTest::addRow("XON/XOFF in") << agreed + Hex("fffa2c690ffff0") << false << TelnetClient::Line::Refused
                                     << "the server set inbound flow control 15, not none";
    }
    void lineSettings()
    {
        QFETCH(QByteArray, server);
        QFETCH(bool, bytewise);
        QFETCH(TelnetClient::Line, line);
        QFETCH(QString, refusal);
        TelnetClient client;
        QByteArray hello;
        client.Start(hello);
        QCOMPARE(hello.toHex(' '), Hex("fffb2c fffb00 fffd00").toHex(' '));
        const Fed got = Feed(client, bytewise ? Bytewise(server) : QList<QByteArray>{server});
        QCOMPARE(got.data, QByteArray());
        QCOMPARE(client.State(), line);
        QCOMPARE(client.Refusal(), refusal);
        if (client.ComPortAgreed())
            QCOMPARE(got.replies.count(LineRequest), 1);
    }

    void baudWithIacInItsValue()
    {
        // 0xFF inside a value is doubled on the wire both ways.
        TelnetClient client(0x0001FFFF);
        QByteArray hello;
        client.Start(hello);
        const Fed got = Feed(client, {Hex("fffd2c fffa2c650001ffffffff fff0")});
        QVERIFY(got.replies.contains(Hex("fffa2c010001ffffffff fff0")));
        QCOMPARE(client.Said().baud, std::optional<std::uint32_t>(0x0001FFFF));
    }

    void escape_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("wire");
        QTest::addRow("empty") << QByteArray() << QByteArray();
        QTest::addRow("no IAC") << QByteArray(":1000\r") << QByteArray(":1000\r");
        QTest::addRow("IAC inside") << QByteArray("a\xff" "b") << QByteArray("a\xff\xff" "b");
        QTest::addRow("IAC at both ends") << QByteArray("\xff" "a\xff") << QByteArray("\xff\xff" "a\xff\xff");
        QTest::addRow("two IACs") << QByteArray("\xff\xff") << QByteArray("\xff\xff\xff\xff");
    }
    void escape()
    {
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, wire);
        QByteArray out("x");
        TelnetClient::Escape(plain.constData(), plain.size(), out);
        QCOMPARE(out.toHex(' '), (QByteArray("x") + wire).toHex(' '));
    }

    void escapedBytesComeBackInAnySplit()
    {
        // Every byte value, 0xFF runs included, escaped and read back in random pieces.
        QRandomGenerator random(7);
        for (int round = 0; round < 200; ++round) {
            QByteArray plain;
            for (int i = 0; i < 300; ++i)
                plain.append(random.bounded(4) == 0 ? '\xff' : char(random.bounded(256)));
            QByteArray wire;
            TelnetClient::Escape(plain.constData(), plain.size(), wire);
            QList<QByteArray> chunks;
            for (qsizetype at = 0; at < wire.size();) {
                const qsizetype n = qMin<qsizetype>(wire.size() - at, 1 + random.bounded(9));
                chunks << wire.mid(at, n);
                at += n;
            }
            TelnetClient client;
            const Fed got = Feed(client, chunks);
            QCOMPARE(got.data, plain);
            QCOMPARE(got.replies, QByteArray());
        }
    }
};

QTEST_GUILESS_MAIN(TestTelnetClient)
#include "test_telnet_client.moc"
