#include "DeviceSim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace devsim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::size_t kMaxFrame = 63;                    // CR included
constexpr std::size_t kHostBytesCap = std::size_t{64} << 20;
constexpr std::chrono::milliseconds kHupPoll{5};

std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t *p, std::size_t n)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    for (std::size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Sparse memory: 64 KiB pages with a presence bitmap, so 16 MiB costs 256 pages, not 16M nodes.
class Image {
public:
    static constexpr unsigned kPageBits = 16;
    static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;

    void clear()
    {
        pages_.clear();
        count_ = 0;
    }

    void put(std::uint32_t addr, std::uint8_t v)
    {
        auto &slot = pages_[addr >> kPageBits];
        if (!slot)
            slot = std::make_unique<Page>();
        const std::uint32_t off = addr & (kPageSize - 1);
        std::uint64_t &word = slot->present[off >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (off & 63);
        if (!(word & bit)) {
            word |= bit;
            ++count_;
        }
        slot->data[off] = v;
    }

    std::uint64_t count() const { return count_; }

    std::uint32_t lowest() const
    {
        if (pages_.empty())
            return 0;
        const auto &[index, page] = *pages_.begin();
        for (std::size_t w = 0; w < page->present.size(); ++w)
            if (page->present[w])
                return (index << kPageBits) + std::uint32_t(w * 64 + std::countr_zero(page->present[w]));
        return index << kPageBits;
    }

    std::uint32_t highest() const
    {
        if (pages_.empty())
            return 0;
        const auto &[index, page] = *pages_.rbegin();
        for (std::size_t w = page->present.size(); w-- > 0;)
            if (page->present[w])
                return (index << kPageBits) + std::uint32_t(w * 64 + 63 - std::countl_zero(page->present[w]));
        return index << kPageBits;
    }

    std::uint64_t span() const { return count_ ? std::uint64_t(highest()) - lowest() + 1 : 0; }

    // The bytes from the lowest to the highest address, gaps as 0xFF, in chunks: f(data, length).
    template <class F>
    void forEachChunk(F &&f) const
    {
        if (!count_)
            return;
        static const std::vector<std::uint8_t> blank(kPageSize, 0xFF);
        const std::uint64_t lo = lowest(), hi = highest();
        std::uint64_t at = lo;
        for (const auto &[index, page] : pages_) {
            const std::uint64_t pageBase = std::uint64_t(index) << kPageBits;
            for (; at < pageBase; at += std::min<std::uint64_t>(pageBase - at, kPageSize))
                f(blank.data(), std::size_t(std::min<std::uint64_t>(pageBase - at, kPageSize)));
            const std::uint64_t end = std::min<std::uint64_t>(hi + 1, pageBase + kPageSize);
            f(page->data.data() + (at - pageBase), std::size_t(end - at));
            at = end;
        }
    }

    // Runs of present bytes, none crossing a 16-byte line: f(address, data, length).
    template <class F>
    void forEachRun(F &&f) const
    {
        for (const auto &[index, page] : pages_) {
            for (std::size_t w = 0; w < page->present.size(); ++w) {
                for (unsigned line = 0; line < 4; ++line) {
                    const unsigned bits = unsigned(page->present[w] >> (line * 16)) & 0xFFFF;
                    if (!bits)
                        continue;
                    const std::size_t first = w * 64 + line * 16;
                    for (unsigned i = 0; i < 16;) {
                        if (!(bits >> i & 1)) {
                            ++i;
                            continue;
                        }
                        unsigned j = i;
                        while (j < 16 && (bits >> j & 1))
                            ++j;
                        f((index << kPageBits) + std::uint32_t(first + i), page->data.data() + first + i,
                          std::size_t(j - i));
                        i = j;
                    }
                }
            }
        }
    }

private:
    struct Page {
        Page() { data.fill(0xFF); }
        std::array<std::uint8_t, kPageSize> data;
        std::array<std::uint64_t, kPageSize / 64> present{};
    };
    std::map<std::uint32_t, std::unique_ptr<Page>> pages_;
    std::uint64_t count_ = 0;
};

struct Record {
    std::uint8_t type = 0;
    std::uint16_t offset = 0;
    std::vector<std::uint8_t> data;
};

int hexDigit(std::uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A frame is ":" + hex pairs + CR. Lengths of the address records are fixed; anything else is refused.
std::optional<Record> parseRecord(const std::string &frame)
{
    if (frame.size() < 2 || frame.front() != ':' || std::uint8_t(frame.back()) != kCr)
        return std::nullopt;
    const std::size_t digits = frame.size() - 2;
    if (digits % 2 || digits < 10)
        return std::nullopt;
    std::vector<std::uint8_t> raw(digits / 2);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const int hi = hexDigit(std::uint8_t(frame[1 + 2 * i])), lo = hexDigit(std::uint8_t(frame[2 + 2 * i]));
        if (hi < 0 || lo < 0)
            return std::nullopt;
        raw[i] = std::uint8_t(hi << 4 | lo);
    }
    if (raw[0] != raw.size() - 5)
        return std::nullopt;
    std::uint8_t sum = 0;
    for (std::uint8_t b : raw)
        sum = std::uint8_t(sum + b);
    if (sum)
        return std::nullopt;
    Record r;
    r.type = raw[3];
    r.offset = std::uint16_t(raw[1] << 8 | raw[2]);
    r.data.assign(raw.begin() + 4, raw.end() - 1);
    static constexpr int kLength[] = {-1, 0, 2, 4, 2, 4};
    if (r.type > 5 || (kLength[r.type] >= 0 && int(r.data.size()) != kLength[r.type]))
        return std::nullopt;
    return r;
}

std::string hexRecord(std::uint8_t type, std::uint16_t offset, const std::uint8_t *data, std::size_t n)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s = ":";
    std::uint8_t sum = 0;
    auto put = [&](std::uint8_t b) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
        sum = std::uint8_t(sum + b);
    };
    put(std::uint8_t(n));
    put(std::uint8_t(offset >> 8));
    put(std::uint8_t(offset));
    put(type);
    for (std::size_t i = 0; i < n; ++i)
        put(data[i]);
    put(std::uint8_t(-sum));
    s += '\n';
    return s;
}

bool writeImageFile(const Image &image, const std::string &path, bool hex)
{
    // Through a temporary name, so a watcher never reads half a file.
    const std::string tmp = path + ".part";
    std::FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    if (hex) {
        std::uint32_t upper = 0;
        std::string text;
        image.forEachRun([&](std::uint32_t addr, const std::uint8_t *p, std::size_t n) {
            if (addr >> 16 != upper) {
                upper = addr >> 16;
                const std::uint8_t ext[2] = {std::uint8_t(upper >> 8), std::uint8_t(upper)};
                text += hexRecord(4, 0, ext, 2);
            }
            text += hexRecord(0, std::uint16_t(addr), p, n);
            if (text.size() > (1u << 16)) {
                std::fwrite(text.data(), 1, text.size(), f);
                text.clear();
            }
        });
        text += hexRecord(1, 0, nullptr, 0);
        std::fwrite(text.data(), 1, text.size(), f);
    } else {
        image.forEachChunk([&](const std::uint8_t *p, std::size_t n) { std::fwrite(p, 1, n, f); });
    }
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

void setCloexec(int fd)
{
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void setNonblock(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

[[noreturn]] void throwErrno(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

enum class Phase { Off, Prompt, Flood, Boot, Done };

} // namespace

struct Device::Impl {
    explicit Impl(Options o) : opt(std::move(o))
    {
        if (opt.promptInterval < 1ms)
            opt.promptInterval = 1ms;
    }

    Options opt;

    // What callers see; the device thread writes it under mu.
    mutable std::mutex mu;
    std::condition_variable doneCv;
    Summary shown;
    Image image;                          // read by the thread without mu, written under it
    std::vector<std::uint32_t> turnaround;  // µs
    std::vector<std::uint8_t> host;
    std::string slave;
    bool isUnplugged = true;

    std::atomic<bool> stopReq{false}, powerReq{false}, unplugReq{false};
    int wake[2] = {-1, -1};
    std::thread thread;
    std::string aliasTarget;  // what our link points at; a link re-pointed by someone else stays

    // The device thread's own.
    int master = -1;
    bool hup = true;
    Phase phase = Phase::Off;
    Summary work;
    Clock::time_point nextPrompt{};
    std::optional<Clock::time_point> resetAt, replugAt;
    std::size_t floodLeft = 0;  // "?"s still to go, then "!"
    bool inFrame = false;
    std::string frame;
    std::size_t frameLen = 0;
    Clock::time_point frameStart{};
    std::string lastFrame;
    bool lastRefused = false;
    std::optional<Clock::time_point> lastXon;
    long answered = 0;
    std::uint32_t base = 0;
    bool segmented = false;
    std::optional<Clock::time_point> firstFrame;
    std::uint32_t rng = 0x9E3779B9u;

    // --- requests from other threads -----------------------------------------------------------

    void poke()
    {
        if (wake[1] >= 0) {
            const char c = 1;
            [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
        }
    }

    void drainWake()
    {
        char buf[64];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
    }

    bool requestPending() const { return stopReq || powerReq || unplugReq; }

    static constexpr auto SpinWindow = std::chrono::microseconds(400);

    // Waits until t; false when a request (stop, power-on, unplug) cuts the wait short.
    bool sleepUntil(Clock::time_point t)
    {
        for (;;) {
            if (requestPending())
                return false;
            const auto now = Clock::now();
            if (now >= t)
                return true;
            if (t - now > 3ms) {
                pollfd p{wake[0], POLLIN, 0};
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now - 2ms).count();
                if (::poll(&p, 1, int(std::min<long long>(ms, INT_MAX))) > 0)
                    drainWake();
                continue;
            }
            // A sleeping thread wakes late (timer slack, an idle CPU, a virtual one more so): sleep to
            // just short of the deadline and spin the rest, so that pacing says what a line would.
            if (t - now <= SpinWindow)
                continue;
#if defined(__linux__)
            // steady_clock is CLOCK_MONOTONIC here; an absolute deadline keeps pacing free of drift.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((t - SpinWindow).time_since_epoch()).count();
            timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
#else
            std::this_thread::sleep_until(t - SpinWindow);
#endif
        }
    }

    // --- the port ------------------------------------------------------------------------------

    void plugIn()
    {
        int m = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m < 0)
            throwErrno("posix_openpt");
        std::string path;
        {
            static std::mutex ptsnameLock;  // ptsname's buffer is shared
            std::lock_guard lock(ptsnameLock);
            const char *name = (::grantpt(m) == 0 && ::unlockpt(m) == 0) ? ::ptsname(m) : nullptr;
            if (name)
                path = name;
        }
        if (path.empty()) {
            const int e = errno;
            ::close(m);
            errno = e;
            throwErrno("ptsname");
        }
        setCloexec(m);
        setNonblock(m);
        // Raw before anyone opens it, so nothing is echoed back; opening and closing it once also
        // makes POLLHUP on the master tell whether the host holds the port.
        const int s = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (s < 0) {
            const int e = errno;
            ::close(m);
            errno = e;
            throwErrno("open pty slave");
        }
        termios t{};
        if (::tcgetattr(s, &t) == 0) {
            ::cfmakeraw(&t);
            ::cfsetispeed(&t, B115200);
            ::cfsetospeed(&t, B115200);
            ::tcsetattr(s, TCSANOW, &t);
        }
        ::close(s);
        master = m;
        hup = true;
        // The alias first: whoever sees the port appear finds the link already pointing at it.
        std::exception_ptr aliasError;
        try {
            pointAlias(path);
        } catch (...) {
            aliasError = std::current_exception();
        }
        {
            std::lock_guard lock(mu);
            slave = path;
            isUnplugged = false;
        }
        if (aliasError)
            std::rethrow_exception(aliasError);
    }

    void pullOut()
    {
        {
            std::lock_guard lock(mu);  // before the close, so whoever sees the line end sees this
            isUnplugged = true;
        }
        if (master >= 0)
            ::close(master);
        master = -1;
        hup = true;
        phase = Phase::Off;
        inFrame = false;
        resetAt.reset();
        replugAt.reset();
    }

    // Answers already sent were on the wire before the adapter went (or the device stopped):
    // closing the master would throw away what the host has not read yet, so wait briefly until it has.
    void letHostRead(bool interruptible)
    {
        if (!listening())
            return;
        std::string path;
        {
            std::lock_guard lock(mu);
            path = slave;
        }
        const int s = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (s < 0)
            return;
        // The kernel moves written bytes into the slave's queue a moment after write() returns, so
        // an empty queue counts only once it has stayed empty for a few ms.
        const auto giveUp = Clock::now() + 200ms;
        auto emptySince = Clock::now();
        int queued = 0;
        while (::ioctl(s, FIONREAD, &queued) == 0 && Clock::now() < giveUp && !(interruptible && requestPending())) {
            const auto now = Clock::now();
            if (queued > 0)
                emptySince = now;
            else if (now - emptySince >= 5ms)
                break;
            std::this_thread::sleep_for(1ms);
        }
        ::close(s);
    }

    // Whether the host holds the port, fresh from the pty rather than from the last poll.
    bool listening()
    {
        if (master < 0)
            return false;
        pollfd p{master, 0, 0};
        if (::poll(&p, 1, 0) >= 0)
            noteHup(p.revents & POLLHUP);
        return !hup;
    }

    void noteHup(bool nowHup)
    {
        if (hup && !nowHup && opt.resetOnOpen)
            resetAt = Clock::now() + opt.resetDelay;
        hup = nowHup;
    }

    // Small writes (prompts, answers). Bytes sent while nobody holds the port are lost, as on a line.
    void send(const std::string &bytes)
    {
        if (!listening())
            return;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += std::size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{master, POLLOUT, 0};
                if (::poll(&p, 1, 200) <= 0 || (p.revents & (POLLHUP | POLLERR)))
                    return;
            } else {
                return;
            }
        }
    }

    std::string aliasPath() const
    {
        return (std::filesystem::path(opt.aliasDir) / ("com" + std::to_string(opt.aliasNumber))).string();
    }

    void pointAlias(const std::string &target)
    {
        if (opt.aliasDir.empty() || opt.aliasNumber <= 0)
            return;
        std::error_code ec;
        std::filesystem::create_directories(opt.aliasDir, ec);
        const std::string link = aliasPath();
        struct stat st{};
        if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            throw std::runtime_error(link + " exists and is no link");
        // A new link renamed over the old one: the alias never goes missing while it moves.
        const std::string tmp = link + ".new" + std::to_string(::getpid());
        ::unlink(tmp.c_str());
        if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
            const int e = errno;
            ::unlink(tmp.c_str());
            errno = e;
            throwErrno(("alias " + link).c_str());
        }
        aliasTarget = target;
    }

    void removeAlias()
    {
        if (aliasTarget.empty())
            return;
        const std::string link = aliasPath();
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n >= 0 && std::string(buf, std::size_t(n)) == aliasTarget)
            ::unlink(link.c_str());
        aliasTarget.clear();
    }

    // --- power ---------------------------------------------------------------------------------

    void resetDevice()
    {
        work = Summary{};
        inFrame = false;
        frame.clear();
        lastFrame.clear();
        lastRefused = false;
        lastXon.reset();
        answered = 0;
        base = 0;
        segmented = false;
        firstFrame.reset();
        floodLeft = 0;
        resetAt.reset();
        std::lock_guard lock(mu);
        shown = Summary{};
        image.clear();
        turnaround.clear();
    }

    void powerOn(bool atStart)
    {
        resetDevice();
        if (master < 0 || (!atStart && opt.replug.count() >= 0)) {
            // The port belongs to the device (or was pulled out): it goes away and comes back new.
            pullOut();
            replugAt = Clock::now() + std::max(opt.replug, std::chrono::milliseconds{0});
            return;
        }
        beginPrompting();
    }

    void beginPrompting()
    {
        if (opt.both) {
            send("?!");
            phase = Phase::Boot;
        } else {
            phase = Phase::Prompt;
            nextPrompt = Clock::now();
        }
    }

    void promptAnswered()
    {
        publish();
        if (opt.flood) {
            floodLeft = opt.flood;
            phase = Phase::Flood;
            pumpFlood();
        } else {
            send("!");
            phase = Phase::Boot;
        }
    }

    // Never blocks: the host answers the flood with "1"s, and those must be read meanwhile.
    void pumpFlood()
    {
        static const std::string chunk(4096, '?');
        while (phase == Phase::Flood) {
            if (!listening()) {  // lost on the line
                floodLeft = 0;
                phase = Phase::Boot;
                return;
            }
            const bool bang = floodLeft == 0;
            const ssize_t n = bang ? ::write(master, "!", 1)
                                   : ::write(master, chunk.data(), std::min(floodLeft, chunk.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            if (n < 0 || bang) {
                floodLeft = 0;
                phase = Phase::Boot;
                return;
            }
            floodLeft -= std::size_t(n);
        }
    }

    // --- bytes from the host -------------------------------------------------------------------

    void readHost()
    {
        std::uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            const auto t = Clock::now();
            {
                std::lock_guard lock(mu);
                const std::size_t room = kHostBytesCap - std::min(kHostBytesCap, host.size());
                host.insert(host.end(), buf, buf + std::min(room, std::size_t(n)));
            }
            for (ssize_t i = 0; i < n; ++i) {
                onByte(buf[i], t);
                if (requestPending() || master < 0)
                    break;
            }
            publish();
            if (requestPending() || master < 0)
                return;
        }
    }

    void onByte(std::uint8_t b, Clock::time_point t)
    {
        switch (phase) {
        case Phase::Off:  // switched off: sees nothing
            return;
        case Phase::Prompt:
            if (b == '1') {
                ++work.prompts;
                promptAnswered();
            } else {
                ++work.violations;
            }
            return;
        case Phase::Flood:
        case Phase::Done:
            ++(b == '1' ? work.prompts : work.violations);
            return;
        case Phase::Boot:
            break;
        }
        if (!inFrame) {
            if (b == ':')
                beginFrame(t);
            else
                ++(b == '1' ? work.prompts : work.violations);
            return;
        }
        ++frameLen;
        if (frame.size() <= kMaxFrame)
            frame.push_back(char(b));
        if (b == kCr)
            endFrame();
    }

    void beginFrame(Clock::time_point t)
    {
        inFrame = true;
        frame.assign(1, ':');
        frameLen = 1;
        frameStart = t;
        if (!firstFrame)
            firstFrame = t;
        if (lastXon) {
            if (t < *lastXon) {
                ++work.violations;  // read before the answer went out: the host did not wait for it
            } else {
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - *lastXon).count();
                std::lock_guard lock(mu);
                turnaround.push_back(std::uint32_t(std::min<long long>(us, UINT32_MAX)));
            }
            lastXon.reset();
        }
    }

    void endFrame()
    {
        inFrame = false;
        ++work.frames;
        work.bytes += frameLen;
        const bool overlong = frameLen > kMaxFrame;
        if (overlong)
            ++work.violations;
        if (lastRefused && frame == lastFrame)
            ++work.resends;
        if (opt.silentAfter >= 0 && answered >= opt.silentAfter) {
            lastRefused = false;
            lastFrame = frame;
            return;
        }
        const std::optional<Record> record = overlong ? std::nullopt : parseRecord(frame);
        const bool refuse = opt.nakEvery > 0 && work.frames % opt.nakEvery == 0;
        const bool accept = record && !refuse;

        Clock::time_point due = Clock::now();
        if (opt.baud > 0) {
            const auto wire = std::chrono::nanoseconds((long long)(frameLen + 2) * 10 * 1'000'000'000LL / opt.baud);
            due = frameStart + wire;
        }
        due += std::chrono::microseconds(std::max(opt.flashUs, 0));
        if (!sleepUntil(due))
            return;
        if (accept)
            apply(*record);
        // Counted before the answer goes out: a host that has the answer finds it in summary().
        ++answered;
        ++(accept ? work.accepted : work.refused);
        lastRefused = !accept;
        lastFrame = frame;
        publish();
        if (!answer(accept))
            return;
        if (accept && record->type == 1)
            finish();
        if (opt.unplugAfter >= 0 && answered >= opt.unplugAfter) {
            letHostRead(true);
            pullOut();
        }
    }

    void apply(const Record &r)
    {
        switch (r.type) {
        case 0: {
            std::lock_guard lock(mu);
            for (std::size_t i = 0; i < r.data.size(); ++i) {
                // Segment addresses wrap inside their 64 KiB; linear ones run on.
                const std::uint32_t addr = segmented ? base + ((r.offset + i) & 0xFFFF)
                                                     : base + std::uint32_t(r.offset + i);
                image.put(addr, r.data[i]);
            }
            break;
        }
        case 2:
            base = std::uint32_t(r.data[0] << 8 | r.data[1]) << 4;
            segmented = true;
            break;
        case 4:
            base = std::uint32_t(r.data[0] << 8 | r.data[1]) << 16;
            segmented = false;
            break;
        default:  // 01 is handled after its answer; start addresses mean nothing to the image
            break;
        }
    }

    std::string noise()
    {
        static constexpr std::uint8_t kStray[] = {0x13, 0x00, '?', '!', 0x15, 0xFF, '\n', 'A', 0x7F, 0x18};
        std::string s;
        const int n = 1 + int(nextRandom() % 2);
        for (int i = 0; i < n; ++i)
            s += char(kStray[nextRandom() % sizeof kStray]);
        return s;
    }

    std::uint32_t nextRandom()
    {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    }

    bool answer(bool ack)
    {
        std::string out;
        if (opt.noise)
            out += noise();
        if (ack) {
            out += char(kAck);
            if (opt.splitMs >= 0) {
                send(out);
                out.clear();
                if (!sleepUntil(Clock::now() + std::chrono::milliseconds(opt.splitMs)))
                    return false;
            }
            if (opt.noise)
                out += noise();
        }
        out += char(kXon);
        if (opt.noise)
            out += noise();
        send(out);
        lastXon = Clock::now();
        return true;
    }

    void finish()
    {
        phase = Phase::Done;
        work.done = true;
        work.imageBytes = image.count();
        work.imageBase = image.count() ? image.lowest() : 0;
        std::uint32_t crc = 0xFFFFFFFFu;
        image.forEachChunk([&](const std::uint8_t *p, std::size_t n) { crc = crcUpdate(crc, p, n); });
        work.crc32 = crc ^ 0xFFFFFFFFu;
        if (firstFrame)
            work.firstFrameToDoneSec = std::chrono::duration<double>(Clock::now() - *firstFrame).count();
        if (!opt.outPath.empty() && !writeImageFile(image, opt.outPath, opt.outHex))
            std::fprintf(stderr, "ostra-devsim: cannot write %s: %s\n", opt.outPath.c_str(), std::strerror(errno));
        publish();
        doneCv.notify_all();
        if (opt.onDone)
            opt.onDone(summary());
    }

    void publish()
    {
        std::lock_guard lock(mu);
        shown = work;
    }

    Summary summary() const
    {
        std::lock_guard lock(mu);
        Summary s = shown;
        if (!turnaround.empty()) {
            std::vector<std::uint32_t> v = turnaround;
            auto at = [&v](double q) {
                const std::size_t k = std::min(v.size() - 1, std::size_t(q * double(v.size())));
                std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
                return double(v[k]);
            };
            s.turnaroundP50Us = at(0.50);
            s.turnaroundP99Us = at(0.99);
        }
        return s;
    }

    // --- the loop ------------------------------------------------------------------------------

    void run()
    {
        try {
            loop();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ostra-devsim: device stopped: %s\n", e.what());
        }
    }

    void loop()
    {
        if (opt.powerOnAtStart)
            powerOn(true);
        while (!stopReq) {
            if (unplugReq.exchange(false))
                pullOut();
            if (powerReq.exchange(false))
                powerOn(false);
            auto now = Clock::now();
            if (replugAt && now >= *replugAt) {
                replugAt.reset();
                try {
                    plugIn();
                } catch (const std::exception &e) {
                    std::fprintf(stderr, "ostra-devsim: replug: %s\n", e.what());
                }
                if (master >= 0)
                    beginPrompting();
            }
            if (resetAt && now >= *resetAt) {
                resetAt.reset();
                powerOn(false);
                continue;
            }
            if (phase == Phase::Prompt && master >= 0 && now >= nextPrompt) {
                std::string prompt = "?";
                if (opt.promptNoise) {
                    prompt += noise();
                    std::erase(prompt, '!');
                }
                send(prompt);
                nextPrompt += opt.promptInterval;
                if (nextPrompt <= now)
                    nextPrompt = now + opt.promptInterval;
            }
            waitForEvents();
        }
    }

    void waitForEvents()
    {
        const auto now = Clock::now();
        int timeout = -1;
        auto until = [&](Clock::time_point t) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(t - now, Clock::duration{0}));
            const int v = int(std::min<long long>(ms.count(), INT_MAX));
            timeout = timeout < 0 ? v : std::min(timeout, v);
        };
        if (phase == Phase::Prompt && master >= 0)
            until(nextPrompt);
        if (resetAt)
            until(*resetAt);
        if (replugAt)
            until(*replugAt);

        pollfd fds[2] = {{wake[0], POLLIN, 0}, {master, POLLIN, 0}};
        if (master < 0) {
            if (::poll(fds, 1, timeout) > 0)
                drainWake();
            return;
        }
        if (hup) {
            // POLLHUP stays up while nobody holds the port, so poll would not wait at all.
            const int nap = int(kHupPoll.count());
            if (::poll(fds, 1, timeout < 0 ? nap : std::min(timeout, nap)) > 0)
                drainWake();
            timeout = 0;
        }
        if (phase == Phase::Flood && !hup)
            fds[1].events |= POLLOUT;
        if (::poll(fds, 2, timeout) < 0)
            return;
        if (fds[0].revents)
            drainWake();
        const short ev = fds[1].revents;
        noteHup(ev & POLLHUP);  // no events at all is news too: the host has opened the port
        if (ev & POLLIN)
            readHost();
        if (phase == Phase::Flood && master >= 0)
            pumpFlood();
    }
};

Device::Device(Options options) : d(new Impl(std::move(options))) {}

Device::~Device()
{
    stop();
    delete d;
}

void Device::start()
{
    if (d->thread.joinable())
        return;
    if (d->wake[0] < 0) {
        if (::pipe(d->wake) != 0)
            throwErrno("pipe");
        for (int fd : d->wake) {
            setCloexec(fd);
            setNonblock(fd);
        }
    }
    d->stopReq = false;
    {
        std::lock_guard lock(d->mu);
        d->host.clear();
        d->turnaround.reserve(std::size_t{1} << 20);
    }
    d->plugIn();
    d->thread = std::thread([this] { d->run(); });
}

void Device::stop()
{
    if (d->thread.joinable()) {
        d->stopReq = true;
        d->poke();
        d->thread.join();
    }
    d->powerReq = false;
    d->unplugReq = false;
    d->letHostRead(false);
    d->pullOut();
    d->removeAlias();
    for (int &fd : d->wake) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

std::string Device::slavePath() const
{
    std::lock_guard lock(d->mu);
    return d->slave;
}

void Device::powerOn()
{
    d->powerReq = true;
    d->poke();
}

void Device::unplug()
{
    d->unplugReq = true;
    d->poke();
}

bool Device::unplugged() const
{
    std::lock_guard lock(d->mu);
    return d->isUnplugged;
}

bool Device::waitDone(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(d->mu);
    return d->doneCv.wait_for(lock, timeout, [this] { return d->shown.done; });
}

Summary Device::summary() const
{
    return d->summary();
}

std::vector<std::uint8_t> Device::image() const
{
    std::lock_guard lock(d->mu);
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(d->image.span()));
    d->image.forEachChunk([&](const std::uint8_t *p, std::size_t n) { out.insert(out.end(), p, p + n); });
    return out;
}

std::vector<std::uint8_t> Device::hostBytes() const
{
    std::lock_guard lock(d->mu);
    return d->host;
}

} // namespace devsim
