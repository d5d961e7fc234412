#include "Rfc2217Transport.h"

#include "SystemError.h"
#include "TComPort.h"

#include <QLoggingCategory>

#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcPort)

namespace ostra {

Rfc2217Transport::Rfc2217Transport(std::unique_ptr<PortTransport> stream, std::chrono::milliseconds openTimeout)
    : m_stream(std::move(stream)), m_openTimeout(openTimeout)
{
    m_limit.setSingleShot(true);
    // A coarse timer may fire 5 % early, and the notice says "within 5 s".
    m_limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_limit, &QTimer::timeout, &m_limit, [this] { expired(); });
    m_stream->onOpenEnded = [this](const EComPort *error) { streamOpened(error); };
    m_stream->onReadyRead = [this] { streamReadable(); };
    m_stream->onLost = [this](PortFault kind, int code, const QString &reason) { streamLost(kind, code, reason); };
}

Rfc2217Transport::~Rfc2217Transport()
{
    m_stream->onOpenEnded = nullptr;
    m_stream->onReadyRead = nullptr;
    m_stream->onLost = nullptr;
}

void Rfc2217Transport::beginOpen(const PortTarget &target)
{
    close();
    ++m_attempt;
    m_device = target.device;
    m_streamGone = false;
    m_deadline = QDeadlineTimer(m_openTimeout, Qt::PreciseTimer);
    m_phase = Phase::Connecting;
    m_stream->beginOpen(target);
}

void Rfc2217Transport::streamOpened(const EComPort *error)
{
    if (m_phase != Phase::Connecting)
        return;
    if (error) {
        // The connection's own failure, as it stands.
        m_phase = Phase::Idle;
        tellOpenEnd(error);
        return;
    }
    m_phase = Phase::Negotiating;
    m_limit.start(int(qMax<qint64>(0, m_deadline.remainingTime())));
    m_telnet = TelnetClient(TComPort::BaudRate);
    clearData();
    QByteArray hello;
    m_telnet.Start(hello);
    send(hello);
    negotiate();
}

void Rfc2217Transport::streamReadable()
{
    if (m_phase == Phase::Negotiating) {
        negotiate();
        return;
    }
    if (m_phase != Phase::Open || !pump())
        return;
    if (m_head < m_data.size() && onReadyRead)
        onReadyRead();
}

void Rfc2217Transport::streamLost(PortFault kind, int code, const QString &reason)
{
    if (m_phase == Phase::Negotiating) {
        // What the server said before it went is read first; from the loop, not inside the
        // stream's report.
        m_streamGone = true;
        QMetaObject::invokeMethod(
            &m_limit,
            [this, attempt = m_attempt] {
                if (attempt == m_attempt && m_phase == Phase::Negotiating)
                    negotiate();
            },
            Qt::QueuedConnection);
        return;
    }
    if (m_phase != Phase::Open)
        return;
    // Decoded as far as the stream goes (what it kept included); a malformed stream keeps nothing.
    m_phase = Phase::Idle;
    if (!pump())
        clearData();
    lose(kind, code, reason);
}

void Rfc2217Transport::negotiate()
{
    pump();
    switch (m_telnet.State()) {
    case TelnetClient::Line::Ready:
        opened();
        return;
    case TelnetClient::Line::NoComPort:
        openFailed(EComPort(PortStep::Open, PortFault::Protocol, SystemCode::NoProtocol,
                            QStringLiteral("the server refused COM port control (RFC 2217)"), m_device));
        return;
    case TelnetClient::Line::Refused:
        openFailed(EComPort(PortStep::Settings, PortFault::SettingsRefused, SystemCode::Invalid, m_telnet.Refusal(),
                            m_device));
        return;
    case TelnetClient::Line::Malformed:
        openFailed(
            EComPort(PortStep::Open, PortFault::Protocol, SystemCode::Malformed, m_telnet.Malformation(), m_device));
        return;
    case TelnetClient::Line::Pending:
        break;
    }
    if (m_streamGone || !m_stream->isOpen()) {
        const QString text = said();
        openFailed(EComPort(PortStep::Open, PortFault::Gone, SystemCode::Reset,
                            QStringLiteral("the server closed the connection")
                                + (text.isEmpty() ? QString() : QStringLiteral(", saying \"%1\"").arg(text)),
                            m_device));
    }
}

void Rfc2217Transport::expired()
{
    if (m_phase != Phase::Negotiating)
        return;
    // What came with the last moment counts.
    negotiate();
    if (m_phase != Phase::Negotiating)
        return;
    const QString what = m_telnet.ComPortAgreed()
        ? QStringLiteral("the line settings were not confirmed within %1 s")
        : QStringLiteral("no answer to COM port control (RFC 2217) within %1 s");
    openFailed(EComPort(PortStep::Open, PortFault::TimedOut, SystemCode::TimedOut,
                        what.arg(m_openTimeout.count() / 1000), m_device));
}

void Rfc2217Transport::opened()
{
    m_limit.stop();
    m_phase = Phase::Open;
    tellOpenEnd(nullptr);
}

void Rfc2217Transport::openFailed(const EComPort &error)
{
    m_limit.stop();
    m_phase = Phase::Idle;
    m_stream->close();
    clearData();
    tellOpenEnd(&error);
}

void Rfc2217Transport::cancelOpen()
{
    if (!opening())
        return;
    ++m_attempt;
    m_limit.stop();
    m_phase = Phase::Idle;
    m_stream->cancelOpen();
    m_stream->close();
}

void Rfc2217Transport::close()
{
    cancelOpen();
    m_phase = Phase::Idle;
    m_stream->close();
    clearData();
}

void Rfc2217Transport::lose(PortFault kind, int code, const QString &reason)
{
    qCInfo(lcPort) << "link lost:" << m_device << PortFaultName(kind) << code << reason;
    m_phase = Phase::Idle;
    m_stream->close();
    if (onLost)
        onLost(kind, code, reason);
}

bool Rfc2217Transport::pump()
{
    char chunk[4096];
    while (!m_telnet.Malformed() && m_stream->bytesAvailable() > 0) {
        const qint64 n = m_stream->read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        if (m_head == m_data.size())
            clearData();
        m_reply.resize(0);
        m_telnet.Receive(chunk, n, m_data, m_reply);
        if (!m_reply.isEmpty())
            send(m_reply);
    }
    if (!m_telnet.Malformed())
        return true;
    if (m_phase == Phase::Open) {
        // Data decoded before it goes with the line: the update ends on the error, not on bytes
        // whose place in the stream is in doubt.
        clearData();
        lose(PortFault::Protocol, SystemCode::Malformed, m_telnet.Malformation());
    }
    return false;
}

void Rfc2217Transport::send(const QByteArray &bytes)
{
    // Answers to the server go as the line's bytes do; a server that has gone is the
    // negotiation's or the line's end, told where it is met, not here.
    if (!m_stream->isOpen())
        return;
    try {
        m_stream->write(bytes.constData(), bytes.size(), TComPort::WriteTimeout(bytes.size()));
    } catch (const EComPort &) {
        m_streamGone = true;
    }
}

qint64 Rfc2217Transport::bytesAvailable()
{
    if (m_phase != Phase::Open)
        return m_data.size() - m_head;  // what was decoded before the line went
    // Bytes taken in while a readyRead was being handled are told no more.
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
    if (m_head == m_data.size())
        clearData();
    return n;
}

void Rfc2217Transport::write(const char *data, qint64 count, std::chrono::milliseconds timeout)
{
    const char *out = data;
    qint64 size = count;
    if (std::memchr(data, TelnetClient::Iac, size_t(count))) {
        m_escaped.resize(0);
        TelnetClient::Escape(data, count, m_escaped);
        out = m_escaped.constData();
        size = m_escaped.size();
    }
    try {
        m_stream->write(out, size, timeout);
    } catch (const EComPort &) {
        // The stream has closed itself on a loss it met writing: so has the line, keeping what was
        // decoded, as a loss it is told would.
        if (m_phase == Phase::Open && !m_stream->isOpen()) {
            m_phase = Phase::Idle;
            if (!pump())
                clearData();
        }
        throw;
    }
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

void Rfc2217Transport::clearData()
{
    m_data.resize(0);
    m_head = 0;
}

} // namespace ostra
