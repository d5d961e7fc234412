/*
 * Holds the client's side of a Telnet session with a serial server. Start queues the opening
 * offers; Receive then walks incoming bytes through the state in m_in, passing line data on,
 * option commands to command() and finished subnegotiations to subnegotiation(). Once COM port
 * control is agreed, command() calls requestLine(), and the server's replies collect in m_said.
 * State, RefusedSetting and the message functions only read that outcome, so they can be asked
 * after each Receive. Outgoing line data has to pass through Escape.
 */
#include "TelnetClient.h"

#include <cstring>

namespace ostra {

namespace {
void Put(QByteArray &out, std::initializer_list<unsigned char> bytes)
{
    for (unsigned char b : bytes)
        out.append(char(b));
}

// The value's size of a COM port control command from the server; -1 where it varies (the
// signature, and commands a server does not send).
int ValueSize(unsigned char command)
{
    switch (command) {
    case TelnetClient::ServerOffset + TelnetClient::SetBaudRate:
        return 4;
    case TelnetClient::ServerOffset + 8:   // flow control suspend
    case TelnetClient::ServerOffset + 9:   // flow control resume
        return 0;
    case TelnetClient::ServerOffset + TelnetClient::SetDataSize:
    case TelnetClient::ServerOffset + TelnetClient::SetParity:
    case TelnetClient::ServerOffset + TelnetClient::SetStopSize:
    case TelnetClient::ServerOffset + TelnetClient::SetControl:
    case TelnetClient::ServerOffset + 6:   // line state notice
    case TelnetClient::ServerOffset + 7:   // modem state notice
    case TelnetClient::ServerOffset + 10:  // line state mask
    case TelnetClient::ServerOffset + 11:  // modem state mask
    case TelnetClient::ServerOffset + 12:  // purge
        return 1;
    default:
        return -1;
    }
}
} // namespace

bool TelnetClient::weDo(unsigned char option)
{
    return option == OptBinary || option == OptSga || option == OptComPort;
}

bool TelnetClient::theyMay(unsigned char option)
{
    return option == OptBinary || option == OptSga;
}

// Marks each option as asked for, so that the DO or WILL coming back finds WantYes and completes
// the agreement silently. From No it would look like a fresh offer and draw a second answer.
void TelnetClient::Start(QByteArray &out)
{
    m_us[OptComPort] = WantYes;
    m_us[OptBinary] = WantYes;
    m_them[OptBinary] = WantYes;
    Put(out, {Iac, Will, OptComPort, Iac, Will, OptBinary, Iac, Do, OptBinary});
}

// Copies whole runs, each up to and including the next IAC, then adds the second IAC. For 01 FF 02
// the first pass appends 01 FF and another FF, the second appends 02.
void TelnetClient::Escape(const char *bytes, qsizetype n, QByteArray &out)
{
    const char *end = bytes + n;
    while (bytes < end) {
        const void *hit = std::memchr(bytes, Iac, size_t(end - bytes));
        const char *stop = hit ? static_cast<const char *>(hit) + 1 : end;
        out.append(bytes, stop - bytes);
        if (hit)
            out.append(char(Iac));
        bytes = stop;
    }
}

// What is needed to resume lives in m_in, m_verb and m_sub, so a call may end after any byte, even
// between an IAC and its command.
void TelnetClient::Receive(const char *bytes, qsizetype n, QByteArray &data, QByteArray &out)
{
    const char *p = bytes;
    const char *end = bytes + n;
    while (p < end) {
        if (m_in == In::Broken)
            return;  // nothing after it can be told apart: data, commands, values
        if (m_in == In::Data) {
            // The common case: a run of plain data up to the next IAC.
            const void *hit = std::memchr(p, Iac, size_t(end - p));
            const char *stop = hit ? static_cast<const char *>(hit) : end;
            data.append(p, stop - p);
            p = stop;
            if (!hit)
                break;
            m_in = In::Iac;
            ++p;
            continue;
        }
        const auto b = static_cast<unsigned char>(*p++);
        switch (m_in) {
        case In::Data:
        case In::Broken:
            break;
        case In::Iac:
            if (b == Iac) {
                data.append(char(Iac));
                m_in = In::Data;
            } else if (b >= Will && b <= Dont) {
                m_verb = b;
                m_in = In::Option;
            } else if (b == Sb) {
                m_sub.clear();
                m_in = In::Sub;
            } else {
                m_in = In::Data;  // NOP, go-ahead, data mark, or noise: nothing to do
            }
            break;
        case In::Option:
            command(m_verb, b, out);
            m_in = In::Data;
            break;
        case In::Sub:
            if (b == Iac)
                m_in = In::SubIac;
            else if (!subByte(b))
                return;
            break;
        case In::SubIac:
            if (b == Iac) {
                // A doubled IAC is one value byte of 255 and counts once towards the limit.
                if (!subByte(Iac))
                    return;
                m_in = In::Sub;
            } else if (b == Se) {
                subnegotiation();
                m_in = In::Data;
            } else {
                // An unterminated subnegotiation: dropped, and the byte read as the command it is.
                m_in = In::Iac;
                // Steps back onto the byte just taken, which is still in this call's buffer. After
                // IAC SB 44 IAC WILL, the WILL is read again in the Iac state and starts an option
                // command.
                --p;
            }
            break;
        }
    }
}

// Stores the byte first, then checks the size. The limit is MaxSub until option and command are
// in; a COM port command of known size then tightens it. The baud rate answer 101 has 4 value
// bytes, so the limit is 6, and a seventh byte with no IAC SE before it breaks the stream.
bool TelnetClient::subByte(unsigned char b)
{
    m_sub.append(char(b));
    int limit = MaxSub;
    if (m_sub.size() >= 2 && static_cast<unsigned char>(m_sub[0]) == OptComPort) {
        if (const int size = ValueSize(static_cast<unsigned char>(m_sub[1])); size >= 0)
            limit = 2 + size;
    }
    if (m_sub.size() <= limit)
        return true;
    m_subLimit = limit;
    m_in = In::Broken;
    return false;
}

QString TelnetClient::Malformation() const
{
    if (!Malformed())
        return {};
    // Broken is entered only from subByte, after an append past a limit of at least 2, so option
    // and command are there to read.
    const auto option = static_cast<unsigned char>(m_sub[0]);
    QString what;
    if (option == OptComPort && m_subLimit < MaxSub) {
        const int command = static_cast<unsigned char>(m_sub[1]);
        const int size = m_subLimit - 2;
        what = size > 0 ? QStringLiteral("COM port control %1 not ended after its %2-byte value").arg(command).arg(size)
                        : QStringLiteral("COM port control %1, which takes no value, not ended").arg(command);
    } else {
        what = QStringLiteral("a subnegotiation of option %1 not ended within %2 bytes").arg(option).arg(MaxSub);
    }
    return QStringLiteral("the server sent a malformed Telnet sequence (%1)").arg(what);
}

// Replies only when a request changes something or has to be turned down. A WILL or DO for an
// option already at Yes, or a WONT or DONT for one at No, gets no reply, which keeps the two sides
// from acknowledging each other forever. WantYes turns to Yes silently, as the server's word is
// itself the answer.
void TelnetClient::command(unsigned char verb, unsigned char option, QByteArray &out)
{
    const bool wasAgreed = ComPortAgreed();
    switch (verb) {
    case Will:  // the server offers to perform an option
        if (m_them[option] == WantYes) {
            m_them[option] = Yes;
        } else if (m_them[option] == No) {
            if (theyMay(option)) {
                m_them[option] = Yes;
                Put(out, {Iac, Do, option});
            } else {
                Put(out, {Iac, Dont, option});
            }
        }
        break;
    case Wont:
        // From WantYes this is a refusal of our own request and needs no acknowledgement; only the
        // end of an option in force is confirmed.
        if (m_them[option] == Yes)
            Put(out, {Iac, Dont, option});
        m_them[option] = No;
        break;
    case Do:  // the server asks us to perform an option
        if (m_us[option] == WantYes) {
            m_us[option] = Yes;
        } else if (m_us[option] == No) {
            if (weDo(option)) {
                m_us[option] = Yes;
                Put(out, {Iac, Will, option});
            } else {
                Put(out, {Iac, Wont, option});
            }
        }
        break;
    case Dont:
        if (m_us[option] == Yes)
            Put(out, {Iac, Wont, option});
        m_us[option] = No;
        // Set whether the server declines at the start or withdraws later. Nothing here resets it,
        // so State cannot reach Ready afterwards, even if a DO follows.
        if (option == OptComPort)
            m_refused = true;
        break;
    default:
        break;
    }
    // Comparing before and after sends the request on the very command that completes the
    // agreement; m_requested keeps a later DONT and DO from sending it twice.
    if (!wasAgreed && ComPortAgreed() && !m_requested)
        requestLine(out);
}

void TelnetClient::requestLine(QByteArray &out)
{
    m_requested = true;
    // Only the value is escaped: the framing IACs have to stay single, while a baud rate may hold
    // a byte 255 that would otherwise read as a command.
    auto request = [&out](unsigned char command, const QByteArray &value) {
        Put(out, {Iac, Sb, OptComPort, command});
        Escape(value.constData(), value.size(), out);
        Put(out, {Iac, Se});
    };
    // Most significant byte first: 115200 is 0x0001C200 and goes out as 00 01 C2 00.
    const char baud[4] = {char(m_baud >> 24), char(m_baud >> 16), char(m_baud >> 8), char(m_baud)};
    request(SetBaudRate, QByteArray(baud, 4));
    request(SetDataSize, QByteArray(1, char(8)));
    request(SetParity, QByteArray(1, char(ParityNone)));
    request(SetStopSize, QByteArray(1, char(StopOne)));
    request(SetControl, QByteArray(1, char(NoFlowOut)));
    request(SetControl, QByteArray(1, char(NoFlowIn)));
    request(SetControl, QByteArray(1, char(DtrOff)));
    request(SetControl, QByteArray(1, char(RtsOff)));
}

void TelnetClient::subnegotiation()
{
    if (m_sub.size() < 2 || static_cast<unsigned char>(m_sub[0]) != OptComPort)
        return;
    const auto command = static_cast<unsigned char>(m_sub[1]);
    const QByteArray value = m_sub.mid(2);
    auto byte = [&value]() -> std::optional<std::uint8_t> {
        if (value.size() != 1)
            return std::nullopt;
        return static_cast<std::uint8_t>(value[0]);
    };
    switch (command) {
    case ServerOffset + SetBaudRate:
        if (value.size() == 4) {
            const auto *v = reinterpret_cast<const unsigned char *>(value.constData());
            // The answer 00 00 25 80 gives 9600. Reading through unsigned char keeps bytes above
            // 127 from sign-extending over the higher ones.
            m_said.baud = std::uint32_t(v[0]) << 24 | std::uint32_t(v[1]) << 16 | std::uint32_t(v[2]) << 8 | v[3];
        }
        break;
    // A value of the wrong size says nothing: what the server said before stands.
    case ServerOffset + SetDataSize:
        if (const auto v = byte())
            m_said.dataSize = v;
        break;
    case ServerOffset + SetParity:
        if (const auto v = byte())
            m_said.parity = v;
        break;
    case ServerOffset + SetStopSize:
        if (const auto v = byte())
            m_said.stopSize = v;
        break;
    case ServerOffset + SetControl:
        if (const auto v = byte()) {
            // One command number serves several settings, so the value itself tells which is
            // meant: 14 lands in flowIn, 9 in dtr. Each group keeps its latest value.
            switch (*v) {
            case 0: case 1: case 2: case 3: case 17: case 19:
                m_said.flowOut = v;
                break;
            case 13: case 14: case 15: case 16: case 18:
                m_said.flowIn = v;
                break;
            case 7: case 8: case 9:
                m_said.dtr = v;
                break;
            case 10: case 11: case 12:
                m_said.rts = v;
                break;
            default:
                break;
            }
        }
        break;
    default:
        break;  // signatures, line and modem state notices, flow suspension: nothing for us
    }
}

// A setting not yet answered is no refusal and is skipped. The order of the checks decides which
// one is named when several differ. DTR and RTS are recorded but not compared.
TelnetClient::Setting TelnetClient::RefusedSetting() const
{
    if (m_said.baud && *m_said.baud != m_baud)
        return Setting::Baud;
    if (m_said.dataSize && *m_said.dataSize != 8)
        return Setting::DataSize;
    if (m_said.parity && *m_said.parity != ParityNone)
        return Setting::Parity;
    if (m_said.stopSize && *m_said.stopSize != StopOne)
        return Setting::StopSize;
    if (m_said.flowOut && *m_said.flowOut != NoFlowOut)
        return Setting::FlowOut;
    if (m_said.flowIn && *m_said.flowIn != NoFlowIn)
        return Setting::FlowIn;
    return Setting::None;
}

QString TelnetClient::Refusal() const
{
    switch (RefusedSetting()) {
    case Setting::None:
        return {};
    case Setting::Baud:
        return QStringLiteral("the server set %1 baud, not %2").arg(*m_said.baud).arg(m_baud);
    case Setting::DataSize:
        return QStringLiteral("the server set %1 data bits, not 8").arg(*m_said.dataSize);
    case Setting::Parity:
        return QStringLiteral("the server set parity %1, not none").arg(*m_said.parity);
    case Setting::StopSize:
        return QStringLiteral("the server set stop size %1, not 1").arg(*m_said.stopSize);
    case Setting::FlowOut:
        return QStringLiteral("the server set flow control %1, not none").arg(*m_said.flowOut);
    case Setting::FlowIn:
        return QStringLiteral("the server set inbound flow control %1, not none").arg(*m_said.flowIn);
    }
    return {};
}

// Failures are tested before agreement, so a differing answer is reported at once, without waiting
// for the remaining ones.
TelnetClient::Line TelnetClient::State() const
{
    if (Malformed())
        return Line::Malformed;
    if (m_refused)
        return Line::NoComPort;
    if (RefusedSetting() != Setting::None)
        return Line::Refused;
    // Inbound flow control is not waited for, yet a contrary answer to it still gives Refused
    // above.
    const bool confirmed = m_said.baud && m_said.dataSize && m_said.parity && m_said.stopSize && m_said.flowOut;
    return ComPortAgreed() && confirmed ? Line::Ready : Line::Pending;
}

} // namespace ostra
