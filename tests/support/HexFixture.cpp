#include "HexFixture.h"

#include <QFile>

#include <algorithm>

QByteArray HexRecord(std::uint8_t type, std::uint16_t address, const QByteArray &payload)
{
    QByteArray bytes;
    bytes.append(char(payload.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(payload);
    std::uint8_t sum = 0;
    for (char c : bytes)
        sum = std::uint8_t(sum + std::uint8_t(c));
    bytes.append(char(std::uint8_t(-sum)));
    return ':' + bytes.toHex().toUpper();
}

HexFixture MakeHex(std::uint32_t base, int size, int perRecord, const QByteArray &eol, std::uint32_t seed)
{
    HexFixture fx;
    fx.base = base;
    std::uint32_t x = seed * 2654435761u + 1;
    fx.data.resize(size);
    for (char &c : fx.data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    std::uint32_t upper = 0xFFFFFFFF;
    for (int done = 0; done < size;) {
        const std::uint32_t address = base + std::uint32_t(done);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            fx.text += HexRecord(0x04, 0, QByteArray::fromHex(QByteArray::number(upper, 16).rightJustified(4, '0'))) + eol;
            ++fx.records;
        }
        // A record never crosses a 64 KiB boundary.
        const int room = int(0x10000 - (address & 0xFFFF));
        const int n = std::min({perRecord, size - done, room});
        fx.text += HexRecord(0x00, std::uint16_t(address & 0xFFFF), fx.data.mid(done, n)) + eol;
        ++fx.records;
        done += n;
    }
    fx.text += HexRecord(0x01, 0, {}) + eol;
    ++fx.records;
    return fx;
}

QList<QByteArray> HexFixture::lines() const
{
    QList<QByteArray> out;
    for (const QByteArray &frame : FramesOf(text))
        out << frame.chopped(1);
    return out;
}

QList<QByteArray> FramesOf(const QByteArray &text)
{
    QList<QByteArray> out;
    for (const QByteArray &line : text.split('\n')) {
        const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
        if (l.startsWith(':'))
            out << l + '\r';
    }
    return out;
}

QByteArray BytesOf(const std::vector<std::uint8_t> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}
