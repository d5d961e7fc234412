/*
 * Opens and runs a byte link to a serial server over a TCP socket, plain or with Telnet on top. An
 * open moves m_phase through resolving, connecting and negotiating until opened() or openFailed()
 * ends it. The same step methods are called from signals after beginOpen() or from the loop in
 * open(), and m_blocking tells which. Once open, a failure the socket signals goes through lost(),
 * which keeps unread bytes for later reads. The Telnet class overrides the negotiating, reading
 * and keeping steps, so that readers see decoded bytes.
 */
#include "NetTransport.h"

#include "SerialTuning.h"
#include "SystemError.h"
#include "TComPort.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QThreadPool>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcPort)

namespace ostra {

namespace {

const QString OpenFailed = QStringLiteral("Unable to open com port");

// Qt's socket waits take -1 as no limit at all. The floor of 1 keeps a wait bounded: with 0 ms
// left, or a deadline that never expires (-1), the result is 1 ms.
int Remaining(const QDeadlineTimer &deadline)
{
    return int(qMax<qint64>(1, deadline.remainingTime()));
}

// A lookup that found nothing, as the open's failure; nullopt when it found addresses.
std::optional<EComPort> NameError(const QHostInfo &info, const QString &host, const QString &device)
{
    if (info.error() == QHostInfo::NoError && !info.addresses().isEmpty())
        return std::nullopt;
    // The resolver's own codes are no system error codes: the kind says it, without a number.
    const QString said = info.error() == QHostInfo::NoError ? QStringLiteral("Host not found") : info.errorString();
    return EComPort(OpenFailed, PortFault::NameNotFound, 0, QStringLiteral("%1: %2").arg(said, host), device);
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
    m_limit.setSingleShot(true);
    // A coarse timer may fire 5 % early, and the notice says "within 5 s".
    m_limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_limit, &QTimer::timeout, &m_socket, [this] { expired(); });
    QObject::connect(&m_socket, &QTcpSocket::connected, &m_socket, [this] {
        if (m_phase == Phase::Connecting && drivenByLoop())
            connected();
    });
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] {
        // During open() the socket's waits emit these signals too. The handlers then leave the
        // step to open()'s own loop, or it would be taken twice.
        if (m_phase == Phase::Negotiating) {
            if (drivenByLoop())
                negotiation();
        } else {
            received();
        }
    });
    QObject::connect(&m_socket, &QTcpSocket::errorOccurred, &m_socket,
                     [this](QAbstractSocket::SocketError error) { onSocketError(error); });
    QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this] {
        if (m_phase == Phase::Negotiating && drivenByLoop())
            later([this] { negotiation(); });
        // If the error signal came first, lost() has already cleared m_open, so one loss is told
        // once.
        if (m_open)
            lost(PortFault::Gone, SystemCode::Reset, SystemErrorText(SystemCode::Reset));
    });
}

TcpTransport::~TcpTransport()
{
    cancelOpen();
    // abort() can emit disconnected at once. With m_open cleared first, that handler does not go
    // on to lost() and call onLost from a transport being destroyed.
    m_open = false;
    m_socket.abort();
}

template <typename Step> void TcpTransport::later(Step step)
{
    QMetaObject::invokeMethod(
        &m_socket,
        [this, attempt = m_attempt, step = std::move(step)] {
            // cancelOpen() and prepare() both raise m_attempt, so a step queued for an earlier
            // open finds another number and does nothing, even if a new open is under way.
            if (attempt == m_attempt && opening())
                step();
        },
        Qt::QueuedConnection);
}

// Resets what an earlier open left and starts the one deadline shared by all steps. The target
// must carry its network part, which is dereferenced here.
void TcpTransport::prepare(const PortTarget &target)
{
    cancelOpen();
    m_open = false;
    m_lowLatency = false;
    m_socket.abort();
    m_kept.clear();
    m_device = target.device;
    m_where = *target.network;
    m_deadline = QDeadlineTimer(OpenTimeout);
    m_addresses.clear();
    m_next = 0;
    m_failure = {PortFault::TimedOut, SystemCode::TimedOut};
    m_said.clear();
    ++m_attempt;
}

void TcpTransport::beginOpen(const PortTarget &target)
{
    prepare(target);
    m_limit.start(OpenTimeout);
    QHostAddress literal;
    if (literal.setAddress(m_where.host)) {
        connectTo({literal});
        return;
    }
    // The lookup belongs to this object: its answer is dropped with it, or when the open is given up.
    m_phase = Phase::Resolving;
    m_lookup = QHostInfo::lookupHost(m_where.host, &m_socket, [this, attempt = m_attempt](const QHostInfo &info) {
        if (attempt == m_attempt && m_phase == Phase::Resolving)
            resolved(info);
    });
}

// Blocks until the open has ended and throws its failure. opened() and openFailed() set
// m_blockingDone in place of calling onOpenEnded; a lookup failure is thrown straight from
// resolveNow(). Leave clears m_blocking on every way out, or a later beginOpen() would get no
// steps from the signals.
void TcpTransport::open(const PortTarget &target)
{
    prepare(target);
    m_blocking = true;
    m_blockingDone = false;
    m_blockingEnd.reset();
    struct Leave {
        bool &flag;
        ~Leave() { flag = false; }
    } leave{m_blocking};
    QHostAddress literal;
    connectTo(literal.setAddress(m_where.host) ? QList<QHostAddress>{literal} : resolveNow());
    // The steps the loop would take on the socket's signals, taken here on its waits.
    while (!m_blockingDone) {
        // Checked before each step, so several addresses share the 5 s. expired() may still finish
        // a negotiation with bytes that just came; then m_blockingEnd is empty and nothing is
        // thrown.
        if (m_deadline.hasExpired()) {
            expired();
            break;
        }
        switch (m_phase) {
        case Phase::Between:
            nextAddress();
            break;
        case Phase::Connecting:
            // If the wait fails because the time is up, the phase stays Connecting and the next
            // turn goes to expired(). Another connection error sets Between, and the next turn
            // tries the next address.
            if (m_socket.waitForConnected(Remaining(m_deadline)))
                connected();
            else if (!m_deadline.hasExpired())
                connectFailed(m_socket.error());
            break;
        case Phase::Negotiating:
            m_socket.waitForReadyRead(Remaining(m_deadline));
            negotiation();
            break;
        default:
            break;
        }
    }
    if (m_blockingEnd)
        throw *m_blockingEnd;
}

QList<QHostAddress> TcpTransport::resolveNow()
{
    // The system's resolver has no time-out of its own that we set: it runs on a thread of the
    // application's pool (which the application waits for as it ends), and an answer later than
    // the open time-out is dropped there.
    struct Answer {
        std::mutex mutex;
        std::condition_variable given;
        std::optional<QHostInfo> info;
    };
    // Held by both threads: when the wait gives up first, the worker still writes into a live
    // Answer. The host is copied into the job for the same reason.
    auto answer = std::make_shared<Answer>();
    QThreadPool *pool = QThreadPool::globalInstance();
    // A thread of its own even when the pool is busy: a queued lookup would use up the wait.
    pool->reserveThread();
    pool->startOnReservedThread([answer, host = m_where.host] {
        QHostInfo info = QHostInfo::fromName(host);
        const std::lock_guard lock(answer->mutex);
        answer->info = std::move(info);
        answer->given.notify_all();
    });
    m_phase = Phase::Resolving;
    std::unique_lock lock(answer->mutex);
    if (!answer->given.wait_for(lock, std::chrono::milliseconds(Remaining(m_deadline)),
                                [&] { return answer->info.has_value(); })) {
        // This path throws without stopOpening(), so the phase is put back here; opening() would
        // otherwise stay true.
        m_phase = Phase::Idle;
        throw nameServiceSilent();
    }
    const QHostInfo info = *answer->info;
    lock.unlock();
    m_phase = Phase::Idle;
    if (const std::optional<EComPort> error = NameError(info, m_where.host, m_device))
        throw *error;
    return info.addresses();
}

void TcpTransport::resolved(const QHostInfo &info)
{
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

void TcpTransport::nextAddress()
{
    // All addresses are used up, and the last failure is the one told. With two addresses that
    // both refuse, m_next goes 0, 1, 2 and the second refusal is reported. expired() also gets
    // here by setting m_next to the size.
    if (m_next >= m_addresses.size()) {
        m_socket.abort();
        QString reason = m_failure.code ? SystemErrorText(m_failure.code) : m_said;
        if (m_failure.kind == PortFault::TimedOut)
            reason += QStringLiteral(" (no connection within %1 s)").arg(OpenTimeout.count() / 1000);
        openFailed(EComPort(OpenFailed, m_failure.kind, m_failure.code, reason, m_device));
        return;
    }
    // The handlers take a connection, or a failure to connect, as a step of the open only in this
    // phase, so it is set before connectToHost() can emit either.
    m_phase = Phase::Connecting;
    m_socket.abort();
    m_socket.connectToHost(m_addresses[m_next++], m_where.port);
}

void TcpTransport::connectFailed(QAbstractSocket::SocketError error)
{
    m_failure = SocketFault(error);
    m_said = m_socket.errorString();
    m_phase = Phase::Between;
    if (drivenByLoop())
        later([this] { nextAddress(); });
}

void TcpTransport::connected()
{
    // No frame may wait for Nagle's algorithm.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_lowLatency = m_socket.socketOption(QAbstractSocket::LowDelayOption).toInt() != 0;
    // Set before startNegotiation(), which may call opened() or openFailed() right away; set
    // afterwards, it would overwrite Open or Idle.
    m_phase = Phase::Negotiating;
    startNegotiation();
}

void TcpTransport::expired()
{
    switch (m_phase) {
    case Phase::Resolving:
        openFailed(nameServiceSilent());
        return;
    case Phase::Connecting:
        // The time is shared, so the remaining addresses are skipped: with m_next at the end,
        // nextAddress() reports the time-out instead of connecting.
        m_failure = {PortFault::TimedOut, SystemCode::TimedOut};
        m_next = m_addresses.size();
        nextAddress();
        return;
    case Phase::Between:
        // Here m_failure stays as it was, so an address that refused is reported as refused and
        // not as a time-out.
        m_next = m_addresses.size();
        nextAddress();
        return;
    case Phase::Negotiating:
        // What came with the last moment counts.
        negotiation();
        // negotiation() may just have ended the open either way; only one still undecided has
        // timed out.
        if (m_phase == Phase::Negotiating)
            openFailed(negotiationExpired());
        return;
    case Phase::Idle:
    case Phase::Open:
        return;
    }
}

EComPort TcpTransport::nameServiceSilent() const
{
    return EComPort(OpenFailed, PortFault::TimedOut, SystemCode::TimedOut,
                    QStringLiteral("no answer from the name service for %1 within %2 s")
                        .arg(m_where.host)
                        .arg(OpenTimeout.count() / 1000),
                    m_device);
}

EComPort TcpTransport::negotiationExpired() const
{
    return EComPort(OpenFailed, PortFault::TimedOut, SystemCode::TimedOut, SystemErrorText(SystemCode::TimedOut),
                    m_device);
}

void TcpTransport::opened()
{
    m_limit.stop();
    // State first, callback last: onOpenEnded finds isOpen() true and opening() false. A null
    // pointer means the open succeeded.
    m_phase = Phase::Open;
    m_open = true;
    if (m_blocking)
        m_blockingDone = true;
    else if (onOpenEnded)
        onOpenEnded(nullptr);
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

void TcpTransport::openFailed(const EComPort &error)
{
    // The phase is Idle before the callback runs, so opening() is already false there. The pointer
    // it gets is good for the call only, as the callers pass temporary errors.
    stopOpening();
    if (m_blocking) {
        m_blockingEnd = error;
        m_blockingDone = true;
    } else if (onOpenEnded) {
        onOpenEnded(&error);
    }
}

void TcpTransport::cancelOpen()
{
    if (!opening())
        return;
    // Voids steps already queued and lookup answers on their way. onOpenEnded is not called for an
    // open given up like this.
    ++m_attempt;
    stopOpening();
}

void TcpTransport::close()
{
    cancelOpen();
    m_kept.clear();
    m_open = false;
    m_phase = Phase::Idle;
    m_socket.abort();
}

qint64 TcpTransport::bytesAvailable()
{
    return m_open ? m_socket.bytesAvailable() : m_kept.size();
}

qint64 TcpTransport::read(char *data, qint64 count)
{
    if (!m_open)
        return m_kept.take(data, count);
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
    // Bytes go straight to the system only when Qt has none queued, or they would overtake those.
    // If 60 of 100 are taken, done is 60 and the other 40 go through the socket's buffer.
    if (m_socket.bytesToWrite() == 0) {
        done = SendNow(m_socket.socketDescriptor(), data, count);
        if (done < 0) {
            // The connection is gone (reset, broken pipe): the same loss the read side reports.
            const int e = errno;
            // The caller learns of this loss by the exception, so onLost is not called. Unread
            // bytes are kept before abort() discards them.
            m_open = false;
            keepUnread();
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
    // The link can go during the wait, through the socket's signals. lost() has then done the
    // telling, so this returns without throwing.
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
    if (error == QAbstractSocket::SocketTimeoutError)
        return;  // a wait's time-out is the waiter's business
    if (drivenByLoop()) {
        if (m_phase == Phase::Connecting)
            connectFailed(error);
        else if (m_phase == Phase::Negotiating)
            later([this] { negotiation(); });
    }
    if (!m_open)
        return;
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
    // The order matters: m_open goes first, so signals from abort() and a malformed rest found by
    // keepUnread() do not come back here; unread bytes are taken before abort() drops them; onLost
    // comes last and finds the link closed.
    m_open = false;
    keepUnread();
    m_socket.abort();
    if (onLost)
        onLost(kind, code, reason);
}

void TcpTransport::keepUnread()
{
    m_kept.keep(m_socket.readAll());
}

// --- RFC 2217 ------------------------------------------------------------------------------------

void Rfc2217Transport::startNegotiation()
{
    m_telnet = TelnetClient(TComPort::BaudRate);
    m_data.resize(0);
    m_head = 0;
    QByteArray hello;
    m_telnet.Start(hello);
    m_socket.write(hello);
    m_socket.flush();
    negotiation();
}

void Rfc2217Transport::negotiation()
{
    // Decoding comes before the look at the socket's state, so a server that answers and closes at
    // once is judged by its answer. While m_open is false, pump() does not report a malformed
    // stream; the switch below does.
    pump();
    switch (m_telnet.State()) {
    case TelnetClient::Line::Ready:
        opened();
        return;
    case TelnetClient::Line::NoComPort:
        openFailed(EComPort(OpenFailed, PortFault::Protocol, SystemCode::NoProtocol,
                            QStringLiteral("the server refused COM port control (RFC 2217)"), m_device));
        return;
    case TelnetClient::Line::Refused:
        openFailed(EComPort(QStringLiteral("SetCommState function failed"), PortFault::SettingsRefused,
                            SystemCode::Invalid, m_telnet.Refusal(), m_device));
        return;
    case TelnetClient::Line::Malformed:
        openFailed(EComPort(OpenFailed, PortFault::Protocol, SystemCode::Malformed, m_telnet.Malformation(), m_device));
        return;
    case TelnetClient::Line::Pending:
        break;
    }
    if (m_socket.state() != QAbstractSocket::ConnectedState) {
        const QString text = said();
        openFailed(EComPort(OpenFailed, PortFault::Gone, SystemCode::Reset,
                            QStringLiteral("the server closed the connection")
                                + (text.isEmpty() ? QString() : QStringLiteral(", saying \"%1\"").arg(text)),
                            m_device));
    }
}

EComPort Rfc2217Transport::negotiationExpired() const
{
    const QString what = m_telnet.ComPortAgreed()
        ? QStringLiteral("the line settings were not confirmed within %1 s")
        : QStringLiteral("no answer to COM port control (RFC 2217) within %1 s");
    return EComPort(OpenFailed, PortFault::TimedOut, SystemCode::TimedOut, what.arg(OpenTimeout.count() / 1000),
                    m_device);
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
        // The socket can hold unread bytes after the peer has closed; they are decoded, but a
        // reply has nowhere to go.
        if (!m_reply.isEmpty() && m_socket.state() == QAbstractSocket::ConnectedState) {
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

// Asking for the count also decodes what has arrived. If an open link's stream proves malformed,
// lost() runs inside this call, so onLost may be called before it returns 0.
qint64 Rfc2217Transport::bytesAvailable()
{
    if (!m_open)
        return m_data.size() - m_head;  // what was decoded before the link went
    // Bytes Qt took in while a readyRead was being handled are told no more.
    if (!pump())
        return 0;
    return m_data.size() - m_head;
}

qint64 Rfc2217Transport::read(char *data, qint64 count)
{
    // Hands out decoded bytes without touching the socket, so it works the same after a loss. With
    // 10 bytes decoded, m_head at 4 and a count of 8, it gives 6 and empties the buffer.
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
    // An IAC byte in the data would be read as the start of a Telnet command, so such data is
    // escaped first. Data without one is passed on as it is.
    if (!std::memchr(data, TelnetClient::Iac, size_t(count))) {
        sendRaw(data, count, timeout);
        return;
    }
    m_escaped.resize(0);
    TelnetClient::Escape(data, count, m_escaped);
    sendRaw(m_escaped.constData(), m_escaped.size(), timeout);
}

// The unread bytes stay in m_data, not in m_kept. The callers have cleared m_open, so pump()
// decodes the rest without calling lost() again.
void Rfc2217Transport::keepUnread()
{
    // Decoded as far as the stream goes; a malformed one keeps nothing (see pump).
    if (!pump()) {
        m_data.resize(0);
        m_head = 0;
    }
}

void Rfc2217Transport::close()
{
    // The base class does not know of m_data, so bytes decoded but unread are dropped here.
    TcpTransport::close();
    m_data.resize(0);
    m_head = 0;
}

QString Rfc2217Transport::said() const
{
    QString text;
    // A run of unprintable bytes becomes one space, or nothing at the start. "Busy" followed by CR
    // and LF gives "Busy " (CR adds the space, LF finds it there), trimmed to "Busy". The text
    // stops at 120 characters.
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
