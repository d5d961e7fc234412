/*
 * Carries a port's bytes over a TCP connection that is opened without blocking, under one time
 * limit. An open moves through m_phase: Resolving for a host name, Connecting for an address,
 * Between after one that failed, then Open, or Idle when it fails. Handlers check the phase before
 * they act, and queued steps carry the attempt number, so leftovers of an ended open do nothing.
 * Writes block until the system has taken the bytes or the time-out passes. A loss moves unread
 * bytes to m_kept before the socket is aborted, and reads are then served from there.
 */
#include "TcpTransport.h"

#include "SerialTuning.h"
#include "SystemError.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcPort)

namespace ostra {

namespace {

// A lookup that found nothing, as the open's failure; nullopt when it found addresses.
std::optional<EComPort> NameError(const QHostInfo &info, const QString &host, const QString &device)
{
    if (info.error() == QHostInfo::NoError && !info.addresses().isEmpty())
        return std::nullopt;
    // The resolver's own codes are no system error codes: the kind says it, without a number.
    const QString said = info.error() == QHostInfo::NoError ? QStringLiteral("Host not found") : info.errorString();
    return EComPort(PortStep::Open, PortFault::NameNotFound, 0, QStringLiteral("%1: %2").arg(said, host), device);
}

} // namespace

// Qt gives only its enum, so a matching system code is chosen first and the kind is derived from
// it, which keeps number, text and kind in agreement. Code 0 means that no system code fits;
// callers then use the socket's own text.
SocketFailure SocketFault(QAbstractSocket::SocketError error, PortUse use)
{
    int code = 0;
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        code = SystemCode::Refused;
        break;
    case QAbstractSocket::RemoteHostClosedError:
        code = SystemCode::Reset;
        break;
    case QAbstractSocket::SocketAccessError:
        code = SystemCode::NoAccess;
        break;
    case QAbstractSocket::SocketResourceError:
        code = SystemCode::NoResources;
        break;
    case QAbstractSocket::SocketTimeoutError:
        code = SystemCode::TimedOut;
        break;
    case QAbstractSocket::HostNotFoundError:
        return {PortFault::NameNotFound, 0};
    case QAbstractSocket::NetworkError:
        // No route to the network or the host, or the connection timed out: Qt does not say which.
        return {PortFault::Unreachable, 0};
    default:
        return {PortFault::Other, 0};
    }
    return {FaultOfSystemCode(code, use), code};
}

TcpTransport::TcpTransport()
{
    m_limit.setSingleShot(true);
    // A coarse timer may fire 5 % early, and the notice says "within 5 s".
    m_limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_limit, &QTimer::timeout, &m_socket, [this] { expired(); });
    QObject::connect(&m_socket, &QTcpSocket::connected, &m_socket, [this] {
        if (m_phase == Phase::Connecting)
            connected();
    });
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] {
        if (m_phase == Phase::Open && onReadyRead)
            onReadyRead();
    });
    QObject::connect(&m_socket, &QTcpSocket::errorOccurred, &m_socket,
                     [this](QAbstractSocket::SocketError error) { onSocketError(error); });
    // When an error has already gone through lost, the phase is Idle by the time disconnected
    // arrives, so the same loss is not told twice.
    QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this] {
        if (m_phase == Phase::Open)
            lost(PortFault::Gone, SystemCode::Reset, SystemErrorText(SystemCode::Reset));
    });
}

TcpTransport::~TcpTransport()
{
    cancelOpen();
    // Idle comes before abort, which can emit disconnected: in phase Open that would be told as a
    // loss.
    m_phase = Phase::Idle;
    m_socket.abort();
}

// Runs a step from the event loop instead of inside the current socket signal. The attempt number
// is copied when the step is queued: one queued in attempt 3 is dropped once a cancel or a new
// open has made it 4.
template <typename Step> void TcpTransport::later(Step step)
{
    QMetaObject::invokeMethod(
        &m_socket,
        [this, attempt = m_attempt, step = std::move(step)] {
            if (attempt == m_attempt && opening())
                step();
        },
        Qt::QueuedConnection);
}

void TcpTransport::beginOpen(const PortTarget &target)
{
    cancelOpen();
    m_phase = Phase::Idle;
    m_kept.clear();
    m_lowLatency = false;
    m_socket.abort();
    m_device = target.device;
    // The target must have its network part set; TComPort chooses this transport only then.
    m_where = *target.network;
    m_addresses.clear();
    m_next = 0;
    m_failure = {PortFault::TimedOut, SystemCode::TimedOut};
    m_said.clear();
    ++m_attempt;

    // One limit covers the lookup and all addresses together; it is not restarted for each
    // address.
    m_limit.start(OpenTimeout);
    QHostAddress literal;
    if (literal.setAddress(m_where.host)) {
        connectTo({literal});
        return;
    }
    // The lookup belongs to this object: its answer is dropped with it, or when the open is given
    // up. The system's resolver has no time-out of its own that we set: an answer later than the
    // open's is dropped.
    m_phase = Phase::Resolving;
    m_lookup = QHostInfo::lookupHost(m_where.host, &m_socket, [this, attempt = m_attempt](const QHostInfo &info) {
        if (attempt == m_attempt && m_phase == Phase::Resolving)
            resolved(info);
    });
}

void TcpTransport::resolved(const QHostInfo &info)
{
    // The lookup has ended, so stopOpening must not abort it by its old id.
    m_lookup = -1;
    if (const std::optional<EComPort> error = NameError(info, m_where.host, m_device)) {
        openFailed(*error);
        return;
    }
    connectTo(info.addresses());
}

// Each address in turn (a name may have an IPv6 and an IPv4 one, and a server listen on one).
void TcpTransport::connectTo(const QList<QHostAddress> &addresses)
{
    m_addresses = addresses;
    m_next = 0;
    nextAddress();
}

// Tries the address at m_next, or fails the open with the latest failure once none is left. With
// two addresses, the first failure comes back here with m_next at 1 and the second with 2, which
// ends the open.
void TcpTransport::nextAddress()
{
    if (m_next >= m_addresses.size()) {
        m_socket.abort();
        QString reason = m_failure.code ? SystemErrorText(m_failure.code) : m_said;
        if (m_failure.kind == PortFault::TimedOut)
            reason += QStringLiteral(" (no connection within %1 s)").arg(OpenTimeout.count() / 1000);
        openFailed(EComPort(PortStep::Open, m_failure.kind, m_failure.code, reason, m_device));
        return;
    }
    m_phase = Phase::Connecting;
    // connectToHost needs an unconnected socket, so what remains of the previous address is
    // dropped first.
    m_socket.abort();
    m_socket.connectToHost(m_addresses[m_next++], m_where.port);
}

// The next address waits for the loop, because this runs inside the socket's error signal, where
// aborting and reconnecting would re-enter it.
void TcpTransport::connectFailed(QAbstractSocket::SocketError error)
{
    m_failure = SocketFault(error, PortUse::Opening);
    m_said = m_socket.errorString();
    m_phase = Phase::Between;
    later([this] { nextAddress(); });
}

void TcpTransport::connected()
{
    // No frame may wait for Nagle's algorithm.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Read back, so that the flag tells whether the option took effect and not merely that it was
    // requested.
    m_lowLatency = m_socket.socketOption(QAbstractSocket::LowDelayOption).toInt() != 0;
    opened();
}

// Moving m_next to the end makes nextAddress report instead of trying another address. During a
// connection the failure becomes a time-out; between addresses, the last address's own failure
// stands.
void TcpTransport::expired()
{
    switch (m_phase) {
    case Phase::Resolving:
        openFailed(nameServiceSilent());
        return;
    case Phase::Connecting:
        m_failure = {PortFault::TimedOut, SystemCode::TimedOut};
        m_next = m_addresses.size();
        nextAddress();
        return;
    case Phase::Between:
        m_next = m_addresses.size();
        nextAddress();
        return;
    case Phase::Idle:
    case Phase::Open:
        return;
    }
}

EComPort TcpTransport::nameServiceSilent() const
{
    return EComPort(PortStep::Open, PortFault::TimedOut, SystemCode::TimedOut,
                    QStringLiteral("no answer from the name service for %1 within %2 s")
                        .arg(m_where.host)
                        .arg(OpenTimeout.count() / 1000),
                    m_device);
}

void TcpTransport::opened()
{
    m_limit.stop();
    m_phase = Phase::Open;
    tellOpenEnd(nullptr);
}

void TcpTransport::stopOpening()
{
    m_limit.stop();
    if (m_lookup >= 0)
        QHostInfo::abortHostLookup(m_lookup);
    m_lookup = -1;
    m_phase = Phase::Idle;
    m_socket.abort();
}

// All is stopped before the end is told, so the receiver finds an idle transport.
void TcpTransport::openFailed(const EComPort &error)
{
    stopOpening();
    tellOpenEnd(&error);
}

void TcpTransport::cancelOpen()
{
    if (!opening())
        return;
    // Makes lookup answers and steps already queued stale. Unlike openFailed, a cancel tells no
    // end.
    ++m_attempt;
    stopOpening();
}

void TcpTransport::close()
{
    cancelOpen();
    // A deliberate close discards unread bytes; only a loss keeps them.
    m_kept.clear();
    m_phase = Phase::Idle;
    m_socket.abort();
}

qint64 TcpTransport::bytesAvailable()
{
    return isOpen() ? m_socket.bytesAvailable() : m_kept.size();
}

qint64 TcpTransport::read(char *data, qint64 count)
{
    if (!isOpen())
        return m_kept.take(data, count);
    const qint64 got = m_socket.read(data, count);
    if (got < 0)
        failed(PortStep::Read);
    return got;
}

void TcpTransport::write(const char *data, qint64 count, std::chrono::milliseconds timeout)
{
    qint64 done = 0;
    // Direct sending needs an empty queue, or these bytes would overtake those still waiting.
    if (m_socket.bytesToWrite() == 0) {
        done = SendNow(m_socket.socketDescriptor(), data, count);
        if (done < 0) {
            // The connection is gone (reset, broken pipe): the same loss the read side reports.
            const int e = errno;
            // Idle is set before the abort so that disconnected tells no second loss; this one
            // travels as the exception instead of through onLost.
            m_phase = Phase::Idle;
            m_kept.keep(m_socket.readAll());
            m_socket.abort();
            throw EComPort(PortStep::Lost, PortFault::Gone, e, SystemErrorText(e), m_device);
        }
        if (done == count)
            return;
    }
    // Queues only what the direct send left: if it took 4 of 10 bytes, the 6 from data + 4 go
    // here.
    if (m_socket.write(data + done, count - done) != count - done)
        failed(PortStep::Write);
    const QDeadlineTimer deadline(timeout);
    // The remaining time can reach 0 after the loop's check, so at least 1 ms is waited.
    while (isOpen() && m_socket.bytesToWrite() > 0 && !deadline.hasExpired())
        m_socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())));
    // A loss during the wait has already been told through onLost, and TComPort::Write throws it
    // after this returns.
    if (!isOpen())
        return;
    if (m_socket.bytesToWrite() > 0)
        throw EComPort(PortStep::Write, PortFault::TimedOut, SystemCode::TimedOut,
                       SystemErrorText(SystemCode::TimedOut), m_device);
}

void TcpTransport::onSocketError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::SocketTimeoutError)
        return;  // a wait's time-out is the waiter's business
    // connectFailed leaves the phase at Between, so the check below returns and no loss is told
    // for a link that never opened.
    if (m_phase == Phase::Connecting)
        connectFailed(error);
    if (!isOpen())
        return;
    // Whatever the socket met, the link is gone.
    const int code = SocketFault(error, PortUse::Open).code;
    lost(PortFault::Gone, code, code ? SystemErrorText(code) : m_socket.errorString());
}

void TcpTransport::failed(PortStep step)
{
    const SocketFailure failure = SocketFault(m_socket.error(), PortUse::Open);
    throw EComPort(step, failure.kind, failure.code,
                   failure.code ? SystemErrorText(failure.code) : m_socket.errorString(), m_device);
}

// The order matters: Idle first, so that signals raised by the abort are not taken for another
// loss; then the unread bytes are saved before abort discards them; onLost last, so that its
// receiver finds the link closed and the input still readable.
void TcpTransport::lost(PortFault kind, int code, const QString &reason)
{
    qCInfo(lcPort) << "link lost:" << m_device << PortFaultName(kind) << code << m_socket.errorString();
    m_phase = Phase::Idle;
    m_kept.keep(m_socket.readAll());
    m_socket.abort();
    if (onLost)
        onLost(kind, code, reason);
}

} // namespace ostra
