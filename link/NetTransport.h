#pragma once
// The port component's transports to a serial server: the line's bytes over raw TCP, or Telnet
// with COM port control (RFC 2217). Opening blocks (the link opens synchronously) without
// spinning: the name lookup, the connection and the Telnet negotiation share one time-out.

#include "PortTransport.h"
#include "TelnetClient.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QTcpSocket>

namespace ostra {

class TcpTransport : public PortTransport {
public:
    static constexpr std::chrono::milliseconds OpenTimeout{5000};

    TcpTransport();
    ~TcpTransport() override;

    void open(const PortTarget &target) override;
    void close() override;
    bool isOpen() const override { return m_open; }
    qint64 bytesAvailable() override;
    qint64 read(char *data, qint64 count) override;
    void write(const char *data, qint64 count, std::chrono::milliseconds timeout) override;
    bool lowLatency() const override { return m_lowLatency; }

protected:
    // Runs once connected, before the open counts as done; throws EComPort.
    virtual void negotiate(const QDeadlineTimer &deadline) { (void)deadline; }
    // The socket has bytes.
    virtual void received();
    // Bytes as they go on the wire, after anything queued before them.
    void sendRaw(const char *data, qint64 count, std::chrono::milliseconds timeout);
    // The link is gone while open: closed, and told with its kind, code and reason.
    void lost(PortFault kind, int code, const QString &reason);

    QTcpSocket m_socket;
    QString m_device;  // the URL, for errors
    bool m_open = false;

private:
    QList<QHostAddress> resolve(const NetworkPort &where, const QDeadlineTimer &deadline);
    void onSocketError(QAbstractSocket::SocketError error);
    // The socket's failure as an EComPort.
    [[noreturn]] void failed(const QString &text);

    bool m_lowLatency = false;
};

class Rfc2217Transport final : public TcpTransport {
public:
    qint64 bytesAvailable() override;
    qint64 read(char *data, qint64 count) override;
    void write(const char *data, qint64 count, std::chrono::milliseconds timeout) override;
    void close() override;

protected:
    void negotiate(const QDeadlineTimer &deadline) override;
    void received() override;

private:
    // Decodes what the socket holds; answers the server as the Telnet rules say. False when the
    // server's stream is malformed (an open link is then lost).
    bool pump();
    // What the server sent as data so far, printable, for an error text.
    QString said() const;

    TelnetClient m_telnet;
    QByteArray m_data;  // the line's bytes, decoded; unread from m_head on
    qsizetype m_head = 0;
    QByteArray m_reply;
    QByteArray m_escaped;
};

// A socket's failure as Qt gives it (its enum only): its kind, and the system's code that the enum
// stands for where it stands for one (0 where it stands for several).
struct SocketFailure {
    PortFault kind;
    int code;
};
SocketFailure SocketFault(QAbstractSocket::SocketError error);

} // namespace ostra
