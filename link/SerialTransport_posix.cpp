// The port component's transport on a local serial port of a POSIX system: QSerialPort, with the
// system's code for a failure asked of the system itself where the object gives only its enum.

#include "SerialTransport.h"

#include "SerialTuning.h"
#include "SystemError.h"
#include "TComPort.h"

#include <QLoggingCategory>
#include <QSerialPort>

#include <cerrno>

Q_DECLARE_LOGGING_CATEGORY(lcPort)

namespace ostra {

namespace {

// What the serial port object's own enum means, where the system's code is not to be had.
PortFault FaultOf(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return PortFault::NotFound;
    case QSerialPort::PermissionError:
        return PortFault::NoPermission;
    case QSerialPort::ResourceError:
        return PortFault::Gone;
    case QSerialPort::UnsupportedOperationError:
        return PortFault::SettingsRefused;
    default:
        return PortFault::Other;
    }
}

class SerialTransport final : public PortTransport {
public:
    SerialTransport();

    void beginOpen(const PortTarget &target) override
    {
        openAtOnce([&] { open(target); });
    }
    void close() override;
    bool isOpen() const override { return m_serial.isOpen(); }
    qint64 bytesAvailable() override { return m_serial.isOpen() ? m_serial.bytesAvailable() : m_kept.size(); }
    qint64 read(char *data, qint64 count) override;
    void write(const char *data, qint64 count, std::chrono::milliseconds timeout) override;
    bool lowLatency() const override { return m_lowLatency; }

    QSerialPort &port() { return m_serial; }

private:
    void open(const PortTarget &target);
    void onError(QSerialPort::SerialPortError error);
    [[noreturn]] void openFailed();
    [[noreturn]] void settingsFailed();
    // A failure the serial port object gives by its enum alone.
    [[noreturn]] void failed(PortStep step);
    // The line is gone: closed, with what the port object had taken in kept for reads.
    void closeLost();

    QSerialPort m_serial;
    QString m_device;
    bool m_settingUp = false;
    int m_signalErrno = 0;  // errno as the port's last error signal met it
    bool m_lowLatency = false;
    KeptBytes m_kept;
};

SerialTransport::SerialTransport()
{
    QObject::connect(&m_serial, &QSerialPort::readyRead, &m_serial, [this] {
        if (onReadyRead)
            onReadyRead();
    });
    QObject::connect(&m_serial, &QSerialPort::errorOccurred, &m_serial,
                     [this](QSerialPort::SerialPortError error) { onError(error); });
}

void SerialTransport::openFailed()
{
    // The port object gives its enum and a text; the system's code comes from opening the node
    // again ourselves, which fails as it failed for the object.
    const int code = ProbeTerminal(m_device);
    if (code > 0) {
        const PortFault kind = FaultOfSystemCode(code, PortUse::Opening);
        QString reason = SystemErrorText(code);
        if (kind == PortFault::Busy)
            reason += QLatin1String(" (in use by another program)");
        throw EComPort(PortStep::Open, kind, code, reason, m_device);
    }
    if (code == 0 && m_serial.error() == QSerialPort::PermissionError) {
        // The node opens for us, so what refused was the object's lock file: the convention by
        // which another program says it has the port. It has no code; the system's for a device
        // in use says the same.
        throw EComPort(PortStep::Open, PortFault::Busy, SystemCode::Busy,
                       SystemErrorText(SystemCode::Busy) + QLatin1String(" (in use by another program)"), m_device);
    }
    failed(PortStep::Open);
}

void SerialTransport::settingsFailed()
{
    // The setter failed at its system call and signalled at once: the errno it met is the reason.
    const int code = m_signalErrno;
    const QString reason = code > 0 ? SystemErrorText(code) : m_serial.errorString();
    m_serial.close();
    throw EComPort(PortStep::Settings, PortFault::SettingsRefused, code, reason, m_device);
}

void SerialTransport::failed(PortStep step)
{
    throw EComPort(step, FaultOf(m_serial.error()), 0, m_serial.errorString(), m_device);
}

void SerialTransport::open(const PortTarget &target)
{
    m_kept.clear();
    m_lowLatency = false;
    m_device = target.device;
    m_serial.setPortName(m_device);
    m_settingUp = true;
    struct SetUpDone {
        bool &flag;
        ~SetUpDone() { flag = false; }
    } done{m_settingUp};

    if (!m_serial.open(QIODevice::ReadWrite))
        openFailed();
    // No flow control of any kind: the protocol reads XON and XOFF as data. A setter that refuses
    // without a failing system call leaves errno as cleared here: no code rather than a stale one.
    errno = 0;
    m_signalErrno = 0;
    const bool applied = m_serial.setBaudRate(TComPort::BaudRate) && m_serial.setDataBits(QSerialPort::Data8)
        && m_serial.setParity(QSerialPort::NoParity) && m_serial.setStopBits(QSerialPort::OneStop)
        && m_serial.setFlowControl(QSerialPort::NoFlowControl);
    if (!applied)
        settingsFailed();
    // Held inactive. A pseudo-terminal has no modem lines and refuses this; the data path is fine.
    m_serial.setDataTerminalReady(false);
    m_serial.setRequestToSend(false);
    m_lowLatency = RequestLowLatency(m_serial.handle());
    m_serial.clearError();
}

void SerialTransport::close()
{
    m_kept.clear();
    if (m_serial.isOpen())
        m_serial.close();
}

void SerialTransport::closeLost()
{
    // Read from the line before it went (an answer among them, perhaps the last one): the handler
    // has them before it hears of the loss.
    m_kept.keep(m_serial.readAll());
    m_serial.close();
}

qint64 SerialTransport::read(char *data, qint64 count)
{
    if (!m_serial.isOpen())
        return m_kept.take(data, count);
    const qint64 got = m_serial.read(data, count);
    if (got < 0)
        failed(PortStep::Read);
    return got;
}

void SerialTransport::write(const char *data, qint64 count, std::chrono::milliseconds timeout)
{
    qint64 done = 0;
    if (m_serial.bytesToWrite() == 0) {
        done = WriteNow(m_serial.handle(), data, count);
        if (done < 0) {
            const int e = errno;
            const PortFault kind = FaultOfSystemCode(e, PortUse::Open);
            if (kind != PortFault::Gone)
                throw EComPort(PortStep::Write, kind, e, SystemErrorText(e), m_device);
            // The same loss the read side reports, whichever side meets it first.
            closeLost();
            throw EComPort(PortStep::Lost, PortFault::Gone, e, SystemErrorText(e), m_device);
        }
        if (done == count)
            return;
    }
    data += done;
    count -= done;
    if (m_serial.write(data, count) != count)
        failed(PortStep::Write);
    // Out now, not on the next turn of the event loop.
    m_serial.flush();
    if (m_serial.isOpen() && m_serial.bytesToWrite() > 0)
        m_serial.waitForBytesWritten(int(timeout.count()));
    if (!m_serial.isOpen())
        return;
    if (m_serial.bytesToWrite() > 0) {
        m_serial.clear(QSerialPort::Output);
        throw EComPort(PortStep::Write, PortFault::TimedOut, SystemCode::TimedOut,
                       SystemErrorText(SystemCode::TimedOut), m_device);
    }
}

void SerialTransport::onError(QSerialPort::SerialPortError error)
{
    // The object signals right after it read errno for its failing call; later, other calls may
    // have changed it.
    m_signalErrno = errno;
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
    // handler once. A hung-up line reads end of file, which sets no errno (the object's own code and
    // text then name an earlier, unrelated failure): the line's state is asked instead, which the
    // system answers with its code for a line that is gone.
    const int line = LineError(m_serial.handle());
    const int code = line > 0 ? line : 0;
    qCInfo(lcPort) << "link lost:" << m_device << error << code;
    closeLost();
    if (onLost)
        onLost(PortFault::Gone, code, code ? SystemErrorText(code) : QStringLiteral("the device closed the line"));
}

} // namespace

std::unique_ptr<PortTransport> MakeLocalSerialTransport()
{
    return std::make_unique<SerialTransport>();
}

QSerialPort *LocalSerialPort(PortTransport &transport)
{
    auto *serial = dynamic_cast<SerialTransport *>(&transport);
    return serial ? &serial->port() : nullptr;
}

} // namespace ostra
