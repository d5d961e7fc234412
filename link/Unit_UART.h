#pragma once
// The serial link: opens the port by name, writes byte blocks, and gathers what arrives into a
// receive buffer that the update controller scans.

#include "TComPort.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

namespace ostra {

class TUART {
public:
    // The notice's text, and the error it tells.
    using NoticeFn = std::function<void(const QString &text, const EComPort &error)>;

    static constexpr int ScratchSize = 64;
    static constexpr int RxLimit = 0xFFFF;  // what the 16-bit count can hold

    // The port belongs to the window (or tool); notices of a failed open go to showNotice.
    TUART(TComPort &comPort, NoticeFn showNotice);

    std::uint16_t RxCount = 0;
    QByteArray RxData;

    bool OpenLink(const QString &portName);
    qint64 SendBytes(const char *bytes, qint64 count);
    void ReceiveWaiting(qint64 n);

    TComPort &ComPort() { return m_port; }
    // How many times the buffer had to be folded to stay within the 16-bit count.
    long Compactions() const { return m_compactions; }

    // "<class> error raised, with message:" CR "<message>": how an error reaches the operator.
    static QString ErrorNotice(const char *className, const QString &message);

private:
    void compact();

    TComPort &m_port;
    NoticeFn m_notice;
    char m_scratch[ScratchSize];
    long m_compactions = 0;
};

} // namespace ostra
