#pragma once
// The simulated device: the device side of the bootloader wire protocol, on the master end of a
// pseudo-terminal. It is written from the wire protocol alone and shares no code with the host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

struct Summary;
struct UnitRecord;

struct Options {
    std::chrono::milliseconds promptInterval{200};  // "?" repeated at this period until "1" arrives
    bool powerOnAtStart = true;                      // first power-on right after start()
    bool resetOnOpen = false;                        // power on whenever the host opens the port
    std::chrono::milliseconds resetDelay{300};       // ... this long after the open
    int nakEvery = 0;          // every K-th frame received is answered with XON alone; 0 never, 1 always
    int splitMs = -1;          // >= 0: ACK and XON in two writes, this many ms apart
    bool noise = false;        // stray XOFF, NUL, "?", "!" and other non-marker bytes around answers
    bool promptNoise = false;  // stray bytes (0xFF among them, never "!") after each "?" prompt
    std::size_t flood = 0;     // after "1": this many "?" before "!"
    bool both = false;         // "?!" in one write at power-on (no "1" awaited)
    bool noiseFf = false;      // noise, and 0xFF (Telnet's IAC) alone, doubled or as a command in every burst
    int flashUs = 0;           // time the device takes per frame before it answers
    int baud = 0;              // > 0: answers paced as a real line at this rate would deliver them
    int latencyUs = 0;         // an adapter's turnaround: last byte of a frame to the answer, beyond baud
    long silentAfter = -1;     // >= 0: after answering this many frames, answer nothing more
    long unplugAfter = -1;     // >= 0: after answering this many frames, close the pty (adapter pulled)
    // Once the end-of-file record's answer is off the line (the host has read it), the alias
    // removed and the pty closed at once, before the image is even recorded: a bootloader that
    // starts its application, a device with a USB port of its own that leaves the bus. Sooner, the
    // system would throw the answer away with the line. The unit is done; the next power-on (with
    // cycles) brings the port back.
    bool leaveAtEnd = false;
    std::string outPath;       // image written here at the end-of-file record; see OutPathFor
    bool outHex = false;       // image as Intel HEX instead of binary
    std::string aliasDir;      // with aliasNumber: comN link made here, removed on exit
    int aliasNumber = 0;
    std::chrono::milliseconds replug{-1};  // >= 0: each power-on first makes the port vanish this long
    int cycles = 0;            // after an update (or a pulled unit), power on again, this many times in all
    std::chrono::milliseconds cycleDelay{500};  // ... this long after the unit ended
    bool faultSchedule = false;   // each unit's faults drawn from faultSeed: refusals, noise, splits,
    std::uint64_t faultSeed = 0;  // an occasional pull; nakEvery, noise, splitMs, unplugAfter unused
    int number = 0;            // this device's number among several (%d in outPath), 0 alone
    bool keepHostBytes = true; // every byte from the host kept (up to 64 MiB) for hostBytes()
    // Called on the device's thread after each completed update (image written, waitDone woken).
    // Polling summary().done can miss an update when the next power-on follows at once.
    std::function<void(const Summary &)> onDone;
    // Called on the device's thread when a unit ends: its update done, the adapter pulled, the next
    // power-on before the update was done, or stop().
    std::function<void(const UnitRecord &)> onUnitEnd;
};

// The path of the image of a unit: %n in the pattern becomes the cycle, %d the device's number,
// %% a percent sign; anything else stays.
std::string OutPathFor(const std::string &pattern, long cycle, int number);

// Counts since the last power-on.
struct Summary {
    long cycle = 0;           // power-ons since start(): the unit's number, from 1
    long frames = 0;          // frames received (every attempt)
    long resends = 0;         // frames that repeated the frame before them after a refusal
    long accepted = 0;        // frames answered with ACK
    long refused = 0;         // frames answered with XON alone
    std::uint64_t bytes = 0;  // frame bytes received, CR included
    std::uint64_t imageBytes = 0;
    std::uint32_t imageBase = 0;
    std::uint32_t crc32 = 0;  // CRC-32 of the image from its lowest to highest address, gaps 0xFF
    bool done = false;        // end-of-file record received and answered
    long prompts = 0;         // "1" bytes received
    long violations = 0;      // bytes the protocol does not allow from the host
    double turnaroundP50Us = 0, turnaroundP99Us = 0;  // XON written -> first byte of the next frame
    double firstFrameToDoneSec = 0;
};

// How a unit ended on the device.
enum class UnitEnd {
    Done,     // the end-of-file record was answered
    Pulled,   // the adapter was pulled out
    PowerOn,  // switched on again first
    Stopped,  // the device was stopped
};
// "done", "pulled", "power-on", "stopped": as the record file has it.
const char *UnitEndName(UnitEnd end);

// The device's own record of a unit.
struct UnitRecord {
    Summary summary;
    UnitEnd end = UnitEnd::Done;
    std::string faults;  // with a fault schedule: what it chose for the unit ("clean", "refusals+noise", ...)
    std::string port;    // the path the unit was on
};

class Device {
public:
    explicit Device(Options options);
    ~Device();                         // stops the thread, closes the pty, removes the alias
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    void start();                      // creates the pty and runs the device in its own thread
    void stop();
    std::string slavePath() const;     // the path the host opens (the last one while unplugged)
    void powerOn();                    // thread-safe: the operator switches the device off and on
    void unplug();                     // thread-safe: the adapter is pulled out now
    bool unplugged() const;            // no port right now: pulled out, between replugs, stopped
    bool waitDone(std::chrono::milliseconds timeout);  // end-of-file record answered
    Summary summary() const;
    std::vector<std::uint8_t> image() const;  // lowest to highest address, gaps 0xFF
    std::vector<std::uint8_t> hostBytes() const;  // every byte the host sent since start(), in order

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace devsim
