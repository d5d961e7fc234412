/*
 * Plays one unit's side of the bootloader exchange as a state machine on the device's thread.
 * reset() loads the unit's fault plan and leaves the phase Off; beginPrompting() then starts the
 * prompts, or goes straight to Boot. A "1" from the host leads, perhaps through a flood of "?", to
 * Boot, where bytes gather into frames that are checked, paced, stored and answered until the
 * end-of-file record is accepted. Working counts stay in State and are copied under a lock into
 * Shown, where other threads read them.
 */
#include "Protocol.h"

#include "DeviceSim.h"
#include "PtyEndpoint.h"
#include "Shown.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace devsim {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kCr = 0x0D;
// After ":" and CR, 61 characters remain, so at most 60 hex digits: 30 bytes, of which 25 can be
// data.
constexpr std::size_t kMaxFrame = 63;  // CR included
constexpr std::size_t kHostBytesCap = std::size_t{64} << 20;

enum class Phase { Off, Prompt, Flood, Boot, Done };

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
    // Ten digits are the five bytes no record lacks: length, two of offset, type and checksum.
    // This also keeps the subtraction of 5 below from wrapping.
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
    // The checksum byte is part of the sum, so an intact record gives 0: 00+00+00+01+FF is 0x100,
    // which is 0 in eight bits.
    if (sum)
        return std::nullopt;
    Record r;
    r.type = raw[3];
    r.offset = std::uint16_t(raw[1] << 8 | raw[2]);
    r.data.assign(raw.begin() + 4, raw.end() - 1);
    // Data length by record type, -1 for any. The type is compared with 5 first, so the table is
    // never indexed past its end.
    static constexpr int kLength[] = {-1, 0, 2, 4, 2, 4};
    if (r.type > 5 || (kLength[r.type] >= 0 && int(r.data.size()) != kLength[r.type]))
        return std::nullopt;
    return r;
}

} // namespace

// The unit's state on the device's thread.
struct Protocol::State {
    Phase phase = Phase::Off;
    Summary work;
    Clock::time_point nextPrompt{};
    std::size_t floodLeft = 0;  // "?"s still to go, then "!"
    bool inFrame = false;
    std::string frame;
    // The true length on the line, which goes on counting after `frame` stops growing.
    std::size_t frameLen = 0;
    Clock::time_point frameStart{};
    std::string lastFrame;
    bool lastRefused = false;
    int refusedRun = 0;
    // Set when an answer goes out and cleared by the next frame, so each answer gives at most one
    // turnaround sample.
    std::optional<Clock::time_point> lastXon;
    // Counts refusals as well as acceptances; silentAfter and unplugAfter are measured against it.
    long answered = 0;
    std::uint32_t base = 0;
    bool segmented = false;
    std::optional<Clock::time_point> firstFrame;
};

Protocol::Protocol(const Options &options, PtyEndpoint &port, Requests &requests, Shown &shown, UnitEvents &events)
    : opt_(options), port_(port), requests_(requests), shown_(shown), events_(events), plan_(FixedPlan(options)),
      s_(std::make_unique<State>())
{
}

// Defined here because State must be a complete type where it is destroyed.
Protocol::~Protocol() = default;

// Wipes everything left of the previous unit except the recorded host bytes, which run on across
// power-ons. Reseeding from the cycle makes a scheduled unit's noise repeatable; without a
// schedule the noise sequence simply continues.
void Protocol::reset(long cycle, UnitPlan plan, const FaultSchedule *schedule)
{
    plan_ = std::move(plan);
    schedule_ = schedule;
    if (schedule_)
        noise_.reseed(schedule_->noiseSeed(cycle));
    *s_ = State{};
    s_->work.cycle = cycle;
    std::lock_guard guard(shown_.lock);
    shown_.summary = s_->work;
    shown_.image.clear();
    shown_.turnaround.clear();
}

void Protocol::beginPrompting()
{
    if (opt_.both) {
        port_.send("?!");
        s_->phase = Phase::Boot;
    } else {
        s_->phase = Phase::Prompt;
        // Due at once, so the next call of prompt() sends the first "?".
        s_->nextPrompt = Clock::now();
    }
}

// Drops a half-received frame but keeps the counts, so counts() and done() still describe the
// unit.
void Protocol::switchOff()
{
    s_->phase = Phase::Off;
    s_->inFrame = false;
}

std::optional<Clock::time_point> Protocol::nextPrompt() const
{
    if (s_->phase == Phase::Prompt && port_.present())
        return s_->nextPrompt;
    return std::nullopt;
}

void Protocol::prompt(Clock::time_point now)
{
    if (s_->phase != Phase::Prompt || !port_.present() || now < s_->nextPrompt)
        return;
    std::string prompt = "?";
    if (opt_.promptNoise) {
        // Stray bytes after the prompt, but never a "!", which would end the prompt phase.
        prompt += noise_.burst(true);
        std::erase(prompt, '!');
    }
    port_.send(prompt);
    // Stepping from the planned time keeps the period from drifting. With 200 ms and a prompt due
    // at 1000, a call at 1050 plans 1200; a call at 1450 finds 1200 already past and plans 1650,
    // instead of sending a burst to catch up.
    s_->nextPrompt += opt_.promptInterval;
    if (s_->nextPrompt <= now)
        s_->nextPrompt = now + opt_.promptInterval;
}

bool Protocol::flooding() const
{
    return s_->phase == Phase::Flood;
}

bool Protocol::done() const
{
    return s_->work.done;
}

Summary Protocol::counts() const
{
    return s_->work;
}

// Publishes first, so a host that has seen the "!" finds its "1" already counted. With a flood,
// only what the port takes now is written here, and later calls of pumpFlood() send the rest.
void Protocol::promptAnswered()
{
    publish();
    if (opt_.flood) {
        s_->floodLeft = opt_.flood;
        s_->phase = Phase::Flood;
        pumpFlood();
    } else {
        port_.send("!");
        s_->phase = Phase::Boot;
    }
}

// Never blocks: the host answers the flood with "1"s, and those must be read meanwhile.
void Protocol::pumpFlood()
{
    static const std::string chunk(4096, '?');
    while (s_->phase == Phase::Flood) {
        if (!port_.listening()) {  // lost on the line
            s_->floodLeft = 0;
            s_->phase = Phase::Boot;
            return;
        }
        // A flood of 10000 goes out as 4096, 4096 and 1808 "?" if the port takes whole chunks,
        // then the "!". A partial write only lowers floodLeft by what was taken, and when the port
        // is full the count is kept for the next call.
        const bool bang = s_->floodLeft == 0;
        const ssize_t n = bang ? port_.writeSome("!", 1)
                               : port_.writeSome(chunk.data(), std::min(s_->floodLeft, chunk.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0 || bang) {
            s_->floodLeft = 0;
            s_->phase = Phase::Boot;
            return;
        }
        s_->floodLeft -= std::size_t(n);
    }
}

void Protocol::readHost()
{
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = port_.readSome(buf, sizeof buf);
        if (n <= 0)
            return;
        // One time stands for the whole read, and beginFrame() relies on that: a frame read
        // together with the one before it is stamped earlier than that frame's answer.
        const auto t = Clock::now();
        if (opt_.keepHostBytes) {
            std::lock_guard guard(shown_.lock);
            const std::size_t room = kHostBytesCap - std::min(kHostBytesCap, shown_.host.size());
            shown_.host.insert(shown_.host.end(), buf, buf + std::min(room, std::size_t(n)));
        }
        for (ssize_t i = 0; i < n; ++i) {
            onByte(buf[i], t);
            // Handling a byte can sleep, answer or pull the port. Stopping here drops the rest of
            // the buffer, so bytes meant for this unit do not run into the next one.
            if (requests_.pending() || !port_.present())
                break;
        }
        publish();
        if (requests_.pending() || !port_.present())
            return;
    }
}

void Protocol::onByte(std::uint8_t b, Clock::time_point t)
{
    Summary &w = s_->work;
    switch (s_->phase) {
    case Phase::Off:  // switched off: sees nothing
        return;
    case Phase::Prompt:
        if (b == '1') {
            ++w.prompts;
            promptAnswered();
        } else {
            ++w.violations;
        }
        return;
    case Phase::Flood:
    case Phase::Done:
        // A "1" is counted as a prompt answer here, not as a violation, because the host may still
        // be answering earlier "?"s.
        ++(b == '1' ? w.prompts : w.violations);
        return;
    case Phase::Boot:
        break;
    }
    if (!s_->inFrame) {
        if (b == ':')
            beginFrame(t);
        else
            ++(b == '1' ? w.prompts : w.violations);
        return;
    }
    ++s_->frameLen;
    // Storage stops one character past the limit, so endless input without a CR cannot grow the
    // string.
    if (s_->frame.size() <= kMaxFrame)
        s_->frame.push_back(char(b));
    // Only CR ends a frame. A ":" inside one is kept as an ordinary character, so two frames run
    // together by a lost CR fail the hex check and are refused.
    if (b == kCr)
        endFrame();
}

void Protocol::beginFrame(Clock::time_point t)
{
    State &s = *s_;
    s.inFrame = true;
    s.frame.assign(1, ':');
    s.frameLen = 1;
    s.frameStart = t;
    if (!s.firstFrame)
        s.firstFrame = t;
    if (s.lastXon) {
        if (t < *s.lastXon) {
            ++s.work.violations;  // read before the answer went out: the host did not wait for it
        } else {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - *s.lastXon).count();
            std::lock_guard guard(shown_.lock);
            shown_.turnaround.push_back(std::uint32_t(std::min<long long>(us, UINT32_MAX)));
        }
        s.lastXon.reset();
    }
}

void Protocol::endFrame()
{
    State &s = *s_;
    s.inFrame = false;
    ++s.work.frames;
    s.work.bytes += s.frameLen;
    const bool overlong = s.frameLen > kMaxFrame;
    if (overlong)
        ++s.work.violations;
    if (s.lastRefused && s.frame == s.lastFrame)
        ++s.work.resends;
    // `answered` no longer moves once the limit is reached, so the silence lasts until reset().
    // With 3, frames 1 to 3 are answered and the fourth is only counted.
    if (opt_.silentAfter >= 0 && s.answered >= opt_.silentAfter) {
        s.lastRefused = false;
        s.lastFrame = s.frame;
        return;
    }
    const std::optional<Record> record = overlong ? std::nullopt : parseRecord(s.frame);
    // Frames are counted with their repeats: with nakEvery 3, frame 3 is refused and its repeat,
    // being frame 4, can pass. The schedule gets the current run of refusals so that it can keep
    // to its limit.
    const bool refuse = (plan_.nakEvery > 0 && s.work.frames % plan_.nakEvery == 0)
        || (schedule_ && schedule_->refuses(plan_, s.work.cycle, s.work.frames, s.refusedRun));
    const bool accept = record && !refuse;

    // As the line would deliver it: the frame and the answer's two bytes at the baud rate, the
    // device's own time for the frame, and the adapter's turnaround. Slept, never spun, so that many
    // devices share few cores.
    Clock::time_point due = Clock::now();
    // Ten bits per byte, with start and stop bit, counted from the frame's first byte. A 12-byte
    // frame at 9600 baud plus two answer bytes is due after 140 / 9600 s, about 14.6 ms, so time
    // already spent receiving is not added twice.
    if (opt_.baud > 0)
        due = s.frameStart
            + std::chrono::nanoseconds((long long)(s.frameLen + 2) * 10 * 1'000'000'000LL / opt_.baud);
    due += std::chrono::microseconds(std::max(opt_.flashUs, 0) + std::max(opt_.latencyUs, 0));
    // If the wait is cut short, the frame is neither stored nor answered.
    if (!requests_.sleepUntilPaced(due))
        return;
    if (accept) {
        std::lock_guard guard(shown_.lock);
        const Record &r = *record;
        switch (r.type) {
        case 0:
            // With base 0x10000 and offset 0xFFFF, the second byte lands at 0x10000 in segmented
            // mode and at 0x20000 in linear mode.
            for (std::size_t i = 0; i < r.data.size(); ++i) {
                // Segment addresses wrap inside their 64 KiB; linear ones run on.
                const std::uint32_t addr = s.segmented ? s.base + ((r.offset + i) & 0xFFFF)
                                                       : s.base + std::uint32_t(r.offset + i);
                shown_.image.put(addr, r.data[i]);
            }
            break;
        case 2:
            // Data 12 34 gives base 0x12340 here, while type 4 with data 00 01 gives 0x10000.
            // Either base holds until the next address record.
            s.base = std::uint32_t(r.data[0] << 8 | r.data[1]) << 4;
            s.segmented = true;
            break;
        case 4:
            s.base = std::uint32_t(r.data[0] << 8 | r.data[1]) << 16;
            s.segmented = false;
            break;
        default:  // 01 is handled after its answer; start addresses mean nothing to the image
            break;
        }
    }
    // Counted before the answer goes out: a host that has the answer finds it in summary().
    ++s.answered;
    ++(accept ? s.work.accepted : s.work.refused);
    s.refusedRun = accept ? 0 : s.refusedRun + 1;
    s.lastRefused = !accept;
    s.lastFrame = s.frame;
    publish();
    // False means the pause between ACK and XON was cut short: the XON was not sent, so an
    // end-of-file record does not complete the update.
    if (!answer(accept))
        return;
    if (accept && record->type == 1) {
        // Gone as soon as the host has the answer, before the image is even recorded.
        if (opt_.leaveAtEnd)
            events_.leave();
        finish();
    }
    // Checked after finish(), so a limit reached on the end-of-file record still lets the update
    // complete first.
    if (plan_.unplugAfter >= 0 && s.answered >= plan_.unplugAfter)
        events_.pullOut();
}

// XON closes both kinds of answer, and an ACK before it marks acceptance. The noise contains
// neither byte, so the answer stays unambiguous. A splitMs of 0 still makes two writes.
bool Protocol::answer(bool ack)
{
    std::string out;
    const bool noisy = plan_.noise || plan_.noiseFf;
    if (noisy)
        out += noise_.burst(plan_.noiseFf);
    if (ack) {
        out += char(kAck);
        if (plan_.splitMs >= 0) {
            port_.send(out);
            out.clear();
            if (!requests_.sleepUntil(Clock::now() + std::chrono::milliseconds(plan_.splitMs)))
                return false;
        }
        if (noisy)
            out += noise_.burst(plan_.noiseFf);
    }
    out += char(kXon);
    if (noisy)
        out += noise_.burst(plan_.noiseFf);
    // Taken before the write: once the XON is out the host may answer before this thread runs on.
    s_->lastXon = Clock::now();
    port_.send(out);
    return true;
}

// Fills in the image figures and writes the file before publishing `done`, so a thread woken by
// doneCv finds both complete. A file that cannot be written is reported on stderr, but the update
// still counts as done.
void Protocol::finish()
{
    State &s = *s_;
    s.phase = Phase::Done;
    s.work.done = true;
    {
        // The device's thread alone writes the image, so reading it here needs no lock.
        const Image &image = shown_.image;
        s.work.imageBytes = image.count();
        s.work.imageBase = image.count() ? image.lowest() : 0;
        s.work.crc32 = image.crc32();
        if (s.firstFrame)
            s.work.firstFrameToDoneSec = std::chrono::duration<double>(Clock::now() - *s.firstFrame).count();
        if (!opt_.outPath.empty()) {
            const std::string path = OutPathFor(opt_.outPath, s.work.cycle, opt_.number);
            if (!WriteImageFile(image, path, opt_.outHex))
                std::fprintf(stderr, "ostra-devsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        }
    }
    publish();
    shown_.doneCv.notify_all();
    events_.updateDone();
}

void Protocol::publish()
{
    std::lock_guard guard(shown_.lock);
    shown_.summary = s_->work;
}

Summary Protocol::Published(const Shown &shown)
{
    std::lock_guard guard(shown.lock);
    Summary s = shown.summary;
    if (!shown.turnaround.empty()) {
        // nth_element reorders its input, so it works on a copy and the samples keep their order.
        // For 200 samples the quantiles are the values at sorted positions 100 and 198, counted
        // from 0; the min keeps the index inside the vector.
        std::vector<std::uint32_t> v = shown.turnaround;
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

} // namespace devsim
