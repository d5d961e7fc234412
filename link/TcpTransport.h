#pragma once
// The line's bytes over a TCP connection to a serial server (raw TCP). The name is looked up and
// each of its addresses tried in turn, under one time-out, in the event loop, so that the loop
// stays free for an interrupt and other ports. Telnet with COM port control runs as a layer over
// it (Rfc2217Transport).

#include "PortTransport.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QTcpSocket>
#include <QTimer>

class QHostInfo;

namespace ostra {

// A socket's failure as Qt gives it (its enum only): its kind, and the system's code that the enum
// stands for where it stands for one (0 where it stands for several).
struct SocketFailure {
    PortFault kind;
    int code;
};
SocketFailure SocketFault(QAbstractSocket::SocketError error, PortUse use);

class TcpTransport final : public PortTransport {
public:
    // From the open to a connection; a layer's negotiation shares it.
    static constexpr std::chrono::milliseconds OpenTimeout{5000};

    TcpTransport();
    ~TcpTransport() override;

    void beginOpen(const PortTarget &target) override;
    void cancelOpen() override;
    bool opening() const override
    {
        return m_phase == Phase::Resolving || m_phase == Phase::Connecting || m_phase == Phase::Between;
    }
    void close() override;
    bool isOpen() const override { return m_phase == Phase::Open; }
    qint64 bytesAvailable() override;
    qint64 read(char *data, qint64 count) override;
    void write(const char *data, qint64 count, std::chrono::milliseconds timeout) override;
    bool lowLatency() const override { return m_lowLatency; }

private:
    enum class Phase { Idle, Resolving, Connecting, Between, Open };

    void resolved(const QHostInfo &info);
    void connectTo(const QList<QHostAddress> &addresses);
    void nextAddress();
    void connected();
    void connectFailed(QAbstractSocket::SocketError error);
    void expired();
    EComPort nameServiceSilent() const;
    void opened();
    void openFailed(const EComPort &error);
    // The lookup, the time-out and the socket, stopped.
    void stopOpening();
    // After a signal, from the loop: no step of the open runs inside the socket's own emission.
    template <typename Step> void later(Step step);
    void onSocketError(QAbstractSocket::SocketError error);
    // The socket's failure as an EComPort.
    [[noreturn]] void failed(PortStep step);
    // The link is gone while open: closed, what the socket held kept for reads, and told with its
    // kind, code and reason.
    void lost(PortFault kind, int code, const QString &reason);

    QTcpSocket m_socket;
    QString m_device;  // the URL, for errors
    NetworkPort m_where;
    Phase m_phase = Phase::Idle;
    bool m_lowLatency = false;
    unsigned m_attempt = 0;  // which open a late lookup answer or step belongs to
    QTimer m_limit;
    int m_lookup = -1;
    QList<QHostAddress> m_addresses;
    qsizetype m_next = 0;
    SocketFailure m_failure{PortFault::TimedOut, 0};
    QString m_said;
    KeptBytes m_kept;
};

} // namespace ostra
