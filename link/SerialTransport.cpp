#include "SerialTransport.h"

#include "SerialTuning.h"
#include "TComPort.h"

#include <QLoggingCategory>

#include <cerrno>

Q_DECLARE_LOGGING_CATEGORY(lcPort)

namespace ostra {

namespace {
// The codes a line gives once its device is gone (unplugged, switched off, the far end closed).
bool DeviceGone(int code)
{
    return code == EIO || code == ENXIO || code == ENODEV || code == EBADF;
}
} // namespace

std::unique_ptr<PortTransport> MakeLocalSerialTransport()
{
    return std::make_unique<SerialTransport>();
}

SerialTransport::SerialTransport()
{
    QObject::connect(&m_serial, &QSerialPort::readyRead, &m_serial, [this] {
        if (onReadyRead)
            onReadyRead();
    });
    QObject::connect(&m_serial, &QSerialPort::errorOccurred, &m_serial,
                     [this](QSerialPort::SerialPortError error) { onError(error); });
}

void SerialTransport::fail(const QString &text, const QString &fallbackReason)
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

void SerialTransport::open(const PortTarget &target)
{
    m_lowLatency = false;
    m_device = target.device;
    m_serial.setPortName(m_device);
    m_settingUp = true;
    struct SetUpDone {
        bool &flag;
        ~SetUpDone() { flag = false; }
    } done{m_settingUp};

    if (!m_serial.open(QIODevice::ReadWrite))
        fail(QStringLiteral("Unable to open com port"));
    // No flow control of any kind: the protocol reads XON and XOFF as data.
    const bool applied = m_serial.setBaudRate(TComPort::BaudRate) && m_serial.setDataBits(QSerialPort::Data8)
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

void SerialTransport::close()
{
    if (m_serial.isOpen())
        m_serial.close();
}

qint64 SerialTransport::read(char *data, qint64 count)
{
    const qint64 got = m_serial.read(data, count);
    if (got < 0)
        fail(QStringLiteral("ReadFile function failed"));
    return got;
}

void SerialTransport::write(const char *data, qint64 count, std::chrono::milliseconds timeout)
{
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
            return;
    }
    data += done;
    count -= done;
    if (m_serial.write(data, count) != count)
        fail(QStringLiteral("WriteFile function failed"));
    // Out now, not on the next turn of the event loop.
    m_serial.flush();
    if (m_serial.isOpen() && m_serial.bytesToWrite() > 0)
        m_serial.waitForBytesWritten(int(timeout.count()));
    if (!m_serial.isOpen())
        return;
    if (m_serial.bytesToWrite() > 0) {
        m_serial.clear(QSerialPort::Output);
        throw EComPort(QStringLiteral("WriteFile function failed"), ETIMEDOUT, SystemText(ETIMEDOUT), m_device);
    }
}

void SerialTransport::onError(QSerialPort::SerialPortError error)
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
        return;  // open reports these itself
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
    if (onLost)
        onLost(code, SystemText(code));
}

} // namespace ostra
