#pragma once
// The port component's transports to a serial server: the line's bytes over raw TCP, or Telnet
// with COM port control (RFC 2217). The name lookup, the connection and the Telnet negotiation
// share one time-out. They go on in the event loop (beginOpen), so that the loop stays free for an
// interrupt and other ports; open() drives the same steps with the socket's waits for a caller
// that opens synchronously (the window), without spinning the loop.

#include "PortTransport.h"
#include "TComPort.h"
#include "TelnetClient.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

class QHostInfo;

namespace ostra {

// A socket's failure as Qt gives it (its enum only): its kind, and the system's code that the enum
// stands for where it stands for one (0 where it stands for several).
struct SocketFailure {
    PortFault kind;
    int code;
};
SocketFailure SocketFault(QAbstractSocket::SocketError error);

class TcpTransport : public PortTransport {
public:
    static constexpr std::chrono::milliseconds OpenTimeout{5000};

    TcpTransport();
    ~TcpTransport() override;

    void open(const PortTarget &target) override;
    void beginOpen(const PortTarget &target) override;
    void cancelOpen() override;
    bool opening() const override { return m_phase != Phase::Idle && m_phase != Phase::Open; }
    void close() override;
    bool isOpen() const override { return m_open; }
    qint64 bytesAvailable() override;
    qint64 read(char *data, qint64 count) override;
    void write(const char *data, qint64 count, std::chrono::milliseconds timeout) override;
    bool lowLatency() const override { return m_lowLatency; }

protected:
    enum class Phase { Idle, Resolving, Connecting, Between, Negotiating, Open };

    // Once connected: what the protocol asks before the open counts as done, ending in opened() or
    // openFailed(). Raw TCP asks nothing.
    virtual void startNegotiation() { opened(); }
    // While negotiating: the server sent something or went away.
    virtual void negotiation() {}
    // While negotiating, the time is up: why.
    virtual EComPort negotiationExpired() const;
    void opened();
    void openFailed(const EComPort &error);
    // The open's steps that come through the socket's signals: from the event loop, not while
    // open() drives them itself.
    bool drivenByLoop() const { return !m_blocking; }
    Phase phase() const { return m_phase; }
    // The socket has bytes, once open.
    virtual void received();
    // Bytes as they go on the wire, after anything queued before them.
    void sendRaw(const char *data, qint64 count, std::chrono::milliseconds timeout);
    // The link is gone while open: closed, and told with its kind, code and reason.
    void lost(PortFault kind, int code, const QString &reason);
    // Before the socket goes with a lost link: what it holds, kept for reads.
    virtual void keepUnread();

    QTcpSocket m_socket;
    QString m_device;  // the URL, for errors
    bool m_open = false;

private:
    void prepare(const PortTarget &target);
    // The name looked up on a thread of the application's pool, waited for up to the deadline.
    QList<QHostAddress> resolveNow();
    void resolved(const QHostInfo &info);
    void connectTo(const QList<QHostAddress> &addresses);
    void nextAddress();
    void connected();
    void connectFailed(QAbstractSocket::SocketError error);
    void expired();
    EComPort nameServiceSilent() const;
    // The lookup, the time-out and the socket, stopped.
    void stopOpening();
    // After a signal, from the loop: no step of the open runs inside the socket's own emission.
    template <typename Step> void later(Step step);
    void onSocketError(QAbstractSocket::SocketError error);
    // The socket's failure as an EComPort.
    [[noreturn]] void failed(const QString &text);

    bool m_lowLatency = false;
    KeptBytes m_kept;
    Phase m_phase = Phase::Idle;
    bool m_blocking = false;
    unsigned m_attempt = 0;      // which open a late lookup answer or step belongs to
    NetworkPort m_where;
    QDeadlineTimer m_deadline;
    QTimer m_limit;
    int m_lookup = -1;
    QList<QHostAddress> m_addresses;
    qsizetype m_next = 0;
    SocketFailure m_failure{PortFault::TimedOut, 0};
    QString m_said;
    std::optional<EComPort> m_blockingEnd;  // how open()'s steps ended
    bool m_blockingDone = false;
};

class Rfc2217Transport final : public TcpTransport {
public:
    qint64 bytesAvailable() override;
    qint64 read(char *data, qint64 count) override;
    void write(const char *data, qint64 count, std::chrono::milliseconds timeout) override;
    void close() override;

protected:
    void startNegotiation() override;
    void negotiation() override;
    EComPort negotiationExpired() const override;
    void received() override;
    void keepUnread() override;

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

} // namespace ostra
