#include "Faults.h"

#include "DeviceSim.h"

#include <iterator>

namespace devsim {

namespace {

// splitmix64: a well-mixed number from any other, so nearby seeds and cycles give unrelated plans.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

UnitPlan FixedPlan(const Options &o)
{
    UnitPlan p;
    p.nakEvery = o.nakEvery;
    p.noise = o.noise || o.noiseFf;
    p.noiseFf = o.noiseFf;
    p.splitMs = o.splitMs;
    p.unplugAfter = o.unplugAfter;
    return p;
}

UnitPlan FaultSchedule::plan(long cycle) const
{
    std::uint64_t r = mix(seed_ ^ mix(std::uint64_t(cycle)));
    auto draw = [&r](unsigned n) {
        r = mix(r);
        return unsigned(r % n);
    };
    UnitPlan p;
    std::string faults;
    auto name = [&faults](const char *f) { faults += faults.empty() ? f : std::string("+") + f; };
    // Never so many refusals in a row that a host keeping to its retry limit (10 by default) gives up.
    if (draw(100) < 30) {
        p.refuseIn = 4 + draw(8);
        p.refuseRun = 1 + int(draw(3));
        name("refusals");
    }
    if (draw(100) < 25) {
        p.noise = true;
        p.noiseFf = draw(2) == 0;
        name(p.noiseFf ? "noise-ff" : "noise");
    }
    if (draw(100) < 20) {
        p.splitMs = int(draw(20));
        name("split");
    }
    if (draw(100) < 3) {
        p.unplugAfter = 1 + long(draw(150));
        name("pull");
    }
    p.faults = faults.empty() ? "clean" : faults;
    return p;
}

bool FaultSchedule::refuses(const UnitPlan &plan, long cycle, long frame, int run) const
{
    if (plan.refuseIn == 0 || run >= plan.refuseRun)
        return false;
    return mix(seed_ ^ mix((std::uint64_t(cycle) << 32) ^ std::uint64_t(frame))) % plan.refuseIn == 0;
}

std::uint64_t FaultSchedule::noiseSeed(long cycle) const
{
    return mix((seed_ + 0x5EED) ^ std::uint64_t(cycle));
}

void Noise::reseed(std::uint64_t seed)
{
    state_ = std::uint32_t(seed ^ seed >> 32);
    if (!state_)
        state_ = 0x9E3779B9u;
}

std::uint32_t Noise::next()
{
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
}

std::string Noise::burst(bool withFf)
{
    static constexpr std::uint8_t kStray[] = {0x13, 0x00, '?', '!', 0x15, 0xFF, '\n', 'A', 0x7F, 0x18};
    std::string s;
    const int n = 1 + int(next() % 2);
    for (int i = 0; i < n; ++i)
        s += char(kStray[next() % sizeof kStray]);
    if (withFf) {
        // IAC alone, doubled, and as the start of Telnet commands (WILL ECHO, DO SUPPRESS-GO-AHEAD,
        // NOP, a COM-PORT-OPTION subnegotiation): what an escaping transport must pass as data.
        static const std::string kIac[] = {
            "\xFF", "\xFF\xFF", "\xFF\xFB\x01", "\xFF\xFD\x03", "\xFF\xF1",
            std::string("\xFF\xFA\x2C\x01\x00\x01\xC2\x00\xFF\xF0", 10)};
        s.insert(next() % (s.size() + 1), kIac[next() % std::size(kIac)]);
    }
    return s;
}

} // namespace devsim
