/*
 * Opens the port, sends blocks and gathers input in RxData, of which only the first RxCount bytes
 * count. ReceiveWaiting reads in blocks through m_scratch and calls compact() whenever the 16-bit
 * RxCount would overflow.
 */
#include "Unit_UART.h"

#include <algorithm>
#include <cstring>

namespace ostra {

TUART::TUART(TComPort &comPort, NoticeFn showNotice) : m_port(comPort), m_notice(std::move(showNotice))
{
}

QString TUART::ErrorNotice(const char *className, const QString &message)
{
    return QLatin1String(className) + QLatin1String(" error raised, with message:\r") + message;
}

bool TUART::OpenLink(const QString &portName)
{
    m_port.Port = portName;
    try {
        m_port.Open();
    } catch (const EComPort &e) {
        if (m_notice)
            m_notice(ErrorNotice(EComPort::ClassName, e.Message()), e);
    }
    // Reached after a failed open too, once its notice is given, so the caller sees the port's
    // state instead of an EComPort.
    return m_port.Connected();
}

qint64 TUART::SendBytes(const char *bytes, qint64 count)
{
    if (count < 1)
        return 0;
    return m_port.Write(bytes, count);
}

void TUART::ReceiveWaiting(qint64 n)
{
    if (n < 1)
        return;
    RxData.resize(qsizetype(RxCount) + qsizetype(std::min<qint64>(n, RxLimit)));
    for (qint64 done = 0; done < n; done += ScratchSize) {
        const qint64 want = std::min<qint64>(ScratchSize, n - done);
        const qint64 got = m_port.Read(m_scratch, want);
        if (got <= 0)
            break;
        // With 65500 bytes held, 64 more would pass 65535. Folding leaves at most 256, one per
        // byte value, so the block then fits.
        if (RxCount + got > RxLimit)
            compact();
        const qsizetype end = qsizetype(RxCount) + qsizetype(got);
        if (RxData.size() < end)
            RxData.resize(end);
        std::memcpy(RxData.data() + RxCount, m_scratch, size_t(got));
        RxCount = std::uint16_t(end);
    }
}

void TUART::compact()
{
    // A marker scan only asks whether a byte value occurs at all, so one copy of each value
    // answers every later scan the same, and the count never wraps.
    bool seen[256] = {};
    char *data = RxData.data();
    int kept = 0;
    for (int i = 0; i < RxCount; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (!seen[b]) {
            seen[b] = true;
            // Works in place because kept never passes i, so no unread byte is overwritten.
            data[kept++] = data[i];
        }
    }
    RxCount = std::uint16_t(kept);
    ++m_compactions;
}

} // namespace ostra
