#pragma once
// Telnet with COM port control (RFC 2217) as a layer over a transport that carries bytes (a TCP
// connection to a serial server): the stream opened, then the line's settings asked for and
// confirmed before the open counts as done, all within one time-out; then the line's bytes as
// Telnet data both ways. The Telnet rules themselves are TelnetClient's.

#include "PortTransport.h"
#include "TelnetClient.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QTimer>

#include <memory>

namespace ostra {

class Rfc2217Transport final : public PortTransport {
public:
    // stream: what carries the Telnet bytes, owned; openTimeout: from beginOpen to a confirmed
    // line, the stream's own open included.
    Rfc2217Transport(std::unique_ptr<PortTransport> stream, std::chrono::milliseconds openTimeout);
    ~Rfc2217Transport() override;

    void beginOpen(const PortTarget &target) override;
    void cancelOpen() override;
    bool opening() const override { return m_phase == Phase::Connecting || m_phase == Phase::Negotiating; }
    void close() override;
    bool isOpen() const override { return m_phase == Phase::Open; }
    qint64 bytesAvailable() override;
    qint64 read(char *data, qint64 count) override;
    void write(const char *data, qint64 count, std::chrono::milliseconds timeout) override;
    bool lowLatency() const override { return m_stream->lowLatency(); }

private:
    enum class Phase { Idle, Connecting, Negotiating, Open };

    void streamOpened(const EComPort *error);
    void streamReadable();
    void streamLost(PortFault kind, int code, const QString &reason);
    // While negotiating: the server said something or went away; ends the open when it can.
    void negotiate();
    void expired();
    void opened();
    void openFailed(const EComPort &error);
    // The line is gone while open: the stream closed, what was decoded kept for reads, and told.
    void lose(PortFault kind, int code, const QString &reason);
    // Decodes what the stream holds; answers the server as the Telnet rules say. False when the
    // server's stream is malformed (an open line is then lost).
    bool pump();
    // Bytes to the server as they go on the wire.
    void send(const QByteArray &bytes);
    // What the server sent as data so far, printable, for an error text.
    QString said() const;
    void clearData();

    std::unique_ptr<PortTransport> m_stream;
    const std::chrono::milliseconds m_openTimeout;
    QString m_device;  // the URL, for errors
    Phase m_phase = Phase::Idle;
    unsigned m_attempt = 0;    // which open a step from the loop belongs to
    bool m_streamGone = false;  // the server went away during the negotiation
    QDeadlineTimer m_deadline;
    QTimer m_limit;
    TelnetClient m_telnet;
    QByteArray m_data;  // the line's bytes, decoded; unread from m_head on
    qsizetype m_head = 0;
    QByteArray m_reply;
    QByteArray m_escaped;
};

} // namespace ostra
