#pragma once
// Our port component: the operations the link relies on, with the fixed settings of this
// bootloader's line, and errors raised as EComPort. The bytes travel over a transport: a local
// serial port, or a serial server's network port (raw TCP, or RFC 2217 as a layer over it).

#include "PortError.h"
#include "PortNames.h"

#include <QObject>
#include <QSerialPort>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostra {

class PortTransport;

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

    // Opens Port (or ExplicitDevice), without blocking the event loop: a local port opens at once
    // (true); a network port's open goes on in the loop (false), and Opened() or OpenFailed()
    // follows from there. Throws EComPort when it failed at once. Bytes that come meanwhile are
    // told once Opened() has been handled.
    bool BeginOpen();
    // For a caller that opens synchronously (the window): BeginOpen, then waiting for its end in a
    // loop of its own that takes no user input, a network port up to 5 s. Throws EComPort.
    void Open();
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
    // What BeginOpen opens, with its transport chosen; throws EComPort.
    PortTarget openTarget();
    // The transport's end of an open: taken in BeginOpen when it came at once, else told from the
    // loop (tellOpenEnd), never inside the transport's handlers.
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
    // An open under way, and how its transport ended it (the end not told yet).
    bool m_opening = false;
    unsigned m_openAttempt = 0;  // which open a queued end belongs to
    std::optional<EComPort> m_openError;
};

} // namespace ostra
