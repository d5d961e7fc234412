#include "TComPort.h"

#include "NetTransport.h"
#include "PortNames.h"
#include "SystemError.h"
#ifndef Q_OS_WIN
#include "SerialTransport.h"
#endif

#include <QLoggingCategory>

#include <climits>
#include <utility>

Q_LOGGING_CATEGORY(lcPort, "ostra.port", QtWarningMsg)

namespace ostra {

EComPort::EComPort(const QString &text, PortFault kind, int code, const QString &reason, const QString &device)
    : std::runtime_error(text.toStdString()), m_text(text), m_kind(kind), m_code(code), m_reason(reason),
      m_device(device)
{
}

QString EComPort::Message() const
{
    return m_code > 0 ? m_text + QLatin1String(" (Error: ") + QString::number(m_code) + QLatin1Char(')') : m_text;
}

std::chrono::milliseconds TComPort::WriteTimeout(qint64 count)
{
    return std::chrono::milliseconds(100 * count + 1000);
}

TComPort::TComPort(QObject *parent) : QObject(parent), m_serial(MakeLocalSerialTransport())
{
    m_link = m_serial.get();
    m_serial->onReadyRead = [this] { deliverRxChar(); };
    m_serial->onLost = [this](PortFault kind, int code, const QString &reason) { linkLost(kind, code, reason); };
    m_serial->onOpenEnded = [this](const EComPort *error) { openEnded(error); };
}

TComPort::~TComPort()
{
    OnRxChar = nullptr;
    Close();
}

bool TComPort::Connected() const
{
    return m_link->isOpen();
}

bool TComPort::LowLatency() const
{
    return m_link->isOpen() && m_link->lowLatency();
}

bool TComPort::IsNetworkPort() const
{
    return m_link == m_network.get() && m_network;
}

#ifndef Q_OS_WIN
QSerialPort &TComPort::Serial()
{
    return static_cast<SerialTransport &>(*m_serial).port();
}
#endif

PortTransport &TComPort::transportFor(const PortTarget &target)
{
    if (!target.network)
        return *m_serial;
    if (target.network->kind == NetworkKind::Rfc2217)
        m_network = std::make_unique<Rfc2217Transport>();
    else
        m_network = std::make_unique<TcpTransport>();
    m_network->onReadyRead = [this] { deliverRxChar(); };
    m_network->onLost = [this](PortFault kind, int code, const QString &reason) { linkLost(kind, code, reason); };
    m_network->onOpenEnded = [this](const EComPort *error) { openEnded(error); };
    return *m_network;
}

void PortTransport::beginOpen(const PortTarget &target)
{
    try {
        open(target);
    } catch (const EComPort &e) {
        if (onOpenEnded)
            onOpenEnded(&e);
        return;
    }
    if (onOpenEnded)
        onOpenEnded(nullptr);
}

PortTarget TComPort::openTarget()
{
    CancelOpen();
    m_lost.reset();
    m_errorSignals = 0;
    const auto target = ExplicitDevice.isEmpty() ? ResolvePortName(Port) : DeviceTarget(ExplicitDevice);
    if (!target) {
        m_device.clear();
        // Not a port name: fail as a missing port would, without ever making a path of the text.
        throw EComPort(QStringLiteral("Unable to open com port"), PortFault::NotFound, SystemCode::NoSuchFile,
                       QStringLiteral("no port is named \"%1\"").arg(Port), Port);
    }
    m_device = target->device;
    if (!target->problem.isEmpty())
        throw EComPort(QStringLiteral("Unable to open com port"), PortFault::Other, SystemCode::Invalid,
                       target->problem, m_device);
    m_link = &transportFor(*target);
    return *target;
}

void TComPort::Open()
{
    if (Connected())
        return;
    const PortTarget target = openTarget();  // chooses m_link
    m_link->open(target);
    // Bytes that came with the opening (a server's first data) are told once the open is done.
    if (m_link->bytesAvailable() > 0)
        postRxChar();
}

bool TComPort::BeginOpen()
{
    if (Connected())
        return true;
    const PortTarget target = openTarget();
    m_opening = true;
    m_beginning = true;
    m_openEnded = false;
    m_openError.reset();
    m_link->beginOpen(target);
    m_beginning = false;
    if (!m_openEnded)
        return false;
    m_opening = false;
    if (m_openError)
        throw *std::exchange(m_openError, std::nullopt);
    if (m_link->bytesAvailable() > 0)
        postRxChar();
    return true;
}

void TComPort::openEnded(const EComPort *error)
{
    m_openEnded = true;
    if (error)
        m_openError = *error;
    if (!m_beginning)
        QMetaObject::invokeMethod(this, [this, attempt = m_openAttempt] { tellOpenEnd(attempt); }, Qt::QueuedConnection);
}

void TComPort::tellOpenEnd(unsigned attempt)
{
    if (attempt != m_openAttempt || !m_opening)
        return;
    m_opening = false;
    ++m_openAttempt;
    if (!m_openError && !m_link->isOpen())
        // Gone again before the open was told: told as the open's failure.
        m_openError = m_lost ? *m_lost : EComPort(QStringLiteral("Unable to open com port"), PortFault::Gone, 0, {}, m_device);
    if (m_openError) {
        m_lost.reset();
        const EComPort error = *std::exchange(m_openError, std::nullopt);
        Q_EMIT OpenFailed(error);
        return;
    }
    Q_EMIT Opened();
    if (m_link->bytesAvailable() > 0)
        postRxChar();
}

void TComPort::CancelOpen()
{
    if (!m_opening)
        return;
    m_opening = false;
    ++m_openAttempt;
    m_openError.reset();
    m_link->cancelOpen();
    m_link->close();
}

void TComPort::Close()
{
    CancelOpen();
    m_link->close();
    m_lost.reset();
}

qint64 TComPort::Write(const char *data, qint64 count)
{
    ensureUsable();
    if (OnTrace)
        OnTrace(true, data, count);
    // Bytes that come in during a blocking write are told after it, never inside it.
    m_inWrite = true;
    struct Leave {
        bool &flag;
        ~Leave() { flag = false; }
    } leave{m_inWrite};
    m_link->write(data, count, WriteTimeout(count));
    ensureUsable();
    return count;
}

qint64 TComPort::Read(char *data, qint64 count)
{
    ensureReadable();
    const qint64 got = m_link->read(data, count);
    m_bytesRead += got;
    if (OnTrace && got > 0)
        OnTrace(false, data, got);
    return got;
}

qint64 TComPort::InputCount()
{
    ensureReadable();
    return m_link->bytesAvailable();
}

void TComPort::ensureReadable()
{
    // Bytes that came before the link went are read before the loss is told: the device's last
    // answer is often among them, written just before it left.
    if (m_lost && m_link->bytesAvailable() > 0)
        return;
    ensureUsable();
}

void TComPort::ensureUsable()
{
    // A lost link is told once; after that the port is simply closed.
    if (m_lost) {
        const EComPort lost = *m_lost;
        m_lost.reset();
        throw lost;
    }
    if (!m_link->isOpen())
        throw EComPort(QStringLiteral("Com port not open"), PortFault::Other, 0, {}, m_device);
}

void TComPort::linkLost(PortFault kind, int code, const QString &reason)
{
    // The transport has closed already, so nothing storms; the handler is told once.
    ++m_errorSignals;
    m_lost.emplace(QStringLiteral("Connection to com port lost"), kind, code, reason, m_device);
    postRxChar();
}

void TComPort::postRxChar()
{
    if (m_inRxChar) {
        m_rxPending = true;
        return;
    }
    if (m_posted)
        return;
    m_posted = true;
    QMetaObject::invokeMethod(this, &TComPort::deliverRxChar, Qt::QueuedConnection);
}

void TComPort::deliverRxChar()
{
    m_posted = false;
    if (m_opening)
        return;  // told once the open's end has been
    if (m_inWrite) {
        postRxChar();
        return;
    }
    if (!OnRxChar)
        return;
    if (m_inRxChar) {
        m_rxPending = true;
        return;
    }
    // A closed link still serves what it kept from before a loss.
    const qint64 before = m_link->bytesAvailable();
    if (before <= 0 && !m_lost)
        return;
    m_inRxChar = true;
    m_rxPending = false;
    const qint64 readBefore = m_bytesRead;
    struct Leave {
        TComPort *p;
        ~Leave() { p->m_inRxChar = false; }
    } leave{this};
    OnRxChar(this, int(qMin<qint64>(before, INT_MAX)));
    const qint64 after = m_link->bytesAvailable();
    // Bytes left after a handler that read are bytes that came in while it ran; a loss still untold
    // after it read the last bytes comes next. A handler that took nothing is not raised again for
    // the same bytes: that would only spin.
    const bool took = m_bytesRead != readBefore;
    if (m_rxPending || (m_lost && (before <= 0 || took)) || (after > 0 && took)) {
        m_inRxChar = false;
        postRxChar();
    }
}

} // namespace ostra
