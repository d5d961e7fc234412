#pragma once
// Our port component: the operations the link relies on, with the fixed settings of this
// bootloader's line, and errors raised as EComPort. The bytes travel over a transport: a local
// serial port (QSerialPort), or a serial server's network port (raw TCP or RFC 2217).

#include "PortFault.h"
#include "PortNames.h"

#include <QObject>
#include <QSerialPort>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace ostra {

class PortTransport;

class EComPort : public std::runtime_error {
public:
    static constexpr const char *ClassName = "EComPort";

    // text: what failed; kind: what that means for the port; code: the system's error code where
    // the call failed (errno, or GetLastError on Windows; 0 when the system gave none); reason: the
    // system's text for it, or why where there is no code; device: what was being opened or used.
    EComPort(const QString &text, PortFault kind, int code = 0, const QString &reason = {},
             const QString &device = {});

    const QString &Text() const { return m_text; }
    PortFault Kind() const { return m_kind; }
    int Code() const { return m_code; }
    const QString &Reason() const { return m_reason; }
    const QString &Device() const { return m_device; }
    // The text, then " (Error: <code>)" when the system gave a number.
    QString Message() const;

private:
    QString m_text;
    PortFault m_kind;
    int m_code;
    QString m_reason;
    QString m_device;
};

class TComPort : public QObject {
    Q_OBJECT
public:
    using RxCharEvent = std::function<void(TComPort *sender, int count)>;
    using TraceEvent = std::function<void(bool sent, const char *data, qint64 count)>;

    static constexpr qint32 BaudRate = 115200;
    // 100 ms per byte plus 1000 ms.
    static std::chrono::milliseconds WriteTimeout(qint64 count);

    explicit TComPort(QObject *parent = nullptr);
    ~TComPort() override;

    QString Port = QStringLiteral("COM1");
    // When set, Open opens this instead of resolving Port: for an operator who names the device
    // itself (the command-line tool's --port /dev/... or --port tcp://HOST:PORT).
    QString ExplicitDevice;
    // Raised when bytes have arrived, on the thread that owns the port. Never re-entered: bytes that
    // arrive while it runs (for instance under a modal notice) raise it again once it has returned.
    // A lost link raises it too, so that the handler meets the error at its InputCount.
    RxCharEvent OnRxChar;
    // Every byte written and read, for traces; unset costs one test per call.
    TraceEvent OnTrace;

    // Opens Port (or ExplicitDevice); blocks until open or failed, a network port up to 5 s.
    void Open();
    // Opens as Open() does, but a network port's open goes on in the event loop: false then, and
    // Opened() or OpenFailed() follows, from the loop. True when open now; throws EComPort when it
    // failed at once. Bytes that come meanwhile are told once Opened() has been handled.
    bool BeginOpen();
    // An open under way is given up at once; nothing more is told of it.
    void CancelOpen();
    bool Opening() const { return m_opening; }
    void Close();
    bool Connected() const;
    qint64 Write(const char *data, qint64 count);
    qint64 Read(char *data, qint64 count);
    qint64 InputCount();

    // What the last Open opened (a device path, or a network port's URL), and whether received
    // bytes come without delay (the driver took the low-latency request; TCP_NODELAY is on).
    QString DevicePath() const { return m_device; }
    bool LowLatency() const;
    bool IsNetworkPort() const;
    // Failures the port signalled since the last Open, set-up refusals aside (an unplugged pty
    // signals millions unless the port is closed at the first).
    long ErrorSignals() const { return m_errorSignals; }
#ifndef Q_OS_WIN
    // The local serial port's own object (idle while a network port is open).
    QSerialPort &Serial();
#endif

Q_SIGNALS:
    void Opened();
    void OpenFailed(const ostra::EComPort &error);

private:
    // What Open and BeginOpen open, with its transport chosen; throws EComPort.
    PortTarget openTarget();
    void openEnded(const EComPort *error);
    void tellOpenEnd(unsigned attempt);
    void ensureUsable();
    void ensureReadable();
    void deliverRxChar();
    void postRxChar();
    void linkLost(PortFault kind, int code, const QString &reason);
    PortTransport &transportFor(const PortTarget &target);

    std::unique_ptr<PortTransport> m_serial;
    std::unique_ptr<PortTransport> m_network;
    PortTransport *m_link;
    QString m_device;
    std::optional<EComPort> m_lost;
    long m_errorSignals = 0;
    qint64 m_bytesRead = 0;
    bool m_inRxChar = false;
    bool m_inWrite = false;
    bool m_rxPending = false;
    bool m_posted = false;
    // An open under way: its end is told from the loop, never inside the transport's handlers.
    bool m_opening = false;
    bool m_beginning = false;        // within BeginOpen: an end is taken there
    unsigned m_openAttempt = 0;
    std::optional<EComPort> m_openError;
    bool m_openEnded = false;
};

} // namespace ostra
