/*
 * Runs a simulated serial device on its own thread. Callers of Device only set request flags and
 * poke the thread, or read results under shown.lock. The thread's loop takes the requests, then
 * the due deadlines, then lets the protocol prompt, and sleeps in poll until the next of these. A
 * unit opens at power-on and is closed once, whichever ending comes first. stop() joins the thread
 * before it touches the thread's own state.
 */
#include "DeviceSim.h"

#include "Faults.h"
#include "Protocol.h"
#include "PtyEndpoint.h"
#include "Requests.h"
#include "Shown.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include <poll.h>

namespace devsim {

namespace {

using namespace std::chrono_literals;

// While nobody holds the port POLLHUP stays up, so an open is only seen by looking again.
constexpr std::chrono::milliseconds kHupPoll{5};

} // namespace

const char *UnitEndName(UnitEnd end)
{
    switch (end) {
    case UnitEnd::Done: return "done";
    case UnitEnd::Pulled: return "pulled";
    case UnitEnd::PowerOn: return "power-on";
    case UnitEnd::Stopped: return "stopped";
    }
    return "stopped";
}

// Replaces %n with the cycle, %d with the number and %% with one percent sign. Any other percent
// sign, a trailing one included, stays: "u%d-%n.bin" with cycle 3 and number 7 gives "u7-3.bin".
std::string OutPathFor(const std::string &pattern, long cycle, int number)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (pattern[i] != '%' || (next != 'n' && next != 'd' && next != '%')) {
            out += pattern[i];
            continue;
        }
        out += next == 'n' ? std::to_string(cycle) : next == 'd' ? std::to_string(number) : std::string("%");
        ++i;
    }
    return out;
}

// The device: its thread runs the power, the port and the cycles; the protocol runs the units.
struct Device::Impl final : UnitEvents {
    explicit Impl(Options o)
        : opt(normalized(std::move(o))), port(opt.aliasDir, opt.aliasNumber, requests, shown),
          protocol(std::make_unique<Protocol>(opt, port, requests, shown, *this))
    {
        if (opt.faultSchedule)
            schedule = std::make_unique<FaultSchedule>(opt.faultSeed);
    }

    static Options normalized(Options o)
    {
        o.promptInterval = std::max<std::chrono::milliseconds>(o.promptInterval, 1ms);
        return o;
    }

    // Members are built in this order, and the constructors of port and protocol are given the
    // ones above them, so keep it.
    const Options opt;
    Requests requests;
    Shown shown;
    PtyEndpoint port;
    std::unique_ptr<Protocol> protocol;
    std::unique_ptr<FaultSchedule> schedule;
    std::thread thread;

    // The device's thread's own.
    long cycle = 0;              // power-ons so far
    bool unitOpen = false;       // a unit began and has not ended
    int cyclesLeft = 0;
    std::optional<Clock::time_point> resetAt, replugAt, cycleAt;

    // --- units ---------------------------------------------------------------------------------

    void endUnit(UnitEnd how)
    {
        // Makes the first ending count: a unit already reported as done is not reported again when
        // power returns or the device stops.
        if (!unitOpen)
            return;
        unitOpen = false;
        if (opt.onUnitEnd) {
            UnitRecord r{Protocol::Published(shown), how, schedule ? protocol->plan().faults : std::string(), {}};
            {
                std::lock_guard guard(shown.lock);
                r.port = shown.slave;
            }
            // Called with shown.lock released, so the callback can use readers such as
            // slavePath(). It runs on the device's thread, except when stop() ends the unit on its
            // caller's.
            opt.onUnitEnd(r);
        }
        // A station's next unit comes by itself once this one is done or its adapter pulled.
        if (cyclesLeft > 0 && (how == UnitEnd::Done || how == UnitEnd::Pulled)) {
            // Counts the units still to follow by themselves: with cycles at 2 and each unit done,
            // two more come after the first.
            --cyclesLeft;
            cycleAt = Clock::now() + opt.cycleDelay;
        }
    }

    void updateDone() override
    {
        if (opt.onDone)
            opt.onDone(Protocol::Published(shown));
        endUnit(UnitEnd::Done);
    }

    void pullOut() override
    {
        port.letHostRead(true);
        unplugNow();
    }

    void leave() override
    {
        // Only the port goes here; the unit stays open and the deadlines stand, unlike in
        // unplugNow().
        port.awaitHostRead();
        port.pullOut();
    }

    // --- power and the port --------------------------------------------------------------------

    void unplugNow()
    {
        // Dropping the replug keeps the port out until another power-on. A pending cycleAt is
        // kept, so a station's next unit still comes.
        port.pullOut();
        protocol->switchOff();
        resetAt.reset();
        replugAt.reset();
        endUnit(UnitEnd::Pulled);
    }

    void powerOn(bool atStart)
    {
        // Closes a unit that was cut short before the protocol is reset for the new one.
        endUnit(UnitEnd::PowerOn);
        ++cycle;
        protocol->reset(cycle, schedule ? schedule->plan(cycle) : FixedPlan(opt), schedule.get());
        unitOpen = true;
        resetAt.reset();
        // A negative replug keeps a present port in place and prompting starts at once; zero or
        // more takes it out and back in. At the start the port plugged in by start() is kept.
        if (!port.present() || (!atStart && opt.replug.count() >= 0)) {
            // The port belongs to the device (or was pulled out): it goes away and comes back new.
            port.pullOut();
            protocol->switchOff();
            replugAt = Clock::now() + std::max(opt.replug, 0ms);
            return;
        }
        protocol->beginPrompting();
    }

    void run()
    {
        Requests::preciseTimers();
        // An exception leaving a thread's function would terminate the whole program. After a
        // catch the thread stays joinable, so stop() still works.
        try {
            loop();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ostra-devsim: device stopped: %s\n", e.what());
        }
    }

    void loop()
    {
        cyclesLeft = opt.cycles;
        if (opt.powerOnAtStart)
            powerOn(true);
        while (!requests.stop) {
            // Each exchange takes and clears its flag, so repeated requests before a pass count as
            // one. With both set, the unplug comes first and the device ends up powered.
            if (requests.unplug.exchange(false))
                unplugNow();
            if (requests.power.exchange(false))
                powerOn(false);
            const auto now = Clock::now();
            if (replugAt && now >= *replugAt) {
                replugAt.reset();
                try {
                    port.plugIn();
                } catch (const std::exception &e) {
                    std::fprintf(stderr, "ostra-devsim: replug: %s\n", e.what());
                }
                if (port.present())
                    protocol->beginPrompting();
            }
            // The opening is taken even when resetOnOpen is off. The delay counts from the opening
            // itself, not from when this pass noticed it.
            if (const auto opened = port.takeOpened(); opened && opt.resetOnOpen)
                resetAt = *opened + opt.resetDelay;
            if (resetAt && now >= *resetAt) {
                resetAt.reset();
                powerOn(false);
                continue;
            }
            if (cycleAt && now >= *cycleAt) {
                cycleAt.reset();
                powerOn(false);
                continue;
            }
            protocol->prompt(now);
            waitForEvents();
        }
    }

    void waitForEvents()
    {
        const auto now = Clock::now();
        int timeout = -1;
        auto until = [&](std::optional<Clock::time_point> t) {
            if (!t)
                return;
            // Rounded up so that poll does not wake just before the deadline and spin: 2.3 ms
            // waits 3, an overdue one 0. The nearest deadline wins, and -1 waits without limit.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(*t - now, Clock::duration{0}));
            const int v = int(std::min<long long>(ms.count(), INT_MAX));
            timeout = timeout < 0 ? v : std::min(timeout, v);
        };
        until(protocol->nextPrompt());
        until(resetAt);
        until(replugAt);
        until(cycleAt);

        pollfd fds[2] = {{requests.fd(), POLLIN, 0}, {port.fd(), POLLIN, 0}};
        if (!port.present()) {
            if (::poll(fds, 1, timeout) > 0)
                requests.drain();
            return;
        }
        if (port.hup()) {
            // POLLHUP stays up while nobody holds the port, so poll would not wait at all.
            const int nap = int(kHupPoll.count());
            // Sleeps on the requests alone, for at most 5 ms or until a nearer deadline, then the
            // poll below looks at the port without waiting.
            if (::poll(fds, 1, timeout < 0 ? nap : std::min(timeout, nap)) > 0)
                requests.drain();
            timeout = 0;
        }
        // Asked for only while flooding, as a writable port would otherwise end every wait at
        // once.
        if (protocol->flooding() && !port.hup())
            fds[1].events |= POLLOUT;
        if (::poll(fds, 2, timeout) < 0)
            return;
        if (fds[0].revents)
            requests.drain();
        const short ev = fds[1].revents;
        port.noteHup(ev & POLLHUP);  // no events at all is news too: the host has opened the port
        if (ev & POLLIN)
            protocol->readHost();
        if (protocol->flooding() && port.present())
            protocol->pumpFlood();
    }
};

Device::Device(Options options) : d(std::make_unique<Impl>(std::move(options))) {}

Device::~Device()
{
    stop();
}

void Device::start()
{
    if (d->thread.joinable())
        return;
    d->requests.open();
    d->requests.stop = false;
    {
        std::lock_guard guard(d->shown.lock);
        d->shown.host.clear();
        d->shown.turnaround.reserve(std::size_t{1} << 20);
    }
    // Done before the thread exists, so a failure reaches the caller and the port is in place when
    // start() returns.
    d->port.plugIn();
    d->thread = std::thread([this] { d->run(); });
}

void Device::stop()
{
    if (d->thread.joinable()) {
        // The flag is set before the poke, so the woken loop finds it. powerOn() and unplug() keep
        // the same order.
        d->requests.stop = true;
        d->requests.poke();
        d->thread.join();
        d->endUnit(UnitEnd::Stopped);
    }
    // Requests the thread never took must not act on a later start().
    d->requests.power = false;
    d->requests.unplug = false;
    d->port.letHostRead(false);
    d->port.pullOut();
    d->protocol->switchOff();
    d->resetAt.reset();
    d->replugAt.reset();
    d->cycleAt.reset();
    d->port.removeAlias();
    d->requests.close();
}

std::string Device::slavePath() const
{
    std::lock_guard guard(d->shown.lock);
    return d->shown.slave;
}

void Device::powerOn()
{
    d->requests.power = true;
    d->requests.poke();
}

void Device::unplug()
{
    d->requests.unplug = true;
    d->requests.poke();
}

bool Device::unplugged() const
{
    std::lock_guard guard(d->shown.lock);
    return d->shown.unplugged;
}

bool Device::waitDone(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(d->shown.lock);
    // Returns at once if the update is already done, and false if the time runs out first.
    return d->shown.doneCv.wait_for(lock, timeout, [this] { return d->shown.summary.done; });
}

Summary Device::summary() const
{
    return Protocol::Published(d->shown);
}

std::vector<std::uint8_t> Device::image() const
{
    std::lock_guard guard(d->shown.lock);
    return d->shown.image.bytes();
}

std::vector<std::uint8_t> Device::hostBytes() const
{
    std::lock_guard guard(d->shown.lock);
    return d->shown.host;
}

} // namespace devsim
