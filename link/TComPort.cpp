#include "TComPort.h"

#include "PortNames.h"
#include "SerialTuning.h"

#include <QLoggingCategory>

#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcPort, "ostra.port", QtWarningMsg)

namespace ostra {

namespace {
QString SystemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}
} // namespace

EComPort::EComPort(const QString &text, int code, const QString &reason, const QString &device)
    : std::runtime_error(text.toStdString()), m_text(text), m_code(code), m_reason(reason), m_device(device)
{
}

QString EComPort::Message() const
{
    return m_code > 0 ? m_text + QLatin1String(" (Error: ") + QString::number(m_code) + QLatin1Char(')') : m_text;
}

// The codes a line gives once its device is gone (unplugged, switched off, the far end closed).
bool DeviceGone(int code)
{
    return code == EIO || code == ENXIO || code == ENODEV || code == EBADF;
}

int ErrnoFromText(const QString &text)
{
    if (text.isEmpty())
        return 0;
    for (int e = 1; e < 200; ++e)
        if (SystemText(e) == text)
            return e;
    return 0;
}

std::chrono::milliseconds TComPort::WriteTimeout(qint64 count)
{
    return std::chrono::milliseconds(100 * count + 1000);
}

TComPort::TComPort(QObject *parent) : QObject(parent)
{
    connect(&m_serial, &QSerialPort::readyRead, this, &TComPort::deliverRxChar);
    connect(&m_serial, &QSerialPort::errorOccurred, this, &TComPort::onError);
}

TComPort::~TComPort()
{
    OnRxChar = nullptr;
    Close();
}

void TComPort::fail(const QString &text, const QString &fallbackReason)
{
    QString reason = m_serial.errorString();
    int code = ErrnoFromText(reason);
    if (m_serial.error() == QSerialPort::PermissionError && code == 0) {
        // Qt's own lock file refused us: another program has the port.
        code = EBUSY;
        reason = SystemText(EBUSY) + QLatin1String(" (in use by another program)");
    } else if (code == 0 && !fallbackReason.isEmpty()) {
        reason = fallbackReason;
    }
    throw EComPort(text, code, reason, m_device);
}

void TComPort::Open()
{
    if (m_serial.isOpen())
        return;
    m_lost.reset();
    m_errorSignals = 0;
    m_lowLatency = false;
    const auto target = ExplicitDevice.isEmpty() ? ResolvePortName(Port) : PortTarget{ExplicitDevice, {}};
    if (!target) {
        m_device.clear();
        // Not a port name: fail as a missing port would, without ever making a path of the text.
        throw EComPort(QStringLiteral("Unable to open com port"), ENOENT,
                       QStringLiteral("no port is named \"%1\"").arg(Port), Port);
    }
    m_device = target->device;
    m_serial.setPortName(m_device);
    m_settingUp = true;
    struct SetUpDone {
        bool &flag;
        ~SetUpDone() { flag = false; }
    } done{m_settingUp};

    if (!m_serial.open(QIODevice::ReadWrite))
        fail(QStringLiteral("Unable to open com port"));
    // No flow control of any kind: the protocol reads XON and XOFF as data.
    const bool applied = m_serial.setBaudRate(BaudRate) && m_serial.setDataBits(QSerialPort::Data8)
        && m_serial.setParity(QSerialPort::NoParity) && m_serial.setStopBits(QSerialPort::OneStop)
        && m_serial.setFlowControl(QSerialPort::NoFlowControl);
    if (!applied) {
        try {
            fail(QStringLiteral("SetCommState function failed"));
        } catch (...) {
            m_serial.close();
            throw;
        }
    }
    // Held inactive. A pseudo-terminal has no modem lines and refuses this; the data path is fine.
    m_serial.setDataTerminalReady(false);
    m_serial.setRequestToSend(false);
    m_lowLatency = RequestLowLatency(m_serial.handle());
    m_serial.clearError();
}

void TComPort::Close()
{
    if (m_serial.isOpen())
        m_serial.close();
    m_lost.reset();
}

qint64 TComPort::Write(const char *data, qint64 count)
{
    ensureUsable();
    if (OnTrace)
        OnTrace(true, data, count);
    const qint64 total = count;
    qint64 done = 0;
    if (m_serial.bytesToWrite() == 0) {
        done = WriteNow(m_serial.handle(), data, count);
        if (done < 0) {
            const int e = errno;
            if (!DeviceGone(e))
                throw EComPort(QStringLiteral("WriteFile function failed"), e, SystemText(e), m_device);
            // The same loss the read side reports, whichever side meets it first.
            m_serial.close();
            throw EComPort(QStringLiteral("Connection to com port lost"), e, SystemText(e), m_device);
        }
        if (done == count)
            return total;
    }
    data += done;
    count -= done;
    if (m_serial.write(data, count) != count)
        fail(QStringLiteral("WriteFile function failed"));
    // Out now, not on the next turn of the event loop.
    m_serial.flush();
    if (m_serial.isOpen() && m_serial.bytesToWrite() > 0)
        m_serial.waitForBytesWritten(int(WriteTimeout(count).count()));
    ensureUsable();
    const qint64 pending = m_serial.bytesToWrite();
    if (pending > 0) {
        m_serial.clear(QSerialPort::Output);
        throw EComPort(QStringLiteral("WriteFile function failed"), ETIMEDOUT, SystemText(ETIMEDOUT), m_device);
    }
    return total;
}

qint64 TComPort::Read(char *data, qint64 count)
{
    ensureUsable();
    const qint64 got = m_serial.read(data, count);
    if (got < 0)
        fail(QStringLiteral("ReadFile function failed"));
    m_bytesRead += got;
    if (OnTrace && got > 0)
        OnTrace(false, data, got);
    return got;
}

qint64 TComPort::InputCount()
{
    ensureUsable();
    return m_serial.bytesAvailable();
}

void TComPort::ensureUsable()
{
    // A lost link is told once; after that the port is simply closed.
    if (m_lost) {
        const EComPort lost = *m_lost;
        m_lost.reset();
        throw lost;
    }
    if (!m_serial.isOpen())
        throw EComPort(QStringLiteral("Com port not open"), 0, {}, m_device);
}

void TComPort::onError(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::NoError:
    case QSerialPort::TimeoutError:
    case QSerialPort::UnsupportedOperationError:  // an ioctl the device lacks, asked by us
        return;
    default:
        break;
    }
    if (m_settingUp || !m_serial.isOpen())
        return;  // Open reports these itself
    ++m_errorSignals;
    // A vanished device: a pulled USB adapter reports ResourceError, a pty whose other end went away
    // reports ReadError for ever. Close at the first one so that nothing storms, and tell the
    // handler once. Qt takes the reason from errno even where nothing set it (a hung-up line reads
    // 0 bytes), which would name some earlier, unrelated failure: only a device's own codes count.
    const int saved = errno;
    const QString said = m_serial.errorString();
    int code = ErrnoFromText(said);
    if (!DeviceGone(code))
        code = DeviceGone(saved) ? saved : EIO;
    qCInfo(lcPort) << "link lost:" << m_device << error << said;
    m_serial.close();
    m_lost.emplace(QStringLiteral("Connection to com port lost"), code, SystemText(code), m_device);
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
    if (!OnRxChar)
        return;
    if (m_inRxChar) {
        m_rxPending = true;
        return;
    }
    const qint64 before = m_serial.isOpen() ? m_serial.bytesAvailable() : 0;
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
    const qint64 after = m_serial.isOpen() ? m_serial.bytesAvailable() : 0;
    // Bytes left after a handler that read are bytes that came in while it ran. A handler that
    // took nothing is not raised again for the same bytes: that would only spin.
    if (m_rxPending || m_lost || (after > 0 && m_bytesRead != readBefore)) {
        m_inRxChar = false;
        postRxChar();
    }
}

} // namespace ostra
