#pragma once
// The client's half of Telnet with COM port control, as a serial server speaks it: received bytes
// in, the line's data and the answers due to the server out. No I/O of its own.
//
// Binary transmission and suppress-go-ahead are agreed both ways, COM port control is asked for;
// every other option is refused. Once the server agrees to COM port control the line settings are
// requested: 8 data bits, no parity, 1 stop bit, no flow control either way, DTR and RTS off.
// The line is ready when the server has confirmed baud rate, data size, parity, stop size and
// outbound flow control; the modem lines need no answer (a server on a pseudo-terminal gives none).
//
// A subnegotiation that is not ended where it must be (a COM port control value longer than its
// fixed size, any subnegotiation longer than MaxSub) would take the line's data for its own: the
// stream is malformed from there on, and nothing more of it is read.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace ostra {

class TelnetClient {
public:
    static constexpr unsigned char Iac = 255, Dont = 254, Do = 253, Wont = 252, Will = 251, Sb = 250, Se = 240;
    static constexpr unsigned char OptBinary = 0, OptEcho = 1, OptSga = 3, OptComPort = 44;
    // COM port control, client to server; the server answers with the same command plus 100.
    static constexpr unsigned char SetBaudRate = 1, SetDataSize = 2, SetParity = 3, SetStopSize = 4,
                                   SetControl = 5, ServerOffset = 100;
    static constexpr unsigned char ParityNone = 1, StopOne = 1;
    static constexpr unsigned char NoFlowOut = 1, DtrOff = 9, RtsOff = 12, NoFlowIn = 14;
    // Longest subnegotiation taken (option, command and value): COM port control's are a few bytes,
    // a server's signature a short text.
    static constexpr int MaxSub = 64;

    enum class Line { Pending, Ready, NoComPort, Refused, Malformed };

    // What the server said it set, as it said it.
    struct Answers {
        std::optional<std::uint32_t> baud;
        std::optional<std::uint8_t> dataSize, parity, stopSize, flowOut, flowIn, dtr, rts;
    };

    explicit TelnetClient(std::uint32_t baud = 115200) : m_baud(baud) {}

    // What the client says first.
    void Start(QByteArray &out);
    // Feeds received bytes: data bytes are appended to data, answers due to the server to out.
    // Commands may be split anywhere across calls.
    void Receive(const char *bytes, qsizetype n, QByteArray &data, QByteArray &out);
    // Appends bytes as Telnet data: 0xFF doubled.
    static void Escape(const char *bytes, qsizetype n, QByteArray &out);

    // A line setting, for which one the server would not take.
    enum class Setting { None, Baud, DataSize, Parity, StopSize, FlowOut, FlowIn };

    Line State() const;
    // The first setting the server set otherwise than asked; None while all agree.
    Setting RefusedSetting() const;
    // For Refused: which setting the server would not take, as "the server set 9600 baud, not
    // 115200" and the like.
    QString Refusal() const;
    // For Malformed: what the server sent, as "the server sent a malformed Telnet sequence (...)".
    QString Malformation() const;
    const Answers &Said() const { return m_said; }
    bool ComPortAgreed() const { return m_us[OptComPort] == Yes; }
    bool Malformed() const { return m_in == In::Broken; }

private:
    enum Side : std::uint8_t { No, Yes, WantYes };
    enum class In { Data, Iac, Option, Sub, SubIac, Broken };

    void command(unsigned char verb, unsigned char option, QByteArray &out);
    // Takes a byte of a subnegotiation; false when it cannot belong to one (the stream is broken).
    bool subByte(unsigned char b);
    void subnegotiation();
    void requestLine(QByteArray &out);
    static bool weDo(unsigned char option);
    static bool theyMay(unsigned char option);

    std::uint32_t m_baud;
    In m_in = In::Data;
    unsigned char m_verb = 0;
    QByteArray m_sub;
    int m_subLimit = 0;  // for Malformed: the size the subnegotiation went past
    std::array<Side, 256> m_us{};    // options we perform
    std::array<Side, 256> m_them{};  // options the server performs
    bool m_refused = false;          // COM port control refused
    bool m_requested = false;
    Answers m_said;
};

} // namespace ostra
