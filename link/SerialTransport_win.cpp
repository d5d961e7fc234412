// The port component's transport on a local serial port of Windows, on the Win32 calls: each step
// of the opening fails with the component's own text and the failing call's system code.
//
// Receiving: one overlapped read of a single byte is always pending, and the Qt loop watches its
// event. With no read time-outs that read waits for the first byte to come; the bytes behind it are
// then in the driver's queue and are taken at once (ClearCommError says how many). A read that
// returns at once with nothing (interval at its maximum, no total) would have to be polled for,
// and what the read time-outs mean for an overlapped read that should wait differs between
// Windows and its emulations, while this way reads the same on every one. Read() then serves what
// came from our own buffer, at once, as the component's read does.

#include "SerialTransport.h"

#include "PortNames.h"
#include "SystemError.h"
#include "TComPort.h"

#include <QLoggingCategory>
#include <QWinEventNotifier>

#include <cstring>
#include <memory>

#include <windows.h>

Q_DECLARE_LOGGING_CATEGORY(lcPort)

namespace ostra {

namespace {

constexpr DWORD QueueSize = 1024;        // the driver's queues, each way
constexpr qint64 BufferSize = 64 * 1024;  // received and not yet read; beyond it the driver holds them
// Our own wait on a write, beyond the driver's write time-out that bounds it already.
constexpr DWORD WriteWaitSlackMs = 1000;

// A failure after which the port is of no more use.
bool Gone(DWORD code)
{
    return FaultOfSystemCode(int(code), PortUse::Open) == PortFault::Gone;
}

class SerialTransport final : public PortTransport {
public:
    SerialTransport();
    ~SerialTransport() override;

    void beginOpen(const PortTarget &target) override
    {
        openAtOnce([&] { open(target); });
    }
    void close() override;
    bool isOpen() const override { return m_port != INVALID_HANDLE_VALUE; }
    qint64 bytesAvailable() override;
    qint64 read(char *data, qint64 count) override;
    void write(const char *data, qint64 count, std::chrono::milliseconds timeout) override;
    // Windows has no low-latency request; a USB adapter's latency timer is set in its driver.
    bool lowLatency() const override { return false; }

private:
    void open(const PortTarget &target);
    [[noreturn]] void failOpening(PortStep step, DWORD code);
    // The handle released; what was received stays in the buffer unless `dropReceived`.
    void release(bool dropReceived);
    void startRead();
    bool harvest();
    bool takeQueued();
    void lose(DWORD code);
    qint64 buffered() const { return m_end - m_begin; }

    HANDLE m_port = INVALID_HANDLE_VALUE;
    HANDLE m_readEvent = nullptr;
    HANDLE m_queueEvent = nullptr;
    HANDLE m_writeEvent = nullptr;
    OVERLAPPED m_readOv{};
    bool m_reading = false;
    char m_byte = 0;  // where the pending read puts its byte
    std::unique_ptr<char[]> m_buffer{new char[BufferSize]};
    qint64 m_begin = 0;
    qint64 m_end = 0;
    std::unique_ptr<QWinEventNotifier> m_notifier;
    QString m_device;
};

SerialTransport::SerialTransport()
{
    // Manual-reset, as overlapped I/O wants: each read or write resets its own when it starts.
    m_readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_queueEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

SerialTransport::~SerialTransport()
{
    close();
    m_notifier.reset();
    for (HANDLE event : {m_readEvent, m_queueEvent, m_writeEvent})
        if (event)
            CloseHandle(event);
}

void SerialTransport::failOpening(PortStep step, DWORD code)
{
    const PortFault kind = FaultOfSystemCode(int(code), PortUse::Opening);
    qCInfo(lcPort) << "open failed:" << m_device << PortStepText(step) << code << PortFaultName(kind);
    if (m_port != INVALID_HANDLE_VALUE) {
        CloseHandle(m_port);
        m_port = INVALID_HANDLE_VALUE;
    }
    throw EComPort(step, kind, int(code), SystemErrorText(int(code)), m_device);
}

void SerialTransport::open(const PortTarget &target)
{
    close();
    m_device = target.device;
    if (!m_readEvent || !m_queueEvent || !m_writeEvent)
        failOpening(PortStep::Open, GetLastError());
    m_port = CreateFileW(reinterpret_cast<const wchar_t *>(m_device.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (m_port == INVALID_HANDLE_VALUE)
        failOpening(PortStep::Open, GetLastError());
    if (!SetupComm(m_port, QueueSize, QueueSize))
        failOpening(PortStep::SetUp, GetLastError());

    // 115200 8N1, no flow control of any kind: the protocol reads XON and XOFF as data. DTR and
    // RTS held inactive. Line errors do not stop reading.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = DWORD(TComPort::BaudRate);
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Unused with XON/XOFF off, but a driver refuses the two alike.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = WORD(QueueSize / 4);
    dcb.XoffLim = WORD(QueueSize / 4);
    if (!SetCommState(m_port, &dcb))
        failOpening(PortStep::Settings, GetLastError());

    // Reads: none (see the top). Writes: 100 ms a byte plus 1000 ms.
    COMMTIMEOUTS timeouts{};
    timeouts.WriteTotalTimeoutMultiplier = 100;
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!SetCommTimeouts(m_port, &timeouts))
        failOpening(PortStep::Timeouts, GetLastError());

    m_begin = m_end = 0;
    if (!m_notifier) {
        m_notifier = std::make_unique<QWinEventNotifier>(m_readEvent);
        QObject::connect(m_notifier.get(), &QWinEventNotifier::activated, m_notifier.get(), [this] {
            if (harvest() && onReadyRead)
                onReadyRead();
        });
    }
    m_notifier->setEnabled(true);
    startRead();
    // Bytes already there: taken now, told by the component once the open is done.
    harvest();
}

void SerialTransport::close()
{
    release(true);
}

void SerialTransport::release(bool dropReceived)
{
    if (dropReceived)
        m_begin = m_end = 0;
    if (m_port == INVALID_HANDLE_VALUE)
        return;
    if (m_notifier)
        m_notifier->setEnabled(false);
    // Aborts what is under way and clears both queues; the pending read must be over before its
    // OVERLAPPED goes.
    PurgeComm(m_port, PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR);
    if (m_reading) {
        CancelIoEx(m_port, &m_readOv);
        DWORD got = 0;
        GetOverlappedResult(m_port, &m_readOv, &got, TRUE);
        m_reading = false;
    }
    CloseHandle(m_port);
    m_port = INVALID_HANDLE_VALUE;
    ResetEvent(m_readEvent);
}

void SerialTransport::startRead()
{
    if (m_reading || m_port == INVALID_HANDLE_VALUE)
        return;
    if (m_end == BufferSize) {
        // Full: what comes waits in the driver until read() makes room. The event stays quiet.
        ResetEvent(m_readEvent);
        return;
    }
    m_readOv = OVERLAPPED{};
    m_readOv.hEvent = m_readEvent;
    if (ReadFile(m_port, &m_byte, 1, nullptr, &m_readOv) || GetLastError() == ERROR_IO_PENDING) {
        m_reading = true;  // done at once or later, it is taken by harvest()
        return;
    }
    lose(GetLastError());
}

bool SerialTransport::harvest()
{
    bool took = false;
    // HasOverlappedIoCompleted reads the OVERLAPPED itself: no call into the system.
    while (m_reading && HasOverlappedIoCompleted(&m_readOv)) {
        m_reading = false;
        DWORD got = 0;
        if (!GetOverlappedResult(m_port, &m_readOv, &got, FALSE)) {
            lose(GetLastError());
            return took;
        }
        if (got == 0) {
            // A read without time-outs that ends with nothing: the line has ended.
            lose(ERROR_HANDLE_EOF);
            return took;
        }
        if (m_begin == m_end)
            m_begin = m_end = 0;
        m_buffer[m_end++] = m_byte;
        took = true;
        if (!takeQueued())
            return took;
        startRead();
    }
    return took;
}

bool SerialTransport::takeQueued()
{
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(m_port, &errors, &status)) {
        lose(GetLastError());
        return false;
    }
    if (status.cbInQue == 0)
        return true;
    if (m_begin > 0 && BufferSize - m_end < qint64(status.cbInQue)) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_begin, size_t(buffered()));
        m_end -= m_begin;
        m_begin = 0;
    }
    const DWORD want = DWORD(qMin<qint64>(status.cbInQue, BufferSize - m_end));
    if (want == 0)
        return true;
    // The bytes are in the queue already: with no read time-outs this read ends as soon as it has
    // them, so the wait is only a guard against a purge meanwhile.
    OVERLAPPED ov{};
    ov.hEvent = m_queueEvent;
    DWORD got = 0;
    if (!ReadFile(m_port, m_buffer.get() + m_end, want, nullptr, &ov)) {
        const DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
            lose(e);
            return false;
        }
        if (WaitForSingleObject(m_queueEvent, 1000) != WAIT_OBJECT_0)
            CancelIoEx(m_port, &ov);
    }
    if (!GetOverlappedResult(m_port, &ov, &got, TRUE) && GetLastError() != ERROR_OPERATION_ABORTED) {
        lose(GetLastError());
        return false;
    }
    m_end += got;
    return true;
}

void SerialTransport::lose(DWORD code)
{
    // Whatever failed, the port is of no more use: closed at once, so that nothing storms, and
    // told once. What came before (the harvest that met the end may have taken an answer) stays
    // to be read first.
    const PortFault kind = FaultOfSystemCode(int(code), PortUse::Open);
    qCInfo(lcPort) << "link lost:" << m_device << code << PortFaultName(kind);
    m_reading = false;
    release(false);
    if (onLost)
        onLost(kind, int(code), SystemErrorText(int(code)));
}

qint64 SerialTransport::bytesAvailable()
{
    harvest();
    return buffered();
}

qint64 SerialTransport::read(char *data, qint64 count)
{
    const qint64 n = qMin(count, buffered());
    std::memcpy(data, m_buffer.get() + m_begin, size_t(n));
    m_begin += n;
    if (m_begin == m_end)
        m_begin = m_end = 0;
    // Room again after a full buffer: the driver's queue is read on (a read that ends at once sets
    // the event, so the loop hears of it).
    if (!m_reading && isOpen())
        startRead();
    return n;
}

void SerialTransport::write(const char *data, qint64 count, std::chrono::milliseconds timeout)
{
    OVERLAPPED ov{};
    ov.hEvent = m_writeEvent;
    DWORD put = 0;
    DWORD failure = ERROR_SUCCESS;
    bool cancelled = false;
    if (!WriteFile(m_port, data, DWORD(count), nullptr, &ov)) {
        failure = GetLastError();
        if (failure == ERROR_IO_PENDING) {
            failure = ERROR_SUCCESS;
            // The driver ends the write at its own time-out; this wait only guards against one that
            // does not.
            if (WaitForSingleObject(m_writeEvent, DWORD(timeout.count()) + WriteWaitSlackMs) != WAIT_OBJECT_0)
                cancelled = CancelIoEx(m_port, &ov);
        }
    }
    if (failure == ERROR_SUCCESS && !GetOverlappedResult(m_port, &ov, &put, TRUE))
        failure = GetLastError();
    // Only some taken within the time-out (the driver's, or our cancel): the port took nothing more.
    if ((failure == ERROR_SUCCESS || (cancelled && failure == ERROR_OPERATION_ABORTED)) && qint64(put) < count)
        failure = ERROR_TIMEOUT;
    if (failure == ERROR_SUCCESS)
        return;
    if (Gone(failure)) {
        // The same loss the read side reports, whichever side meets it first.
        qCInfo(lcPort) << "link lost while writing:" << m_device << failure;
        release(false);
        throw EComPort(PortStep::Lost, PortFault::Gone, int(failure), SystemErrorText(int(failure)), m_device);
    }
    throw EComPort(PortStep::Write, FaultOfSystemCode(int(failure), PortUse::Open), int(failure),
                   SystemErrorText(int(failure)), m_device);
}

} // namespace

std::unique_ptr<PortTransport> MakeLocalSerialTransport()
{
    return std::make_unique<SerialTransport>();
}

QSerialPort *LocalSerialPort(PortTransport &)
{
    return nullptr;
}

} // namespace ostra
