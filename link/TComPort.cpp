#include "TComPort.h"

#include "PortNames.h"
#include "Rfc2217Transport.h"
#include "SerialTransport.h"
#include "SystemError.h"
#include "TcpTransport.h"

#include <QEventLoop>
#include <QLoggingCategory>

#include <climits>
#include <utility>

Q_LOGGING_CATEGORY(lcPort, "ostra.port", QtWarningMsg)

namespace ostra {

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
    return *LocalSerialPort(*m_serial);
}
#endif

PortTransport &TComPort::transportFor(const PortTarget &target)
{
    if (!target.network)
        return *m_serial;
    // Telnet with COM port control is a layer over the same TCP connection raw TCP is.
    auto tcp = std::make_unique<TcpTransport>();
    if (target.network->kind == NetworkKind::Rfc2217)
        m_network = std::make_unique<Rfc2217Transport>(std::move(tcp), TcpTransport::OpenTimeout);
    else
        m_network = std::move(tcp);
    m_network->onReadyRead = [this] { deliverRxChar(); };
    m_network->onLost = [this](PortFault kind, int code, const QString &reason) { linkLost(kind, code, reason); };
    m_network->onOpenEnded = [this](const EComPort *error) { openEnded(error); };
    return *m_network;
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
        throw EComPort(PortStep::Open, PortFault::NotFound, SystemCode::NoSuchFile,
                       QStringLiteral("no port is named \"%1\"").arg(Port), Port);
    }
    m_device = target->device;
    if (!target->problem.isEmpty())
        throw EComPort(PortStep::Open, PortFault::Other, SystemCode::Invalid, target->problem, m_device);
    m_link = &transportFor(*target);
    return *target;
}

bool TComPort::BeginOpen()
{
    if (Connected())
        return true;
    const PortTarget target = openTarget();
    m_opening = true;
    m_openError.reset();
    ++m_openAttempt;
    m_link->beginOpen(target);
    if (m_link->opening())
        return false;
    // Ended within the call (a local port, or a failure at once): taken here; the end queued
    // meanwhile is of an attempt that is over.
    ++m_openAttempt;
    m_opening = false;
    if (m_openError)
        throw *std::exchange(m_openError, std::nullopt);
    if (m_link->bytesAvailable() > 0)
        postRxChar();
    return true;
}

void TComPort::Open()
{
    if (BeginOpen())
        return;
    // The same open, driven by the loop; this caller waits for its end. The person's input waits
    // too, as it would for a call that blocks; the window is still drawn.
    QEventLoop wait;
    std::optional<EComPort> failure;
    QObject::connect(this, &TComPort::Opened, &wait, &QEventLoop::quit);
    QObject::connect(this, &TComPort::OpenFailed, &wait, [&](const EComPort &error) {
        failure = error;
        wait.quit();
    });
    if (m_opening)
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    if (failure)
        throw *failure;
    if (m_opening) {
        // The loop was ended from outside (the application quitting): the open is given up.
        CancelOpen();
        throw EComPort(PortStep::Open, PortFault::Other, 0, QStringLiteral("the open was given up"), m_device);
    }
}

void TComPort::openEnded(const EComPort *error)
{
    if (error)
        m_openError = *error;
    // Told from the loop: the transport that ended it is still on the stack. An end within
    // BeginOpen is taken there, and this becomes stale.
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
        m_openError = m_lost ? *m_lost : EComPort(PortStep::Open, PortFault::Gone, 0, {}, m_device);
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
        throw EComPort(PortStep::NotOpen, PortFault::Other, 0, {}, m_device);
}

void TComPort::linkLost(PortFault kind, int code, const QString &reason)
{
    // The transport has closed already, so nothing storms; the handler is told once.
    ++m_errorSignals;
    m_lost.emplace(PortStep::Lost, kind, code, reason, m_device);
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
