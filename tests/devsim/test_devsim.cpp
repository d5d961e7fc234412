// The simulated device, driven by a minimal host on the real slave end of its pseudo-terminal.

#include "Checksums.h"
#include "DeviceSim.h"
#include "Faults.h"
#include "HexFixture.h"
#include "TestPrograms.h"
#include "TestPty.h"
#include "WaitFor.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The tests expect each answer to end in XON: ACK then XON means the frame was taken, XON alone
// means it was refused. Finding XON therefore marks the end of an answer of either kind.
constexpr char kAck = 0x06;
constexpr char kXon = 0x11;

// The cast cuts to whole milliseconds, so a result of 100 means that at least 100 ms have passed.
// Lower-bound checks on delays can rely on that, and the steady clock keeps a change of the system
// time out of them.
int msSince(Clock::time_point t)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// lstat looks at the link itself, so a link whose target is gone still counts as existing. The
// alias tests need this: stat would report a dangling alias as absent and hide one that was left
// behind.
bool exists(const QString &path)
{
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// readlink writes no terminating zero, so the string is built from the returned length. A missing
// path and a plain file both give an empty string. One level is read, without following the
// target, so the result can be compared with the slave path.
QString linkTarget(const QString &path)
{
    char buf[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf, sizeof buf);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buf, int(n)));
}

// The host side, as plain POSIX on the slave: what a serial port library would do underneath.
class Host {
public:
    explicit Host(const std::string &path = {})
    {
        if (!path.empty())
            open(path);
    }
    ~Host() { close(); }
    // The object owns its descriptor. A copy would close the same number a second time, perhaps
    // after the system had given it to another file.
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Any earlier port is closed first and failed_ starts afresh, while sent_ keeps growing across
    // ports. O_NONBLOCK leaves the waiting to poll, so the time limits hold. O_NOCTTY keeps the
    // terminal from becoming the test's controlling one, and O_CLOEXEC keeps it out of child
    // programs.
    bool open(const std::string &path)
    {
        close();
        failed_ = false;
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        // Raw mode has to be set before any traffic. A terminal's default settings could echo
        // prompts back to the device, turn CR into LF, hold input back until a line end, or
        // swallow XON as flow control, and XON is what ends an answer.
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        ::tcsetattr(fd_, TCSANOW, &t);
        return true;
    }

    // May be called repeatedly, since -1 marks a closed port. failed_ is left as it was, so a test
    // can still ask about the old line until the next open.
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool isOpen() const { return fd_ >= 0; }
    bool failed() const { return failed_; }  // a read saw the end of the line (0 or EIO)
    const QByteArray &sent() const { return sent_; }

    // Writes until all bytes are out, picking up after partial writes. A full buffer is waited for
    // in steps of 50 ms, and the send gives up once about 2 s have passed without completion.
    // sent_ takes the bytes after complete success, so a send that failed halfway adds nothing to
    // it.
    bool send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        const auto start = Clock::now();
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 50);
            if (msSince(start) > 2000)
                return false;
        }
        sent_ += bytes;
        return true;
    }

    // Reads until `enough` holds for what was read, the time is up or the line ends.
    QByteArray readUntil(const std::function<bool(const QByteArray &)> &enough, int ms, size_t chunk = 4096)
    {
        QByteArray got;
        const auto start = Clock::now();
        std::vector<char> buf(chunk);
        // The predicate is asked before each read, the first time with an empty array. It sees
        // everything gathered so far, so an answer split over several reads is still recognised. A
        // read takes whatever has arrived, so the result may run past the point where the
        // predicate became true.
        while (!enough(got)) {
            const int left = ms - msSince(start);
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time is
            // worked out again. Interruptions therefore don't stretch the limit.
            if (::poll(&p, 1, left) <= 0)
                continue;
            const ssize_t n = ::read(fd_, buf.data(), chunk);
            if (n > 0) {
                got.append(buf.data(), n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Bytes read before the line ended are still returned. failed() is how a caller
                // tells a line that went away from a plain timeout, as the returned bytes can be
                // the same in both cases.
                failed_ = true;
                break;
            }
        }
        return got;
    }

    // The predicate never holds, so this reads for the whole time unless the line ends first.
    // Tests use it both to show that a device keeps silent and to wait for a port to go.
    QByteArray readFor(int ms)
    {
        return readUntil([](const QByteArray &) { return false; }, ms);
    }

    // Stops once an XON is among the bytes read. After a timeout the result has no XON, which
    // acked() treats as not taken.
    QByteArray answer(int ms = 2000)
    {
        return readUntil([](const QByteArray &b) { return b.contains(kXon); }, ms);
    }

    // The line is given without its CR, which is added here. A failed send gives an empty array,
    // so to the caller it looks like an answer that did not come.
    QByteArray exchange(const QByteArray &line)
    {
        return send(line + '\r') ? answer() : QByteArray();
    }

    // Prompt, "1", "!".
    bool handshake()
    {
        // Several prompts may have piled up before the host reads, so one '?' anywhere is enough.
        // Further prompts may also precede the '!', but the '!' has to be the last byte read:
        // anything after it fails the handshake.
        if (!readUntil([](const QByteArray &b) { return b.contains('?'); }, 2000).contains('?'))
            return false;
        send("1");
        return readUntil([](const QByteArray &b) { return b.contains('!'); }, 2000).endsWith('!');
    }

private:
    // Descriptor of the slave end, or -1 while closed. poll ignores a negative descriptor and just
    // waits out its time, so reading from a closed Host ends with a timeout.
    int fd_ = -1;
    bool failed_ = false;
    // All bytes from completed sends, in order and CRs included, to be held against the device's
    // own record of what it received.
    QByteArray sent_;
};

// ACK has to come before XON. 06 11 gives 0 < 1, so taken; 11 alone has no ACK, so refused. An ACK
// whose XON has not arrived gives 0 < -1, which is false, so half an answer does not count as
// taken.
bool acked(const QByteArray &answer)
{
    const qsizetype ack = answer.indexOf(kAck);
    return ack >= 0 && ack < answer.indexOf(kXon);
}

// High byte first, the order in which address records carry their value: 0x1000 becomes 10 00.
QByteArray word(quint16 v)
{
    QByteArray b;
    b.append(char(v >> 8));
    b.append(char(v & 0xFF));
    return b;
}

// Repeatable test bytes: the same seed gives the same data, so a test can build its expected image
// again instead of keeping it. The arithmetic wraps at 32 bits, and the top byte is taken because
// the low bits of such a generator repeat after short periods. For seed 0, x starts at 1 and the
// first byte is 0x3C.
QByteArray pattern(int n, int seed)
{
    QByteArray b(n, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = char(x >> 24);
    }
    return b;
}

quint32 crc32(const QByteArray &data) { return ostra::Crc32::of(data.constData(), std::size_t(data.size())); }

// What a loader must end up with, by the addressing rules of the record format.
struct Expected {
    // Keyed by absolute address. The map's order puts the lowest and highest address at its two
    // ends, and a later write to an address replaces the earlier one, so overlapping records
    // resolve to the last.
    std::map<quint32, quint8> bytes;
    quint32 base = 0;
    // Set by record type 2 and cleared by type 4. It decides whether an offset that passes 0xFFFF
    // wraps or carries on.
    bool segmented = false;

    // Types 2 and 4 must come with at least two data bytes, as both are read unchecked. Types 1, 3
    // and 5 change nothing, so a test can feed its whole record list without sorting it.
    void feed(int type, quint16 offset, const QByteArray &data)
    {
        if (type == 2) {
            // The quint8 casts stop bytes of 0x80 and above from being sign-extended. A type 2
            // value of 0x1000 gives base 0x10000; a type 4 value of 0x0800 gives 0x08000000.
            base = quint32(quint8(data[0]) << 8 | quint8(data[1])) * 16;
            segmented = true;
        } else if (type == 4) {
            base = quint32(quint8(data[0]) << 8 | quint8(data[1])) << 16;
            segmented = false;
        } else if (type == 0) {
            // In segmented mode the offset wraps inside its 64 KiB. With base 0x10000 and offset
            // 0xFFF8, byte 7 lands at 0x1FFFF and byte 8 at 0x10000. In linear mode the same sum
            // simply runs on into the next 64 KiB.
            for (int i = 0; i < data.size(); ++i)
                bytes[segmented ? base + ((offset + i) % 0x10000) : base + offset + quint32(i)] = quint8(data[i]);
        }
    }

    // Spans from the lowest to the highest written address, with 0xFF in the gaps. Bytes at 0x100
    // and 0x103 alone give a four-byte image with two 0xFF in the middle. Nothing before the
    // lowest address is included.
    QByteArray image() const
    {
        if (bytes.empty())
            return {};
        QByteArray out(int(bytes.rbegin()->first - bytes.begin()->first + 1), char(0xFF));
        for (const auto &[addr, v] : bytes)
            out[int(addr - bytes.begin()->first)] = char(v);
        return out;
    }
};

// CPU time of this process and of the calling thread, in µs.
qint64 cpuUs(int who)
{
    // User and system time together. The value is a running total, so callers take the difference
    // of two readings.
    rusage u{};
    ::getrusage(who, &u);
    return qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Units of one small firmware, as a host that keeps to the protocol sends them: the handshake,
// each record resent until taken, and after a pulled adapter the port opened again once the
// device is back. Returns what it saw of each unit.
struct UnitSeen {
    // frames counts exchanges that got an XON, refusals included. A frame that was cut off by the
    // adapter going is not in it, which is what lets the number be compared with the device's own
    // count.
    long frames = 0, refused = 0;
    int longestRefusalRun = 0;
    bool pulled = false;
};

// Returns fewer units than asked for when a handshake fails or the port does not come back, so
// callers have to check the size before indexing.
std::vector<UnitSeen> hostUnits(devsim::Device &dev, int units)
{
    std::vector<UnitSeen> seen;
    auto host = std::make_unique<Host>(dev.slavePath());
    // After the adapter went, the port comes back for the next unit.
    auto reopen = [&] {
        // The path has to be asked for after the device is back: it returns on a new port, and the
        // old path would lead nowhere.
        if (!WaitUntil([&] { return !dev.unplugged(); }, 5000))
            return false;
        host = std::make_unique<Host>(dev.slavePath());
        return host->isOpen();
    };
    while (int(seen.size()) < units) {
        UnitSeen u;
        // A handshake that fails because the line ended gets one more try on the reopened port.
        // One that merely timed out gets none, as the port is still there and the device is not
        // prompting.
        if (!host->handshake() && !(host->failed() && reopen() && host->handshake())) {
            qWarning("unit %d: no handshake", int(seen.size()) + 1);
            return seen;
        }
        // Six data records of 8 bytes at offsets 0 to 40, then the end-of-file record: 7 frames
        // and 48 image bytes for a complete unit. The seed includes the unit's index, so each unit
        // carries different data.
        for (int i = 0; i <= 6 && !u.pulled; ++i) {
            const QByteArray line = i < 6 ? HexRecord(0, quint16(i * 8), pattern(8, int(seen.size()) * 10 + i))
                                          : QByteArray(":00000001FF");
            // The same line is sent again after each refusal, with no limit. run restarts at 0 for
            // every line, so run + 1 is the number of refusals in a row for this one.
            for (int run = 0;; ++run) {
                const QByteArray a = host->exchange(line);
                if (!a.contains(kXon)) {  // the adapter went: the unit is over
                    u.pulled = true;
                    break;
                }
                ++u.frames;
                if (acked(a))
                    break;
                ++u.refused;
                u.longestRefusalRun = std::max(u.longestRefusalRun, run + 1);
            }
        }
        // Recorded before the reopening, so a pulled unit is kept even when the port does not come
        // back.
        seen.push_back(u);
        if (u.pulled && !reopen())
            return seen;
    }
    return seen;
}

// Prompts every 10 ms keep the handshakes, and with them the whole test run, short. Tests change
// further options on the returned copy.
devsim::Options quick()
{
    devsim::Options o;
    o.promptInterval = 10ms;
    return o;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table for its
// namesake, which then runs once per row. The class has no fields: each test builds its own device
// or process and its own host, so the tests don't depend on their order.
class TestDevSim : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void handshake_data();
    void handshake();
    void frameVerdicts_data();
    void frameVerdicts();
    void straysBetweenFrames();
    void imageAndCrc_data();
    void imageAndCrc();
    void refusals_data();
    void refusals();
    void splitAnswer();
    void noiseNeverLooksLikeAnAnswer_data();
    void noiseNeverLooksLikeAnAnswer();
    void silentAfter();
    void unplug_data();
    void unplug();
    void leavesOnceTheLastAnswerIsRead();
    void replugMovesTheAlias();
    void aliasMadeAndRemoved();
    void resetOnOpen();
    void pacing_data();
    void pacing();
    void pacingSleeps();
    void cyclesPowerOnAgain();
    void faultScheduleIsTheSeeds();
    void program();
    void programDevicesInCycles();
    void programSignals();
    void programHelpAndErrors();
};

void TestDevSim::handshake_data()
{
    // flood is the least number of prompts that must arrive before the '!'; both stands for a
    // device that sends '?' and '!' together without waiting for the "1".
    QTest::addColumn<int>("flood");
    QTest::addColumn<bool>("both");
    QTest::newRow("prompt") << 0 << false;
    QTest::newRow("flood") << 300000 << false;
    QTest::newRow("both") << 0 << true;
}

void TestDevSim::handshake()
{
    QFETCH(int, flood);
    QFETCH(bool, both);
    devsim::Options o = quick();
    o.flood = size_t(flood);
    o.both = both;
    // In the "both" row the device is powered on after the host has opened the port, so the host
    // is there, in raw mode, for the single "?!" it has to see.
    o.powerOnAtStart = !both;
    devsim::Device dev(o);
    dev.start();
    Host host(dev.slavePath());
    QVERIFY(host.isOpen());
    if (both)
        dev.powerOn();

    // The host answers "1" on every read that finds "?" in what it has so far.
    QByteArray got;
    long ones = 0;
    const auto start = Clock::now();
    while (!got.contains('!') && msSince(start) < 5000) {
        const QByteArray chunk = host.readUntil([](const QByteArray &b) { return !b.isEmpty(); }, 500);
        got += chunk;
        if (!chunk.isEmpty() && got.contains('?')) {
            // The read that brings the '!' is answered as well, since it isn't empty and '?' was
            // seen. In the "both" row this is the one "1" sent, so the prompt count below is 1
            // there too.
            QVERIFY(host.send("1"));
            ++ones;
        }
        // After three "1"s the host stops reading and waits for the device to count them. That can
        // happen only if the device goes on reading its input while its own output is blocked.
        if (flood && ones == 3) {
            // The host stops reading mid-flood: a device stuck writing would never see these "1"s.
            QVERIFY(!got.contains('!'));
            QVERIFY(WaitUntil([&] { return dev.summary().prompts == ones; }, 1000));
        }
    }
    QVERIFY2(got.endsWith('!'), got.left(40).constData());
    // With the closing '!' cut off, the number of '?' must equal the length, so not one other byte
    // may have slipped in among the prompts.
    const QByteArray prompts = got.chopped(1);
    QVERIFY(!prompts.isEmpty());
    QCOMPARE(prompts.count('?'), prompts.size());
    if (both)
        QCOMPARE(got, QByteArray("?!"));
    QVERIFY(prompts.size() >= flood);

    QVERIFY(acked(host.exchange(HexRecord(0, 0, "\x01\x02"))));
    const devsim::Summary s = dev.summary();
    // The counts can be compared without a wait: the "1"s went down the line before the frame, and
    // the frame has been answered, so the device has already read them.
    QCOMPARE(s.prompts, ones);
    QCOMPARE(s.violations, 0L);
    QCOMPARE(s.accepted, 1L);
}

void TestDevSim::frameVerdicts_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<long>("violations");

    const QByteArray data = HexRecord(0, 0x1234, "\xDE\xAD\xBE\xEF");
    // Changes the last checksum digit, to '1' if it was '0' and to '0' otherwise, so the new digit
    // is sure to differ. Here the checksum 7E becomes 70.
    QByteArray badSum = data;
    badSum[badSum.size() - 1] = badSum.endsWith('0') ? '1' : '0';
    // Index 11 is the first digit of the second data byte: one colon, eight digits of header and
    // two of DE come before it.
    QByteArray notHex = data;
    notHex[11] = 'G';
    QByteArray withSpace = data;
    withSpace.insert(9, ' ');
    // The count says 5 but 4 data bytes follow; the checksum is right for what is there.
    QByteArray miscounted = QByteArray::fromHex(data.mid(1));
    // The count goes from 4 to 5 and the checksum from 7E to 7D, so the bytes still add up to zero
    // modulo 256. The refusal can then come from the length check alone and not from the sum.
    miscounted[0] = 5;
    miscounted[miscounted.size() - 1] = char(miscounted.back() - 1);

    QTest::newRow("data") << data << true << 0L;
    QTest::newRow("lower case hex") << data.toLower() << true << 0L;
    QTest::newRow("empty data record") << HexRecord(0, 0, {}) << true << 0L;
    QTest::newRow("end of file") << QByteArray(":00000001FF") << true << 0L;
    QTest::newRow("extended segment") << HexRecord(2, 0, word(0x1000)) << true << 0L;
    QTest::newRow("start segment") << HexRecord(3, 0, pattern(4, 1)) << true << 0L;
    QTest::newRow("extended linear") << HexRecord(4, 0, word(0x0800)) << true << 0L;
    QTest::newRow("start linear") << HexRecord(5, 0, pattern(4, 2)) << true << 0L;
    QTest::newRow("longest frame, 63 with CR") << HexRecord(0, 0, pattern(25, 3)) << true << 0L;
    QTest::newRow("bad checksum") << badSum << false << 0L;
    QTest::newRow("odd digit count") << data.chopped(1) << false << 0L;
    QTest::newRow("not hex") << notHex << false << 0L;
    QTest::newRow("space inside") << withSpace << false << 0L;
    QTest::newRow("count disagrees") << ':' + miscounted.toHex() << false << 0L;
    QTest::newRow("unknown type 06") << HexRecord(6, 0, {}) << false << 0L;
    QTest::newRow("extended linear, one byte") << HexRecord(4, 0, "\x01") << false << 0L;
    QTest::newRow("end of file with data") << HexRecord(1, 0, QByteArray(1, '\0')) << false << 0L;
    QTest::newRow("colon alone") << QByteArray(":") << false << 0L;
    QTest::newRow("no checksum") << QByteArray(":00000001") << false << 0L;
    // 26 data bytes make 1 + 2 * (5 + 26) = 63 characters, 64 with the CR. This is the one row
    // where the refusal also counts as a violation by the host; the malformed lines above are
    // refused without one.
    QTest::newRow("overlong, 64 with CR") << HexRecord(0, 0, pattern(26, 4)) << false << 1L;
}

void TestDevSim::frameVerdicts()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, accepted);
    QFETCH(long, violations);
    devsim::Device dev(quick());
    dev.start();
    Host host(dev.slavePath());
    QVERIFY(host.handshake());

    const QByteArray answer = host.exchange(line);
    // The whole answer is compared, not just searched for ACK, so a stray byte before, between or
    // after the two would fail the test.
    QCOMPARE(answer, accepted ? QByteArray("\x06\x11") : QByteArray("\x11"));
    const devsim::Summary s = dev.summary();
    QCOMPARE(s.frames, 1L);
    QCOMPARE(s.accepted, accepted ? 1L : 0L);
    QCOMPARE(s.refused, accepted ? 0L : 1L);
    // Bytes of refused frames count too, and so does the CR, hence the + 1. The "1" of the
    // handshake is not part of this number.
    QCOMPARE(s.bytes, std::uint64_t(line.size() + 1));
    QCOMPARE(s.violations, violations);
}

void TestDevSim::straysBetweenFrames()
{
    devsim::Device dev(quick());
    dev.start();
    Host host(dev.slavePath());
    QVERIFY(host.handshake());

    const QByteArray a = HexRecord(0, 0, "\x11\x22"), b = HexRecord(0, 2, "\x33");
    // Each late "1" is counted as a prompt answer, without a violation and without disturbing the
    // frame that follows.
    QVERIFY(host.send("11"));              // late answers to the prompt: allowed
    QVERIFY(acked(host.exchange(a)));
    QVERIFY(host.send("\n"));              // CR LF line ends
    QVERIFY(host.send("x1"));
    QVERIFY(acked(host.exchange(b)));
    // Two frames in one write: the second was sent before its answer came.
    QVERIFY(host.send(a + '\r' + b + '\r'));
    // Sending ahead is held against the host as a violation, yet both frames are still answered
    // and taken.
    QCOMPARE(host.readUntil([](const QByteArray &r) { return r.count(kXon) == 2; }, 2000).count(kAck), 2);

    const devsim::Summary s = dev.summary();
    // One "1" from the handshake, two from "11" and one from "x1".
    QCOMPARE(s.prompts, 1L + 2 + 1);
    QCOMPARE(s.violations, 3L);  // LF, "x", the early frame
    QCOMPARE(s.frames, 4L);
    QCOMPARE(s.accepted, 4L);
    // The device's record has to match byte for byte, strays included, so nothing it passed over
    // may be missing from it.
    QCOMPARE(BytesOf(dev.hostBytes()), host.sent());
    // Both frames went out twice, but to the same addresses, so the image stays at three bytes.
    QCOMPARE(BytesOf(dev.image()), QByteArray("\x11\x22\x33"));
}

void TestDevSim::imageAndCrc_data()
{
    QTest::addColumn<bool>("hex");
    QTest::newRow("binary file") << false;
    QTest::newRow("hex file") << true;
}

void TestDevSim::imageAndCrc()
{
    QFETCH(bool, hex);
    // The check value: the device and this test share one CRC-32, so it is held to the standard's
    // answer here; the device's, fed page by page over gaps, must then equal it over the whole image.
    QCOMPARE(crc32("123456789"), 0xCBF43926u);

    QTemporaryDir tmp;
    const QString out = tmp.filePath(hex ? "image.hex" : "image.bin");
    devsim::Options o = quick();
    o.outPath = out.toStdString();
    o.outHex = hex;
    devsim::Device dev(o);
    dev.start();
    Host host(dev.slavePath());
    QVERIFY(host.handshake());

    struct Rec {
        int type;
        quint16 offset;
        QByteArray data;
    };
    // The order matters, as each address record governs the data records after it. Together they
    // write 63 distinct bytes between 0x100 and 0x30006, and the image spans 0x2FF07 bytes with
    // its gaps.
    const std::vector<Rec> recs = {
        {2, 0, word(0x1000)},                 // segment: 0x10000
        {0, 0x0000, pattern(16, 1)},
        {0, 0xFFF8, pattern(16, 2)},          // wraps to the segment's start, over the record before
        {4, 0, word(0x0000)},
        {0, 0x0100, pattern(16, 3)},          // below everything so far
        {3, 0, pattern(4, 4)},
        {4, 0, word(0x0002)},
        {0, 0xFFF0, pattern(16, 5)},          // up to a 64 KiB edge
        {4, 0, word(0x0003)},
        {0, 0x0000, pattern(7, 6)},           // just past it
        {0, 0x0004, pattern(3, 7)},           // the last write wins
        {5, 0, pattern(4, 8)},
        {1, 0, {}},
    };
    Expected want;
    for (const Rec &r : recs) {
        want.feed(r.type, r.offset, r.data);
        QVERIFY2(acked(host.exchange(HexRecord(r.type, r.offset, r.data))), HexRecord(r.type, r.offset, r.data));
    }
    // The answer to the end-of-file record is sent before the image file is written. Without this
    // wait the summary and the file could be read too early.
    QVERIFY(dev.waitDone(2000ms));
    const QByteArray image = want.image();
    const quint32 lowest = want.bytes.begin()->first;

    const devsim::Summary s = dev.summary();
    QVERIFY(s.done);
    QCOMPARE(s.frames, long(recs.size()));
    QCOMPARE(s.accepted, long(recs.size()));
    // Counts the addresses written, 63 here, and not the length of the image. The CRC below does
    // cover the full span, with the gaps as 0xFF.
    QCOMPARE(s.imageBytes, std::uint64_t(want.bytes.size()));
    QCOMPARE(s.imageBase, lowest);
    QCOMPARE(s.crc32, crc32(image));
    QVERIFY(s.firstFrameToDoneSec > 0);
    QVERIFY(s.turnaroundP50Us > 0);
    QVERIFY(s.turnaroundP99Us >= s.turnaroundP50Us);
    QCOMPARE(BytesOf(dev.image()), image);

    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    if (!hex) {
        QCOMPARE(file.readAll(), image);
        return;
    }
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    // One colon plus two digits for each of the 5 framing and up to 16 data bytes: at most 43
    // characters, so no written record may hold more than 16 data bytes.
    for (const QByteArray &l : lines)
        QVERIFY2(l.size() <= 1 + 2 * (5 + 16), l.constData());
    QCOMPARE(lines.back(), QByteArray(":00000001FF"));
    const QString tool = QStandardPaths::findExecutable("srec_cat");
    if (tool.isEmpty())
        QSKIP("srec_cat is not installed: the hex file is not cross-checked");
    const QString bin = tmp.filePath("check.bin");
    // The fill range excludes its upper end, so hi is one past the last byte: 0x30007. Filling
    // with 0xFF makes the gaps match the expected image, and the negative offset moves the start
    // to 0, as the binary file would otherwise begin with 0x100 extra bytes.
    const QString lo = "0x" + QString::number(lowest, 16), hi = "0x" + QString::number(lowest + image.size(), 16);
    QProcess srec;
    srec.start(tool, {out, "-Intel", "-fill", "0xFF", lo, hi, "-offset", "-" + lo, "-o", bin, "-Binary"});
    QVERIFY(srec.waitForFinished(10000));
    QVERIFY2(srec.exitCode() == 0, srec.readAllStandardError().constData());
    QFile check(bin);
    QVERIFY(check.open(QIODevice::ReadOnly));
    QCOMPARE(check.readAll(), image);
}

void TestDevSim::refusals_data()
{
    QTest::addColumn<int>("nakEvery");
    QTest::newRow("every third") << 3;
    QTest::newRow("all") << 1;
}

void TestDevSim::refusals()
{
    QFETCH(int, nakEvery);
    devsim::Options o = quick();
    o.nakEvery = nakEvery;
    devsim::Device dev(o);
    dev.start();
    Host host(dev.slavePath());
    QVERIFY(host.handshake());

    // The host resends a refused line, up to three times in all.
    Expected want;
    // With nakEvery 3, the 3rd, 6th and 9th frames are refused and each resend is taken: 10
    // attempts, 3 refusals, 3 resends. With 1, all 7 lines are tried three times: 21 attempts, 21
    // refusals, 14 resends and an empty image.
    long attempts = 0, refused = 0, resends = 0;
    bool eofAccepted = false;
    for (int i = 0; i <= 6; ++i) {
        const bool last = i == 6;
        const QByteArray data = last ? QByteArray() : pattern(8, i);
        const QByteArray line = HexRecord(last ? 1 : 0, quint16(i * 8), data);
        for (int attempt = 0; attempt < 3; ++attempt) {
            ++attempts;
            const bool ok = acked(host.exchange(line));
            // The refusals go by the count of all frames received, resends included, and not by
            // the count within one line. That is why attempts runs on across the outer loop.
            QCOMPARE(ok, attempts % nakEvery != 0);
            if (attempt > 0)
                ++resends;
            if (ok) {
                want.feed(last ? 1 : 0, quint16(i * 8), data);
                eofAccepted = last;
                break;
            }
            ++refused;
        }
    }
    // When the end-of-file record was refused three times the device is not done, and waiting for
    // it would just run into the time limit.
    if (eofAccepted)
        QVERIFY(dev.waitDone(2000ms));  // done comes after the answer (and the image file)
    const devsim::Summary s = dev.summary();
    QCOMPARE(s.frames, attempts);
    QCOMPARE(s.refused, refused);
    QCOMPARE(s.accepted, attempts - refused);
    QCOMPARE(s.resends, resends);
    QCOMPARE(s.done, eofAccepted);
    QCOMPARE(BytesOf(dev.image()), want.image());
}

void TestDevSim::splitAnswer()
{
    devsim::Options o = quick();
    o.splitMs = 150;
    devsim::Device dev(o);
    dev.start();
    Host host(dev.slavePath());
    QVERIFY(host.handshake());

    QVERIFY(host.send(HexRecord(0, 0, "\x01") + '\r'));
    const QByteArray first = host.readUntil([](const QByteArray &b) { return !b.isEmpty(); }, 2000);
    const auto ackSeen = Clock::now();
    // The ACK has to arrive alone, which shows the device really writes the two bytes apart and
    // does not merely delay the pair.
    QCOMPARE(first, QByteArray(1, kAck));
    QCOMPARE(host.answer(), QByteArray(1, kXon));
    // The limit is below the 150 ms set because the clock starts when the host has noticed the
    // ACK, which may be some time after it was sent.
    QVERIFY(msSince(ackSeen) >= 100);
    // A refusal has no ACK to split from.
    QCOMPARE(host.exchange(":00"), QByteArray(1, kXon));
}

void TestDevSim::noiseNeverLooksLikeAnAnswer_data()
{
    QTest::addColumn<bool>("ff");
    QTest::newRow("stray bytes") << false;
    QTest::newRow("with 0xFF, Telnet's IAC") << true;
}

void TestDevSim::noiseNeverLooksLikeAnAnswer()
{
    QFETCH(bool, ff);
    devsim::Options o = quick();
    o.noise = !ff;
    o.noiseFf = ff;
    devsim::Device dev(o);
    dev.start();
    Host host(dev.slavePath());
    QVERIFY(host.handshake());

    qsizetype stray = 0;
    for (int i = 0; i < 20; ++i) {
        const bool good = i % 4 != 2;
        QByteArray line = HexRecord(i == 19 ? 1 : 0, quint16(i), i == 19 ? QByteArray() : pattern(4, i));
        if (!good)
            line[1] = 'Z';
        // Noise after one XON is read with the next answer.
        const QByteArray a = host.exchange(line);
        // One XON per answer, and an ACK exactly when the line was good: noise containing either
        // byte would make a host misread the verdict or end the answer too soon.
        QCOMPARE(a.count(kXon), 1);
        QCOMPARE(a.count(kAck), good ? 1 : 0);
        QCOMPARE(acked(a), good);
        if (ff)  // the burst before the answer at least
            QVERIFY2(a.contains('\xFF'), a.toHex(' ').constData());
        // What is left after taking off the XON and, for a good line, the ACK is noise. The total
        // is checked after the loop, as proof that noise was sent at all.
        stray += a.size() - 1 - (good ? 1 : 0);
    }
    QVERIFY(stray >= 20);
    QVERIFY(dev.waitDone(1000ms));
}

void TestDevSim::silentAfter()
{
    devsim::Options o = quick();
    // Refusals count as answers: one ACK and one refusal use up the two. The third frame is still
    // received and counted, but it is neither taken nor refused and leaves the image at one byte.
    o.silentAfter = 2;
    devsim::Device dev(o);
    dev.start();
    Host host(dev.slavePath());
    QVERIFY(host.handshake());

    QVERIFY(acked(host.exchange(HexRecord(0, 0, "\x01"))));
    QCOMPARE(host.exchange(":0"), QByteArray(1, kXon));
    QVERIFY(host.send(HexRecord(0, 1, "\x02") + '\r'));
    QVERIFY(host.readFor(200).isEmpty());
    QVERIFY(WaitUntil([&] { return dev.summary().frames == 3; }));
    QCOMPARE(dev.summary().accepted + dev.summary().refused, 2L);
    QCOMPARE(dev.image().size(), size_t(1));
}

void TestDevSim::unplug_data()
{
    QTest::addColumn<bool>("afterFrames");
    QTest::newRow("after two answers") << true;
    QTest::newRow("at once") << false;
}

void TestDevSim::unplug()
{
    QFETCH(bool, afterFrames);
    devsim::Options o = quick();
    if (afterFrames)
        o.unplugAfter = 2;
    devsim::Device dev(o);
    dev.start();
    // A copy of the first path, since the device may have another one once it is plugged in again,
    // and the checks below are about the old one.
    const std::string path = dev.slavePath();
    Host host(path);
    QVERIFY(host.handshake());
    QVERIFY(!dev.unplugged());

    if (afterFrames) {
        QVERIFY(acked(host.exchange(HexRecord(0, 0, "\x01"))));
        QVERIFY(acked(host.exchange(HexRecord(0, 1, "\x02"))));
        host.send(HexRecord(0, 2, "\x03") + '\r');  // may already find the port gone
    } else {
        dev.unplug();
    }
    // Returns as soon as the line ends; the 2 s are the upper limit. failed() then shows that it
    // was the end and not the limit.
    host.readFor(2000);
    QVERIFY(host.failed());
    QVERIFY(WaitUntil([&] { return !exists(QString::fromStdString(path)); }));
    QVERIFY(dev.unplugged());
    QCOMPARE(dev.summary().accepted, afterFrames ? 2L : 0L);
    {
        // While it is out, no other terminal gets its path: a host waiting for the port to come
        // back must not open someone else's.
        host.close();
        // All four terminals stay open together, so each must get a path of its own. If each were
        // closed before the next was opened, the system could hand out the same free number four
        // times.
        std::vector<std::unique_ptr<TestPty>> others;
        for (int i = 0; i < 4; ++i) {
            others.push_back(std::make_unique<TestPty>());
            QVERIFY(others.back()->slavePath() != QString::fromStdString(path));
        }
    }

    // Plugged back in by the next power-on: a new port that prompts again.
    dev.powerOn();
    QVERIFY(WaitUntil([&] { return !dev.unplugged(); }));
    Host again(dev.slavePath());
    QVERIFY(again.isOpen());
    QVERIFY(again.handshake());
}

// A device that leaves with its last answer: not before the host has read it (the system would
// throw it away with the port), then at once, alias and all; its next power-on brings it back.
void TestDevSim::leavesOnceTheLastAnswerIsRead()
{
    QTemporaryDir tmp;
    devsim::Options o = quick();
    o.leaveAtEnd = true;
    o.cycles = 1;
    o.cycleDelay = 0ms;
    o.aliasDir = tmp.filePath("ports").toStdString();
    o.aliasNumber = 4;
    const QString alias = tmp.filePath("ports/com4");
    // Written by the callback while the test polls it, hence atomic. It is declared before the
    // device, so it is destroyed after it and the callback's reference stays valid throughout.
    std::atomic<long> doneImage{-1};  // the next power-on clears the counts at once
    o.onDone = [&](const devsim::Summary &s) { doneImage = long(s.imageBytes); };
    devsim::Device dev(o);
    dev.start();
    const std::string first = dev.slavePath();
    Host host(alias.toStdString());
    QVERIFY(host.handshake());
    QVERIFY(acked(host.exchange(HexRecord(0, 0, "\x01"))));
    QVERIFY(host.send(":00000001FF\r"));
    // A host slow to read: the device waits for it, however long.
    QTest::qSleep(300);
    // The final answer has been left unread for 300 ms by now, so a device that left on a timer
    // shorter than that would be caught here.
    QVERIFY(!dev.unplugged());
    QVERIFY(acked(host.answer()));
    host.readFor(10000);  // until the line ends
    QVERIFY(host.failed());
    QVERIFY(WaitUntil([&] { return doneImage == 1; }));

    // Both conditions are needed: the device is plugged in before it leaves as well, and the cycle
    // number tells the second unit from the first.
    QVERIFY(WaitUntil([&] { return !dev.unplugged() && dev.summary().cycle == 2; }));
    // The host comes back by way of the alias, which has to point to the new port by now; the
    // first path is no longer the device's.
    QVERIFY(dev.slavePath() != first);
    QCOMPARE(linkTarget(alias), QString::fromStdString(dev.slavePath()));
    Host again(alias.toStdString());
    QVERIFY(again.handshake());
}

void TestDevSim::replugMovesTheAlias()
{
    QTemporaryDir tmp;
    devsim::Options o = quick();
    // With this set, powering on a running device first takes its port away and brings a new one
    // 100 ms later.
    o.replug = 100ms;
    o.aliasDir = tmp.filePath("ports").toStdString();
    o.aliasNumber = 3;
    const QString alias = tmp.filePath("ports/com3");
    {
        devsim::Device dev(o);
        dev.start();
        const std::string first = dev.slavePath();
        QCOMPARE(linkTarget(alias), QString::fromStdString(first));
        Host host(alias.toStdString());
        QVERIFY(host.handshake());

        // Taken before the power-on, so the measured time covers the whole absence and can't come
        // out shorter than the 100 ms.
        const auto off = Clock::now();
        dev.powerOn();
        host.readFor(2000);
        QVERIFY(host.failed());
        QVERIFY(dev.unplugged());
        QVERIFY(WaitUntil([&] { return !dev.unplugged(); }));
        QVERIFY(msSince(off) >= 100);
        QCOMPARE(linkTarget(alias), QString::fromStdString(dev.slavePath()));
        Host again(alias.toStdString());
        QVERIFY(again.handshake());
    }
    // The inner block has destroyed the device by now, so this checks that its end removes the
    // alias without an explicit stop().
    QVERIFY(!exists(alias));
}

void TestDevSim::aliasMadeAndRemoved()
{
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("config/ostra-bootloader/ports");
    const QString alias = dir + "/com12";
    QVERIFY(QDir().mkpath(dir));
    // A dangling link left in the alias's place, as after a run that ended without tidying up.
    // start() is expected to replace it.
    QVERIFY(QFile::link("/nowhere", alias));

    devsim::Options o = quick();
    o.aliasDir = dir.toStdString();
    o.aliasNumber = 12;
    devsim::Device dev(o);
    dev.start();
    QCOMPARE(linkTarget(alias), QString::fromStdString(dev.slavePath()));
    dev.stop();
    QVERIFY(!exists(alias));

    // A link someone else re-pointed meanwhile is theirs: left alone.
    dev.start();
    QVERIFY(QFile::remove(alias));
    QVERIFY(QFile::link("/elsewhere", alias));
    dev.stop();
    QCOMPARE(linkTarget(alias), QString("/elsewhere"));

    // A real file in the link's place is never replaced.
    QVERIFY(QFile::remove(alias));
    QFile plain(alias);
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    devsim::Device other(o);
    // start() has to report the obstacle by throwing, and the file has to be left as it was.
    QVERIFY_THROWS_EXCEPTION(std::exception, other.start());
    QVERIFY(QFileInfo(alias).isFile());
}

void TestDevSim::resetOnOpen()
{
    devsim::Options o = quick();
    o.powerOnAtStart = false;
    o.resetOnOpen = true;
    o.resetDelay = 80ms;
    devsim::Device dev(o);
    dev.start();
    for (int open = 0; open < 2; ++open) {
        // Not straight after the close: a close and reopen between two polls goes unseen.
        std::this_thread::sleep_for(30ms);
        // Taken before the port is opened, so the time measured can't be shorter than the reset
        // delay. Stamped after the open, a correct device might seem to prompt too early.
        const auto t = Clock::now();
        Host host(dev.slavePath());
        const QByteArray first = host.readUntil([](const QByteArray &b) { return !b.isEmpty(); }, 2000);
        // Prompts only (more than one when this thread was kept waiting past a prompt period).
        QVERIFY2(!first.isEmpty() && first.count('?') == first.size(),
                 qPrintable(QString("open %1: %2").arg(open).arg(first.toHex())));
        QVERIFY(msSince(t) >= 80);
        // The prompts read above are used up, so this waits for a further one. The device repeats
        // its prompt until it gets its "1".
        QVERIFY(host.handshake());
        QVERIFY(acked(host.exchange(HexRecord(0, 0, "\x01"))));
    }
}

void TestDevSim::pacing_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("flashUs");
    QTest::addColumn<int>("latencyUs");
    QTest::addColumn<int>("frames");
    QTest::newRow("19200 baud") << 19200 << 0 << 0 << 12;
    QTest::newRow("19200 baud and flash time") << 19200 << 4000 << 0 << 12;
    QTest::newRow("flash time alone") << 0 << 8000 << 0 << 12;
    QTest::newRow("115200 baud and an adapter's latency") << 115200 << 0 << 6000 << 12;
    // Long enough for the device to learn how late its wake-ups are and aim early by that.
    QTest::newRow("115200 baud, 200 frames") << 115200 << 0 << 0 << 200;
}

void TestDevSim::pacing()
{
    QFETCH(int, baud);
    QFETCH(int, flashUs);
    QFETCH(int, latencyUs);
    QFETCH(int, frames);
    devsim::Options o = quick();
    o.baud = baud;
    o.flashUs = flashUs;
    o.latencyUs = latencyUs;
    devsim::Device dev(o);
    dev.start();
    Host host(dev.slavePath());
    QVERIFY(host.handshake());

    // The answer can never come before the frame and the answer would have crossed the line.
    const auto start = Clock::now();
    std::chrono::microseconds ideal{0};
    for (int i = 0; i < frames; ++i) {
        const QByteArray line = HexRecord(0, quint16(i * 4), pattern(4, i)) + '\r';
        // line already holds its CR, and the 2 stands for ACK and XON. A 4-byte record is 20
        // characters, so 22 * 10 = 220 bits: 11458 µs at 19200 baud and 1909 µs at 115200.
        // Division rounds down, which keeps this a lower bound. Baud 0 means no line time and must
        // not reach the division.
        const auto least = std::chrono::microseconds(flashUs + latencyUs)
                           + (baud ? std::chrono::microseconds((line.size() + 2) * 10 * 1000000LL / baud) : 0us);
        ideal += least;
        const auto sent = Clock::now();
        QVERIFY(host.send(line));
        QVERIFY(acked(host.answer()));
        QVERIFY(Clock::now() - sent >= least);
    }
    QVERIFY(Clock::now() - start >= ideal);
}

void TestDevSim::pacingSleeps()
{
    // Paced like a 115200-baud line, a device waits for each answer asleep: many of them share a
    // few cores with the hosts they serve. Awake it would be on a CPU for about all of the line's
    // time; asleep for a small part of it, on a slow machine or under a sanitizer too (a few
    // hundred µs a frame there, against the line's 4 ms).
    devsim::Options o = quick();
    o.baud = 115200;
    devsim::Device dev(o);
    dev.start();
    Host host(dev.slavePath());
    QVERIFY(host.handshake());
    const int frames = 300;
    // Built before the clock starts, so the timed loop holds nothing but the exchanges.
    QList<QByteArray> lines;
    for (int i = 0; i < frames; ++i)
        lines << HexRecord(0, quint16(i * 16), pattern(16, i));
    const auto start = Clock::now();
    const qint64 processBefore = cpuUs(RUSAGE_SELF), hostBefore = cpuUs(RUSAGE_THREAD);
    for (const QByteArray &line : lines)
        QVERIFY(acked(host.exchange(line)));
    // The CPU time of the whole process less that of this thread, which plays the host, leaves
    // what the device used.
    const qint64 deviceUs = (cpuUs(RUSAGE_SELF) - processBefore) - (cpuUs(RUSAGE_THREAD) - hostBefore);
    const qint64 wallUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    // What the line takes: each frame, CR included, and its two-byte answer, ten bits a character.
    const qint64 lineUs = qint64(lines[0].size() + 3) * 10 * 1'000'000 / 115200 * frames;
    qInfo("paced device: %lld µs CPU a frame in %lld µs a frame (the line's %lld µs)", deviceUs / frames,
          wallUs / frames, lineUs / frames);
    // Paced: the line's time is waited out (a wake-up may be aimed a little early).
    QVERIFY2(wallUs * 10 >= lineUs * 9, qPrintable(QString::number(wallUs / frames)));
    // Asleep while it waits: on a CPU for less than half of the line's time.
    QVERIFY2(deviceUs * 2 < lineUs, qPrintable(QString::number(deviceUs / frames)));
}

void TestDevSim::cyclesPowerOnAgain()
{
    QTemporaryDir tmp;
    devsim::Options o = quick();
    // Counts the power-ons after the first, so three units in all. %n in the file name becomes the
    // unit's number, from 1 to 3.
    o.cycles = 2;
    o.cycleDelay = 150ms;
    o.outPath = tmp.filePath("unit-%n.bin").toStdString();
    std::mutex lock;
    std::vector<devsim::UnitRecord> units;
    // The callback may run while the test looks at units, so both sides take the lock. units and
    // lock are declared before the device and so outlive it.
    o.onUnitEnd = [&](const devsim::UnitRecord &r) {
        std::lock_guard guard(lock);
        units.push_back(r);
    };
    auto ended = [&] {
        std::lock_guard guard(lock);
        return int(units.size());
    };
    devsim::Device dev(o);
    dev.start();
    Host host(dev.slavePath());

    // One device after another on a port that stays open: each comes a cycle delay after the last.
    Clock::time_point doneAt{};
    for (int unit = 1; unit <= 3; ++unit) {
        QVERIFY(host.handshake());
        if (unit > 1)
            QVERIFY2(msSince(doneAt) >= 150, qPrintable(QString::number(msSince(doneAt))));
        QCOMPARE(dev.summary().cycle, long(unit));
        QVERIFY(acked(host.exchange(HexRecord(0, 0x100, pattern(16, unit)))));
        QVERIFY(acked(host.exchange(":00000001FF")));
        doneAt = Clock::now();
        // The unit's end is reported after its answer, so the file is read once the record has
        // arrived. The file holds just the 16 bytes written at 0x100, with no padding before them.
        QVERIFY(WaitUntil([&] { return ended() == unit; }, 2000));
        QFile image(tmp.filePath(QStringLiteral("unit-%1.bin").arg(unit)));
        QVERIFY(image.open(QIODevice::ReadOnly));
        QCOMPARE(image.readAll(), pattern(16, unit));
    }
    // Two cycles after the first power-on: no fourth device.
    QVERIFY(host.readFor(400).isEmpty());
    QCOMPARE(dev.summary().cycle, 3L);

    dev.stop();
    QCOMPARE(units.size(), size_t(3));  // the stop ended no unit: the last one was done
    for (int i = 0; i < 3; ++i) {
        const devsim::UnitRecord &r = units[size_t(i)];
        QCOMPARE(r.summary.cycle, long(i + 1));
        QCOMPARE(r.end, devsim::UnitEnd::Done);
        QVERIFY(r.summary.done);
        QCOMPARE(r.summary.frames, 2L);
        QCOMPARE(r.summary.crc32, crc32(pattern(16, i + 1)));
        QCOMPARE(r.port, dev.slavePath());
    }
}

void TestDevSim::faultScheduleIsTheSeeds()
{
    // A seed whose first eight units between them refuse, make noise, split answers and pull the
    // adapter out.
    constexpr int Units = 8;
    // 0 stands for "none found", so the search begins at 1 and stops at the first seed that fits.
    // Searching, instead of fixing a number, keeps the test useful when the schedule's rules
    // change.
    std::uint64_t seed = 0;
    for (std::uint64_t s = 1; s < 100000 && !seed; ++s) {
        QString all;
        for (long c = 1; c <= Units; ++c)
            all += QString::fromStdString(devsim::FaultSchedule(s).plan(c).faults) + '+';
        if (all.contains("refusals") && all.contains("noise") && all.contains("split") && all.contains("pull"))
            seed = s;
    }
    QVERIFY(seed);

    // Each run has a fresh device and fresh records. A failed QVERIFY in here leaves just the
    // lambda, so the sizes are checked again after both runs, before anything is indexed.
    auto run = [&](std::vector<devsim::UnitRecord> &units, std::vector<UnitSeen> &seen) {
        devsim::Options o = quick();
        o.faultSchedule = true;
        o.faultSeed = seed;
        // The first unit is not a cycle: 7 further power-ons make 8 units.
        o.cycles = Units - 1;
        o.cycleDelay = 20ms;
        std::mutex lock;
        o.onUnitEnd = [&](const devsim::UnitRecord &r) {
            std::lock_guard guard(lock);
            units.push_back(r);
        };
        devsim::Device dev(o);
        dev.start();
        seen = hostUnits(dev, Units);
        // The host may have its last answer before the device has reported the unit, so all
        // records are awaited before the stop.
        QVERIFY(WaitUntil([&] {
            std::lock_guard guard(lock);
            return units.size() == size_t(Units);
        }));
        dev.stop();
    };
    std::vector<devsim::UnitRecord> first, second;
    std::vector<UnitSeen> seenFirst, seenSecond;
    run(first, seenFirst);
    run(second, seenSecond);
    QCOMPARE(int(seenFirst.size()), Units);
    QCOMPARE(int(first.size()), Units);
    QCOMPARE(int(second.size()), Units);

    for (int i = 0; i < Units; ++i) {
        const devsim::UnitRecord &a = first[size_t(i)], &b = second[size_t(i)];
        const devsim::UnitPlan plan = devsim::FaultSchedule(seed).plan(i + 1);
        const QString at = QStringLiteral("unit %1 (%2)").arg(i + 1).arg(QString::fromStdString(plan.faults));
        // The device's record agrees with what the host saw ...
        QCOMPARE(a.summary.cycle, long(i + 1));
        QCOMPARE(a.faults, plan.faults);
        QVERIFY2(a.end == (seenFirst[size_t(i)].pulled ? devsim::UnitEnd::Pulled : devsim::UnitEnd::Done), qPrintable(at));
        // A pulled unit must end after exactly the number of frames its plan names.
        if (a.end == devsim::UnitEnd::Pulled)
            QVERIFY2(a.summary.frames == plan.unplugAfter, qPrintable(at));
        QVERIFY2(a.summary.frames == seenFirst[size_t(i)].frames, qPrintable(at));
        QVERIFY2(a.summary.refused == seenFirst[size_t(i)].refused, qPrintable(at));
        // No line may be refused more than three times in a row, so a host that keeps resending
        // gets through.
        QVERIFY2(seenFirst[size_t(i)].longestRefusalRun <= 3, qPrintable(at));
        if (a.end == devsim::UnitEnd::Done)
            QVERIFY2(a.summary.accepted == 7 && a.summary.imageBytes == 48, qPrintable(at));
        // ... and the same seed makes the same units.
        QCOMPARE(b.faults, a.faults);
        QCOMPARE(b.end, a.end);
        // What depends on the protocol alone is compared. Times are left out, as they differ from
        // run to run even with the same seed.
        QVERIFY2(b.summary.frames == a.summary.frames && b.summary.refused == a.summary.refused
                     && b.summary.accepted == a.summary.accepted && b.summary.bytes == a.summary.bytes
                     && b.summary.crc32 == a.summary.crc32,
                 qPrintable(at));
    }
    // Another seed, other units.
    QString mine, other;
    // Compared over 40 units and not 8, as neighbouring seeds could happen to agree on a short
    // stretch.
    for (long c = 1; c <= 40; ++c) {
        mine += QString::fromStdString(devsim::FaultSchedule(seed).plan(c).faults) + ' ';
        other += QString::fromStdString(devsim::FaultSchedule(seed + 1).plan(c).faults) + ' ';
    }
    QVERIFY(mine != other);
}

void TestDevSim::program()
{
    QTemporaryDir tmp;
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the program's config directory into the temporary one, so the alias link is made
    // there and the user's own ports are left alone.
    env.insert("XDG_CONFIG_HOME", tmp.filePath("config"));
    proc.setProcessEnvironment(env);
    const QString out = tmp.filePath("image.bin"), stats = tmp.filePath("stats.json");
    proc.start(OSTRA_DEVSIM_EXE, {"--prompt-ms", "10", "--once", "--out", out, "--format", "bin", "--stats", stats,
                                  "--alias", "7", "--nak-every", "4"});
    QVERIFY(proc.waitForStarted());
    QVERIFY(proc.waitForReadyRead(5000));
    // The program's first line of output is the path of its port, so the test has to read it
    // before it can connect.
    const QString port = QString::fromUtf8(proc.readLine()).trimmed();
    QVERIFY(port.startsWith('/'));
    const QString alias = tmp.filePath("config/ostra-bootloader/ports/com7");
    QCOMPARE(linkTarget(alias), port);

    Host host(alias.toStdString());
    QVERIFY(host.handshake());
    Expected want;
    long frames = 0;
    qsizetype bytes = 0;
    for (int i = 0; i < 6; ++i) {
        const QByteArray data = i < 5 ? pattern(16, i) : QByteArray();
        const QByteArray line = HexRecord(i < 5 ? 0 : 1, quint16(0x200 + i * 16), data);
        // With --nak-every 4 the fourth frame is refused and sent again, 7 frames in all. The
        // limit of 20 ends the loop if the program stops answering.
        do {
            ++frames;
            bytes += line.size() + 1;
        } while (!acked(host.exchange(line)) && frames < 20);
        // The end-of-file record is fed as type 0 with no data, which adds nothing to the expected
        // image.
        want.feed(0, quint16(0x200 + i * 16), data);
    }
    // Nothing tells the program to stop: --once makes it exit by itself after the first finished
    // unit, with its results written.
    QVERIFY(proc.waitForFinished(5000));
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 0);

    const QByteArray image = want.image();
    const QString done = QString::fromUtf8(proc.readAllStandardOutput()).trimmed();
    // Anchored at both ends, so a missing, renamed or additional field fails the match and not
    // just a wrong number.
    const QRegularExpression re(
        "^done frames=(\\d+) resends=(\\d+) accepted=(\\d+) refused=(\\d+) bytes=(\\d+) image_bytes=(\\d+) "
        "base=0x([0-9A-F]{8}) crc32=([0-9A-F]{8})$");
    const QRegularExpressionMatch m = re.match(done);
    QVERIFY2(m.hasMatch(), qPrintable(done));
    QCOMPARE(m.captured(1).toLong(), frames);
    QCOMPARE(m.captured(2).toLong(), frames - 6);
    QCOMPARE(m.captured(3).toLong(), 6L);
    QCOMPARE(m.captured(4).toLong(), frames - 6);
    QCOMPARE(m.captured(5).toLongLong(), qlonglong(bytes));
    QCOMPARE(m.captured(6).toLongLong(), qlonglong(image.size()));
    QCOMPARE(m.captured(7).toUInt(nullptr, 16), 0x200u);
    QCOMPARE(m.captured(8).toUInt(nullptr, 16), crc32(image));

    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), image);
    QFile js(stats);
    QVERIFY(js.open(QIODevice::ReadOnly));
    const QJsonObject o = QJsonDocument::fromJson(js.readAll()).object();
    QCOMPARE(o.value("done").toBool(), true);
    QCOMPARE(o.value("frames").toInteger(), qint64(frames));
    QCOMPARE(quint32(o.value("crc32").toInteger()), crc32(image));
    QVERIFY(!exists(alias));
}

void TestDevSim::programDevicesInCycles()
{
    // A station's bench in one process: two devices on their own ports and COM numbers, each
    // taking two units, every image and every unit on record.
    QTemporaryDir tmp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", tmp.filePath("config"));
    const QString record = tmp.filePath("units.jsonl");
    // %d becomes the device's number and %n the unit's, which keeps the four images apart. The
    // aliases count up from the given one: 40 and 41.
    auto proc = StartProgram(OSTRA_DEVSIM_EXE,
                             {"--prompt-ms", "10", "--devices", "2", "--alias", "40", "--cycles", "1", "--cycle-delay",
                              "20", "--out", tmp.filePath("image-%d-%n.bin"), "--record", record, "--once"},
                             env);
    QStringList ports;
    // The two port lines may come in separate reads. No more than two are taken, so the "done"
    // lines are left for FinishProgram to collect.
    while (ports.size() < 2 && proc->waitForReadyRead(5000))
        while (proc->canReadLine() && ports.size() < 2)
            ports << QString::fromUtf8(proc->readLine()).trimmed();
    QCOMPARE(ports.size(), 2);
    QVERIFY(ports[0] != ports[1]);
    for (int d = 0; d < 2; ++d)
        QCOMPARE(linkTarget(tmp.filePath(QStringLiteral("config/ostra-bootloader/ports/com%1").arg(40 + d))), ports[d]);

    // The second device first: they are independent.
    for (int d : {1, 0}) {
        Host host(ports[d].toStdString());
        for (int unit = 1; unit <= 2; ++unit) {
            QVERIFY(host.handshake());
            // The seeds are 1, 2, 11 and 12, so all four images differ and a mix-up of devices or
            // units would show in the contents and the CRCs.
            QVERIFY(acked(host.exchange(HexRecord(0, 0, pattern(8, d * 10 + unit)))));
            QVERIFY(acked(host.exchange(":00000001FF")));
        }
    }
    const ProgramEnd end = FinishProgram(*proc, 5000);
    QVERIFY2(end.code == 0, end.err.constData());

    const QStringList done = QString::fromUtf8(end.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(done.size(), 4);
    const QRegularExpression line("^done device=([12]) cycle=([12]) frames=2 resends=0 accepted=2 refused=0 "
                                  "bytes=\\d+ image_bytes=8 base=0x00000000 crc32=([0-9A-F]{8})$");
    QFile units(record);
    QVERIFY(units.open(QIODevice::ReadOnly));
    const QList<QByteArray> records = units.readAll().split('\n');
    QCOMPARE(records.size(), 5);  // and an empty piece after the last line end
    for (int d = 0; d < 2; ++d) {
        for (int unit = 1; unit <= 2; ++unit) {
            const QByteArray data = pattern(8, d * 10 + unit);
            const QString crc = QStringLiteral("%1").arg(crc32(data), 8, 16, QLatin1Char('0')).toUpper();
            // Exactly one line must have the full format, the right device and cycle, and the CRC
            // of that unit's data. The lines are not expected in a fixed order, as the devices
            // finish independently.
            QCOMPARE(done.filter(line).filter(QStringLiteral("device=%1 cycle=%2 ").arg(d + 1).arg(unit))
                         .filter(crc).size(),
                     1);
            QFile image(tmp.filePath(QStringLiteral("image-%1-%2.bin").arg(d + 1).arg(unit)));
            QVERIFY(image.open(QIODevice::ReadOnly));
            QCOMPARE(image.readAll(), data);
            int found = 0;
            for (const QByteArray &r : records) {
                // The empty piece at the end parses to an empty object, whose device reads as 0,
                // so it matches no unit and is skipped.
                const QJsonObject o = QJsonDocument::fromJson(r).object();
                if (o.value("device").toInt() != d + 1 || o.value("cycle").toInt() != unit)
                    continue;
                ++found;
                QCOMPARE(o.value("port").toString(), ports[d]);
                QCOMPARE(o.value("result").toString(), QStringLiteral("done"));
                QCOMPARE(o.value("end").toString(), QStringLiteral("done"));
                QCOMPARE(o.value("frames").toInt(), 2);
                QCOMPARE(o.value("accepted").toInt(), 2);
                QCOMPARE(o.value("refused").toInt(), 0);
                QCOMPARE(quint32(o.value("crc32").toInteger()), crc32(data));
            }
            QCOMPARE(found, 1);
        }
    }
    for (int d = 0; d < 2; ++d)
        QVERIFY(!exists(tmp.filePath(QStringLiteral("config/ostra-bootloader/ports/com%1").arg(40 + d))));
}

void TestDevSim::programSignals()
{
    QTemporaryDir tmp;
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", tmp.filePath("config"));
    proc.setProcessEnvironment(env);
    proc.start(OSTRA_DEVSIM_EXE, {"--prompt-ms", "10", "--no-power-on", "--alias", "8"});
    QVERIFY(proc.waitForStarted());
    QVERIFY(proc.waitForReadyRead(5000));
    // The port's own path is used here and not the alias, as the test later checks that this very
    // path disappears.
    const std::string port = proc.readLine().trimmed().toStdString();
    const QString alias = tmp.filePath("config/ostra-bootloader/ports/com8");
    QVERIFY(exists(alias));

    Host host(port);
    QVERIFY(host.readFor(100).isEmpty());  // off until powered on
    ::kill(pid_t(proc.processId()), SIGUSR1);
    // SIGUSR1 acts as the power switch: the silence before it and the prompt after it belong
    // together. SIGUSR2 then pulls the adapter out, which the host sees as the end of the line.
    QVERIFY(host.handshake());
    ::kill(pid_t(proc.processId()), SIGUSR2);
    host.readFor(2000);
    QVERIFY(host.failed());
    QVERIFY(WaitUntil([&] { return !exists(QString::fromStdString(port)); }));
    ::kill(pid_t(proc.processId()), SIGTERM);
    QVERIFY(proc.waitForFinished(5000));
    // NormalExit together with code 0 shows that SIGTERM was handled and the program left in
    // order; an unhandled signal would count as a crash exit. The alias check after it depends on
    // that orderly end.
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 0);
    QVERIFY(!exists(alias));
}

void TestDevSim::programHelpAndErrors()
{
    QProcess help;
    help.start(OSTRA_DEVSIM_EXE, {"--help"});
    QVERIFY(help.waitForFinished(5000));
    QCOMPARE(help.exitCode(), 0);
    const QString text = QString::fromUtf8(help.readAllStandardOutput());
    // Each name is looked for with a space after it, so that --noise isn't satisfied by
    // --noise-ff, nor --reset-delay or --cycle-delay by a longer name.
    for (const char *name : {"--prompt-ms", "--no-power-on", "--reset-on-open", "--reset-delay", "--nak-every",
                             "--split", "--noise", "--flood", "--both", "--flash-us", "--baud", "--silent-after",
                             "--unplug-after", "--replug", "--out", "--format", "--alias", "--once", "--stats",
                             "--noise-ff", "--latency-us", "--cycles", "--cycle-delay", "--fault-schedule", "--record",
                             "--devices"})
        QVERIFY2(text.contains(QLatin1String(name) + ' '), name);

    // Each entry pairs arguments with a part of the message they must cause. Several are valid one
    // by one and clash together: alias 998 with 3 devices would need COM numbers 998, 999 and
    // 1000.
    const QList<std::pair<QStringList, QString>> bad = {
        {{"--format", "elf"}, "--format is bin or hex"},
        {{"--nak-every", "-1"}, "--nak-every wants"},
        {{"--alias", "0"}, "--alias wants"},
        {{"--baud", "fast"}, "--baud wants"},
        {{"--latency-us", "-5"}, "--latency-us wants"},
        {{"--cycles", "2", "--out", "image.bin"}, "--out needs %n with --cycles"},
        {{"--devices", "2", "--out", "image-%n.bin"}, "--out needs %d with --devices"},
        {{"--devices", "2", "--stats", "stats.json"}, "--stats needs %d with --devices"},
        {{"--devices", "0"}, "--devices wants"},
        {{"--alias", "998", "--devices", "3"}, "goes past COM999"},
        {{"--fault-schedule", "seven"}, "--fault-schedule wants"},
        {{"--fault-schedule", "7", "--noise"}, "--fault-schedule and --noise exclude each other"},
    };
    for (const auto &[args, says] : bad) {
        auto p = StartProgram(OSTRA_DEVSIM_EXE, args);
        const ProgramEnd end = FinishProgram(*p, 5000);
        // Bad arguments have an exit code of their own, 2, apart from the 0 of a finished run.
        QVERIFY2(end.code == 2, qPrintable(args.join(' ')));
        QVERIFY2(end.err.contains(says.toUtf8()), end.err.constData());
        QVERIFY(end.out.isEmpty());  // no port line: nothing was started
    }
}

QTEST_GUILESS_MAIN(TestDevSim)
#include "test_devsim.moc"
