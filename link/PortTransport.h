#pragma once
// What carries the port component's bytes: a local serial port, a TCP connection to a serial
// server, or a layer over one (Telnet with COM port control). The component keeps its contract
// (open, blocking writes, reads that return at once, the receive event, errors as EComPort); a
// transport only moves bytes and says when some came, when its open ended and when the link went.

#include "PortError.h"
#include "PortNames.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

namespace ostra {

class PortTransport {
public:
    // Bytes arrived (not while opening).
    std::function<void()> onReadyRead;
    // The link went away while open: the transport has closed itself already, keeping what it had
    // received and not yet handed over (bytesAvailable and read serve it until close). The kind is
    // mostly Gone; the code is the system's where it gave one, else 0.
    std::function<void(PortFault kind, int code, const QString &reason)> onLost;
    // The open's end, told once: nullptr when open, else why not.
    std::function<void(const EComPort *error)> onOpenEnded;

    virtual ~PortTransport() = default;

    // Opens with the link's fixed settings, without blocking the event loop. The end is told
    // through onOpenEnded: before this returns by a transport that opens at once (a local port),
    // else from the event loop. A synchronous caller waits for it (TComPort::Open).
    virtual void beginOpen(const PortTarget &target) = 0;
    // An open under way is given up at once; its end is never told.
    virtual void cancelOpen() {}
    virtual bool opening() const { return false; }
    // Drops pending bytes both ways (those kept from a lost link too) and releases the device or
    // connection.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Bytes ready for read, at once; after a loss, those it kept.
    virtual qint64 bytesAvailable() = 0;
    // Up to count of the waiting bytes, at once; throws EComPort.
    virtual qint64 read(char *data, qint64 count) = 0;
    // Blocking: all bytes out within the time-out, else EComPort. Returns early, without a throw,
    // when the link goes away meanwhile (onLost has said so).
    virtual void write(const char *data, qint64 count, std::chrono::milliseconds timeout) = 0;
    // Whether received bytes are handed over without delay (low-latency driver flag, TCP_NODELAY).
    virtual bool lowLatency() const = 0;

protected:
    // For a transport that opens at once: runs `open`, which throws EComPort on failure, and tells
    // the end.
    void openAtOnce(const std::function<void()> &open)
    {
        try {
            open();
        } catch (const EComPort &e) {
            tellOpenEnd(&e);
            return;
        }
        tellOpenEnd(nullptr);
    }
    void tellOpenEnd(const EComPort *error)
    {
        if (onOpenEnded)
            onOpenEnded(error);
    }
};

// What a transport had received and not yet handed over when its link went: served to reads
// until they have taken it, or the transport is closed or opened again.
class KeptBytes {
public:
    void keep(QByteArray bytes)
    {
        m_bytes = std::move(bytes);
        m_head = 0;
    }
    qint64 size() const { return m_bytes.size() - m_head; }
    qint64 take(char *data, qint64 count)
    {
        const qint64 n = std::max<qint64>(0, std::min(count, size()));
        if (n > 0)
            std::memcpy(data, m_bytes.constData() + m_head, size_t(n));
        m_head += qsizetype(n);
        return n;
    }
    void clear() { keep({}); }

private:
    QByteArray m_bytes;
    qsizetype m_head = 0;
};

} // namespace ostra
