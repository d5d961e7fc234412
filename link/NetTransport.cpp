#include "NetTransport.h"

#include "SerialTuning.h"
#include "SystemError.h"
#include "TComPort.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

Q_DECLARE_LOGGING_CATEGORY(lcPort)

namespace ostra {

namespace {

const QString OpenFailed = QStringLiteral("Unable to open com port");

int Remaining(const QDeadlineTimer &deadline)
{
    return int(qMax<qint64>(1, deadline.remainingTime()));
}

} // namespace

SocketFailure SocketFault(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return {PortFault::Refused, SystemCode::Refused};
    case QAbstractSocket::RemoteHostClosedError:
        return {PortFault::Gone, SystemCode::Reset};
    case QAbstractSocket::HostNotFoundError:
        return {PortFault::NameNotFound, 0};
    case QAbstractSocket::SocketAccessError:
        return {PortFault::NoPermission, SystemCode::NoAccess};
    case QAbstractSocket::SocketResourceError:
        return {PortFault::Other, SystemCode::NoResources};
    case QAbstractSocket::SocketTimeoutError:
        return {PortFault::TimedOut, SystemCode::TimedOut};
    case QAbstractSocket::NetworkError:
        // No route to the network or the host, or the connection timed out: Qt does not say which.
        return {PortFault::Unreachable, 0};
    default:
        return {PortFault::Other, 0};
    }
}

// --- raw TCP -------------------------------------------------------------------------------------

TcpTransport::TcpTransport()
{
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] { received(); });
    QObject::connect(&m_socket, &QTcpSocket::errorOccurred, &m_socket,
                     [this](QAbstractSocket::SocketError error) { onSocketError(error); });
    QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this] {
        if (m_open)
            lost(PortFault::Gone, SystemCode::Reset, SystemErrorText(SystemCode::Reset));
    });
}

TcpTransport::~TcpTransport()
{
    m_open = false;
    m_socket.abort();
}

QList<QHostAddress> TcpTransport::resolve(const NetworkPort &where, const QDeadlineTimer &deadline)
{
    QHostAddress literal;
    if (literal.setAddress(where.host))
        return {literal};
    // The system's resolver has no time-out of its own that we set: it runs on a thread of its
    // own, and an answer later than the open time-out is dropped with that thread.
    struct Answer {
        std::mutex mutex;
        std::condition_variable given;
        std::optional<QHostInfo> info;
    };
    auto answer = std::make_shared<Answer>();
    std::thread([answer, host = where.host] {
        QHostInfo info = QHostInfo::fromName(host);
        const std::lock_guard lock(answer->mutex);
        answer->info = std::move(info);
        answer->given.notify_all();
    }).detach();
    std::unique_lock lock(answer->mutex);
    if (!answer->given.wait_for(lock, std::chrono::milliseconds(Remaining(deadline)), [&] { return answer->info.has_value(); }))
        throw EComPort(OpenFailed, PortFault::TimedOut, SystemCode::TimedOut,
                       QStringLiteral("no answer from the name service for %1 within %2 s")
                           .arg(where.host)
                           .arg(OpenTimeout.count() / 1000),
                       m_device);
    const QHostInfo info = *answer->info;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        // The resolver's own codes are no system error codes: the kind says it, without a number.
        const QString said = info.error() == QHostInfo::NoError ? QStringLiteral("Host not found") : info.errorString();
        throw EComPort(OpenFailed, PortFault::NameNotFound, 0, QStringLiteral("%1: %2").arg(said, where.host),
                       m_device);
    }
    return info.addresses();
}

void TcpTransport::open(const PortTarget &target)
{
    m_open = false;
    m_lowLatency = false;
    m_device = target.device;
    const NetworkPort where = *target.network;
    const QDeadlineTimer deadline(OpenTimeout);
    const QList<QHostAddress> addresses = resolve(where, deadline);

    // Each address in turn (a name may have an IPv6 and an IPv4 one, and a server listen on one).
    SocketFailure failure{PortFault::TimedOut, SystemCode::TimedOut};
    QString said;
    bool connected = false;
    for (const QHostAddress &address : addresses) {
        if (deadline.hasExpired())
            break;
        m_socket.abort();
        m_socket.connectToHost(address, where.port);
        if (m_socket.waitForConnected(Remaining(deadline))) {
            connected = true;
            break;
        }
        failure = SocketFault(m_socket.error());
        said = m_socket.errorString();
    }
    if (!connected) {
        m_socket.abort();
        QString reason = failure.code ? SystemErrorText(failure.code) : said;
        if (failure.kind == PortFault::TimedOut)
            reason += QStringLiteral(" (no connection within %1 s)").arg(OpenTimeout.count() / 1000);
        throw EComPort(OpenFailed, failure.kind, failure.code, reason, m_device);
    }
    // No frame may wait for Nagle's algorithm.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_lowLatency = m_socket.socketOption(QAbstractSocket::LowDelayOption).toInt() != 0;
    try {
        negotiate(deadline);
    } catch (...) {
        m_socket.abort();
        throw;
    }
    m_open = true;
}

void TcpTransport::close()
{
    m_open = false;
    m_socket.abort();
}

qint64 TcpTransport::bytesAvailable()
{
    return m_open ? m_socket.bytesAvailable() : 0;
}

qint64 TcpTransport::read(char *data, qint64 count)
{
    const qint64 got = m_socket.read(data, count);
    if (got < 0)
        failed(QStringLiteral("ReadFile function failed"));
    return got;
}

void TcpTransport::write(const char *data, qint64 count, std::chrono::milliseconds timeout)
{
    sendRaw(data, count, timeout);
}

void TcpTransport::sendRaw(const char *data, qint64 count, std::chrono::milliseconds timeout)
{
    qint64 done = 0;
    if (m_socket.bytesToWrite() == 0) {
        done = SendNow(m_socket.socketDescriptor(), data, count);
        if (done < 0) {
            // The connection is gone (reset, broken pipe): the same loss the read side reports.
            const int e = errno;
            m_open = false;
            m_socket.abort();
            throw EComPort(QStringLiteral("Connection to com port lost"), PortFault::Gone, e, SystemErrorText(e),
                           m_device);
        }
        if (done == count)
            return;
    }
    if (m_socket.write(data + done, count - done) != count - done)
        failed(QStringLiteral("WriteFile function failed"));
    const QDeadlineTimer deadline(timeout);
    while (m_open && m_socket.bytesToWrite() > 0 && !deadline.hasExpired())
        m_socket.waitForBytesWritten(Remaining(deadline));
    if (!m_open)
        return;
    if (m_socket.bytesToWrite() > 0)
        throw EComPort(QStringLiteral("WriteFile function failed"), PortFault::TimedOut, SystemCode::TimedOut,
                       SystemErrorText(SystemCode::TimedOut), m_device);
}

void TcpTransport::received()
{
    if (m_open && onReadyRead)
        onReadyRead();
}

void TcpTransport::onSocketError(QAbstractSocket::SocketError error)
{
    if (!m_open || error == QAbstractSocket::SocketTimeoutError)
        return;  // open reports its own failures; a wait's time-out is the waiter's business
    // Whatever the socket met, the link is gone.
    const int code = SocketFault(error).code;
    lost(PortFault::Gone, code, code ? SystemErrorText(code) : m_socket.errorString());
}

void TcpTransport::failed(const QString &text)
{
    const SocketFailure failure = SocketFault(m_socket.error());
    throw EComPort(text, failure.kind, failure.code,
                   failure.code ? SystemErrorText(failure.code) : m_socket.errorString(), m_device);
}

void TcpTransport::lost(PortFault kind, int code, const QString &reason)
{
    qCInfo(lcPort) << "link lost:" << m_device << PortFaultName(kind) << code << m_socket.errorString();
    m_open = false;
    m_socket.abort();
    if (onLost)
        onLost(kind, code, reason);
}

// --- RFC 2217 ------------------------------------------------------------------------------------

void Rfc2217Transport::negotiate(const QDeadlineTimer &deadline)
{
    m_telnet = TelnetClient(TComPort::BaudRate);
    m_data.resize(0);
    m_head = 0;
    QByteArray hello;
    m_telnet.Start(hello);
    m_socket.write(hello);
    m_socket.flush();
    for (;;) {
        pump();
        switch (m_telnet.State()) {
        case TelnetClient::Line::Ready:
            return;
        case TelnetClient::Line::NoComPort:
            throw EComPort(OpenFailed, PortFault::Protocol, SystemCode::NoProtocol,
                           QStringLiteral("the server refused COM port control (RFC 2217)"), m_device);
        case TelnetClient::Line::Refused:
            throw EComPort(QStringLiteral("SetCommState function failed"), PortFault::SettingsRefused,
                           SystemCode::Invalid, m_telnet.Refusal(), m_device);
        case TelnetClient::Line::Malformed:
            throw EComPort(OpenFailed, PortFault::Protocol, SystemCode::Malformed, m_telnet.Malformation(), m_device);
        case TelnetClient::Line::Pending:
            break;
        }
        if (m_socket.state() != QAbstractSocket::ConnectedState) {
            const QString text = said();
            throw EComPort(OpenFailed, PortFault::Gone, SystemCode::Reset,
                           QStringLiteral("the server closed the connection")
                               + (text.isEmpty() ? QString() : QStringLiteral(", saying \"%1\"").arg(text)),
                           m_device);
        }
        if (deadline.hasExpired()) {
            const QString what = m_telnet.ComPortAgreed()
                ? QStringLiteral("the line settings were not confirmed within %1 s")
                : QStringLiteral("no answer to COM port control (RFC 2217) within %1 s");
            throw EComPort(OpenFailed, PortFault::TimedOut, SystemCode::TimedOut,
                           what.arg(OpenTimeout.count() / 1000), m_device);
        }
        m_socket.waitForReadyRead(Remaining(deadline));
    }
}

bool Rfc2217Transport::pump()
{
    char chunk[4096];
    while (!m_telnet.Malformed() && m_socket.bytesAvailable() > 0) {
        const qint64 n = m_socket.read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        if (m_head == m_data.size()) {
            m_data.resize(0);
            m_head = 0;
        }
        m_reply.resize(0);
        m_telnet.Receive(chunk, n, m_data, m_reply);
        if (!m_reply.isEmpty()) {
            m_socket.write(m_reply);
            m_socket.flush();
        }
    }
    if (!m_telnet.Malformed())
        return true;
    if (m_open) {
        // Data decoded before it goes with the link: the update ends on the error, not on bytes
        // whose place in the stream is in doubt.
        m_data.resize(0);
        m_head = 0;
        lost(PortFault::Protocol, SystemCode::Malformed, m_telnet.Malformation());
    }
    return false;
}

void Rfc2217Transport::received()
{
    if (!pump())
        return;
    if (m_open && m_head < m_data.size() && onReadyRead)
        onReadyRead();
}

qint64 Rfc2217Transport::bytesAvailable()
{
    if (!m_open)
        return 0;
    // Bytes Qt took in while a readyRead was being handled are told no more.
    if (!pump())
        return 0;
    return m_data.size() - m_head;
}

qint64 Rfc2217Transport::read(char *data, qint64 count)
{
    const qint64 n = qMin<qint64>(count, m_data.size() - m_head);
    if (n <= 0)
        return 0;
    std::memcpy(data, m_data.constData() + m_head, size_t(n));
    m_head += n;
    if (m_head == m_data.size()) {
        m_data.resize(0);
        m_head = 0;
    }
    return n;
}

void Rfc2217Transport::write(const char *data, qint64 count, std::chrono::milliseconds timeout)
{
    if (!std::memchr(data, TelnetClient::Iac, size_t(count))) {
        sendRaw(data, count, timeout);
        return;
    }
    m_escaped.resize(0);
    TelnetClient::Escape(data, count, m_escaped);
    sendRaw(m_escaped.constData(), m_escaped.size(), timeout);
}

void Rfc2217Transport::close()
{
    TcpTransport::close();
    m_data.resize(0);
    m_head = 0;
}

QString Rfc2217Transport::said() const
{
    QString text;
    for (qsizetype i = m_head; i < m_data.size() && text.size() < 120; ++i) {
        const auto c = static_cast<unsigned char>(m_data[i]);
        if (c >= 0x20 && c < 0x7F)
            text += QLatin1Char(char(c));
        else if (!text.isEmpty() && !text.endsWith(u' '))
            text += u' ';
    }
    return text.trimmed();
}

} // namespace ostra
