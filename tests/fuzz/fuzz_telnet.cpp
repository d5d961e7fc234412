// Any bytes from a serial server, split anywhere, through the Telnet client's codec: the data it
// hands on, whether it finds the stream malformed, what it keeps of the server's settings and the
// state of the line must match a separate reading of the whole stream, whichever way the bytes were
// split; its answers must be whole commands, never more than it was sent. Then the same input as a
// program of well-formed pieces (data, commands, subnegotiations): the data bytes must come back
// exactly, and every setting the server confirmed must be kept.

#include "TelnetClient.h"

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using ostra::TelnetClient;
using Line = TelnetClient::Line;
using Answers = TelnetClient::Answers;

constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, DONT = 254, ComPort = 44;
constexpr std::uint32_t Baud = 115200;

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "fuzz_telnet: %s\n", what);
    std::abort();
}

// The whole size of a COM port control subnegotiation from the server (option, command, value),
// from the protocol's table; MaxSub where the value's size varies.
int SubLimit(const std::string &sub)
{
    if (sub.size() < 2 || static_cast<unsigned char>(sub[0]) != ComPort)
        return TelnetClient::MaxSub;
    switch (static_cast<unsigned char>(sub[1])) {
    case 101:  // baud rate
        return 6;
    case 108:  // flow control suspend, resume
    case 109:
        return 2;
    case 102: case 103: case 104: case 105: case 106: case 107: case 110: case 111: case 112:
        return 3;
    default:
        return TelnetClient::MaxSub;
    }
}

// A server's confirmation, as the client must keep it: a value of the wrong size tells nothing.
void Confirm(Answers &said, unsigned char command, const std::string &value)
{
    const auto byte = static_cast<std::uint8_t>(value.empty() ? 0 : value[0]);
    if (command == 101) {
        if (value.size() == 4) {
            std::uint32_t v = 0;
            for (char c : value)
                v = v << 8 | static_cast<unsigned char>(c);
            said.baud = v;
        }
        return;
    }
    if (value.size() != 1)
        return;
    switch (command) {
    case 102: said.dataSize = byte; break;
    case 103: said.parity = byte; break;
    case 104: said.stopSize = byte; break;
    case 105:
        if (byte <= 3 || byte == 17 || byte == 19)
            said.flowOut = byte;
        else if ((byte >= 13 && byte <= 16) || byte == 18)
            said.flowIn = byte;
        else if (byte >= 7 && byte <= 9)
            said.dtr = byte;
        else if (byte >= 10 && byte <= 12)
            said.rts = byte;
        break;
    default:
        break;
    }
}

// The reference: the whole stream read at once, looking ahead rather than keeping states.
struct Reading {
    std::string data;
    bool malformed = false;
    bool agreed = false, everAgreed = false, refused = false;  // COM port control, by the server's DO/DONT
    std::size_t commands = 0;                                  // option commands received
    Answers said;

    Line line() const
    {
        if (malformed)
            return Line::Malformed;
        if (refused)
            return Line::NoComPort;
        const auto other = [](const auto &v, auto want) { return v && *v != want; };
        if (other(said.baud, Baud) || other(said.dataSize, 8) || other(said.parity, 1) || other(said.stopSize, 1)
            || other(said.flowOut, 1) || other(said.flowIn, 14))
            return Line::Refused;
        const bool confirmed = said.baud && said.dataSize && said.parity && said.stopSize && said.flowOut;
        return agreed && confirmed ? Line::Ready : Line::Pending;
    }
};

Reading Read(const std::uint8_t *p, std::size_t n)
{
    Reading r;
    std::size_t i = 0;
    while (i < n) {
        if (p[i] != IAC) {
            r.data += char(p[i++]);
            continue;
        }
        if (i + 1 >= n)
            break;
        const unsigned char c = p[i + 1];
        if (c == IAC) {
            r.data += char(IAC);
            i += 2;
        } else if (c >= WILL && c <= DONT) {
            if (i + 2 >= n)
                break;
            ++r.commands;
            if (p[i + 2] == ComPort && c == DO)
                r.agreed = r.everAgreed = true;
            if (p[i + 2] == ComPort && c == DONT) {
                r.agreed = false;
                r.refused = true;
            }
            i += 3;
        } else if (c == SB) {
            // Up to IAC SE, IAC IAC standing for 0xFF; an IAC before anything else drops it, and
            // is read again as the command it begins.
            std::string sub;
            std::size_t j = i + 2;
            for (;;) {
                if (j >= n || (p[j] == IAC && j + 1 >= n)) {
                    i = n;
                    break;
                }
                if (p[j] == IAC && p[j + 1] == SE) {
                    if (sub.size() >= 2 && static_cast<unsigned char>(sub[0]) == ComPort)
                        Confirm(r.said, static_cast<unsigned char>(sub[1]), sub.substr(2));
                    i = j + 2;
                    break;
                }
                if (p[j] == IAC && p[j + 1] != IAC) {
                    i = j;
                    break;
                }
                sub += char(p[j]);
                j += p[j] == IAC ? 2 : 1;
                if (int(sub.size()) > SubLimit(sub)) {
                    r.malformed = true;
                    return r;
                }
            }
        } else {
            i += 2;  // NOP, go-ahead and the like
        }
    }
    return r;
}

struct Run {
    QByteArray data, replies;
    Line line = Line::Pending;
    Answers said;
    bool agreed = false;
    QString malformation;
};

// Feeds the stream to a started client, in pieces of the given sizes (cycled; 0: all at once).
Run Feed(const std::uint8_t *p, std::size_t n, const std::vector<std::size_t> &sizes)
{
    TelnetClient client(Baud);
    QByteArray hello;
    client.Start(hello);
    Run run;
    std::size_t at = 0;
    for (std::size_t k = 0; at < n; ++k) {
        const std::size_t piece = sizes.empty() ? n - at : std::min(sizes[k % sizes.size()], n - at);
        client.Receive(reinterpret_cast<const char *>(p + at), qsizetype(piece), run.data, run.replies);
        at += piece;
    }
    run.line = client.State();
    run.said = client.Said();
    run.agreed = client.ComPortAgreed();
    run.malformation = client.Malformation();
    return run;
}

bool SameAnswers(const Answers &a, const Answers &b)
{
    return a.baud == b.baud && a.dataSize == b.dataSize && a.parity == b.parity && a.stopSize == b.stopSize
        && a.flowOut == b.flowOut && a.flowIn == b.flowIn && a.dtr == b.dtr && a.rts == b.rts;
}

// Piece sizes of 1 to 9 from the input itself, so that each input splits its own way.
std::vector<std::size_t> Sizes(const std::uint8_t *p, std::size_t n)
{
    std::uint32_t x = 2166136261u;
    for (std::size_t i = 0; i < n; ++i)
        x = (x ^ p[i]) * 16777619u;
    std::vector<std::size_t> sizes(17);
    for (auto &s : sizes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = 1 + x % 9;
    }
    return sizes;
}

// The client's answers: whole option commands and subnegotiations, nothing else. Counts them.
void CheckReplies(const QByteArray &out, std::size_t &commands, std::size_t &subs)
{
    commands = subs = 0;
    const auto b = [&out](qsizetype k) { return static_cast<unsigned char>(out[k]); };
    for (qsizetype k = 0; k < out.size();) {
        if (b(k) != IAC || k + 2 >= out.size())
            Fail("an answer that is no whole command");
        if (b(k + 1) >= WILL && b(k + 1) <= DONT) {
            ++commands;
            k += 3;
            continue;
        }
        if (b(k + 1) != SB)
            Fail("an answer that is no option command or subnegotiation");
        k += 2;
        for (;;) {
            if (k + 1 >= out.size())
                Fail("an unended subnegotiation in the answers");
            if (b(k) == IAC && b(k + 1) == SE) {
                k += 2;
                break;
            }
            if (b(k) == IAC && b(k + 1) != IAC)
                Fail("a lone IAC in an answer's value");
            k += b(k) == IAC ? 2 : 1;
        }
        ++subs;
    }
}

void RawStream(const std::uint8_t *p, std::size_t n)
{
    const Reading expected = Read(p, n);
    const Run whole = Feed(p, n, {});
    const Run bytewise = Feed(p, n, {1});
    const Run pieces = Feed(p, n, Sizes(p, n));
    for (const Run *r : {&whole, &bytewise, &pieces}) {
        if (r->data.toStdString() != expected.data)
            Fail("data other than the stream holds");
        if (r->line != expected.line())
            Fail("line state other than the stream says");
        if (!SameAnswers(r->said, expected.said))
            Fail("server's settings other than it confirmed");
        if (r->agreed != expected.agreed)
            Fail("COM port control agreed other than the server said");
        if (r->malformation.isEmpty() == expected.malformed)
            Fail("a malformation told other than found");
        if (r->replies != whole.replies || r->malformation != whole.malformation)
            Fail("answers depend on how the stream was split");
    }
    std::size_t commands = 0, subs = 0;
    CheckReplies(whole.replies, commands, subs);
    if (commands > expected.commands)
        Fail("more option answers than option commands");
    if (subs != (expected.everAgreed ? 8u : 0u))
        Fail("the line settings asked other than once on agreement");
}

// The input as a program of well-formed pieces: 0 data, 1 option commands, 2 a COM port control
// confirmation, 3 another option's subnegotiation; each with a length byte and its bytes.
void WellFormed(const std::uint8_t *p, std::size_t n)
{
    std::string wire, data;
    Answers said;
    const auto put = [&wire](unsigned char c) { wire += char(c); };
    const auto value = [&wire](const std::string &v) {
        for (char c : v) {
            wire += c;
            if (static_cast<unsigned char>(c) == IAC)
                wire += c;
        }
    };
    std::size_t pos = 0;
    while (pos + 1 < n) {
        const int op = p[pos] % 4;
        const std::size_t len = std::min<std::size_t>(p[pos + 1] % 64, n - pos - 2);
        const std::string bytes(reinterpret_cast<const char *>(p + pos + 2), len);
        pos += 2 + len;
        switch (op) {
        case 0: {
            QByteArray escaped;
            TelnetClient::Escape(bytes.data(), qsizetype(bytes.size()), escaped);
            wire += escaped.toStdString();
            data += bytes;
            break;
        }
        case 1:
            for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
                put(IAC);
                put(WILL + static_cast<unsigned char>(bytes[k]) % 4);
                put(static_cast<unsigned char>(bytes[k + 1]));
            }
            break;
        case 2: {
            const unsigned char command = 100 + (bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 13);
            std::string sub{char(ComPort), char(command)};
            const int room = SubLimit(sub) - 2;
            std::string v = bytes.size() > 1 ? bytes.substr(1) : std::string();
            v.resize(std::size_t(command == 100 ? std::min<int>(int(v.size()), room) : room), '\0');
            put(IAC), put(SB), put(ComPort), put(command), value(v), put(IAC), put(SE);
            Confirm(said, command, v);
            break;
        }
        case 3: {
            const auto first = static_cast<unsigned char>(bytes.empty() ? 0 : bytes[0]);
            const unsigned char option = first == ComPort || first == IAC ? 24 : first;
            put(IAC), put(SB), put(option), value(bytes.size() > 1 ? bytes.substr(1) : std::string()), put(IAC), put(SE);
            break;
        }
        }
    }
    const auto *w = reinterpret_cast<const std::uint8_t *>(wire.data());
    for (const auto &sizes : {std::vector<std::size_t>{}, Sizes(p, n)}) {
        const Run r = Feed(w, wire.size(), sizes);
        if (r.line == Line::Malformed)
            Fail("a well-formed stream found malformed");
        if (r.data.toStdString() != data)
            Fail("data bytes out differ from data bytes in");
        if (!SameAnswers(r.said, said))
            Fail("a confirmed setting lost");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    RawStream(data, size);
    WellFormed(data, size);
    return 0;
}
