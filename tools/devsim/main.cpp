// ostra-devsim: simulated devices on pseudo-terminals, driven from the command line.

#include "DeviceSim.h"
#include "JsonWriter.h"
#include "PortsFolder.h"
#include "SignalPipe.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Turns the command line into one devsim::Options, copies it for each device, starts the devices
// and then serves them from a single poll loop until a signal or --once ends it. Devices report
// completed updates and ended units through callbacks into Events, and the main thread turns these
// into done lines, stats files and record lines. The same loop passes Enter and the signals on to
// the devices and watches their ports for changes. Options are checked before any device exists,
// and at the end the devices are stopped before the last events are taken, the stats written and
// the record closed.
constexpr int MaxDevices = 256;

// Exits with status 2, which sets a wrong command line apart from the status 1 of a failed pipe,
// record file or device start. Its callers all run before the first device is made, so leaving
// through std::exit skips no device's cleanup.
[[noreturn]] void usageError(const QString &message)
{
    std::fprintf(stderr, "ostra-devsim: %s (see --help)\n", qPrintable(message));
    std::exit(2);
}

// The fallback is returned without the range check, so a caller can pass one that cannot be typed:
// --split takes 0 and up and falls back to -1, which keeps "not given" apart from 0.
long number(const QCommandLineParser &p, const QString &name, long min, long max, long fallback)
{
    if (!p.isSet(name))
        return fallback;
    bool ok = false;
    const long v = p.value(name).toLong(&ok);
    // A text such as "12ms", or a number too large for a long, leaves ok false and is refused like
    // one out of range. The user's text goes into the message last, so a "%1" inside it is not
    // taken for a placeholder.
    if (!ok || v < min || v > max)
        usageError(QStringLiteral("--%1 wants a whole number from %2 to %3, not \"%4\"")
                       .arg(name).arg(min).arg(max).arg(p.value(name)));
    return v;
}

std::string counts(const devsim::Summary &s)
{
    // Room for the worst case: with 64-bit values the labels, six numbers of up to 20 characters
    // and two of 8 hex digits come to 206 characters. snprintf would cut a longer line rather than
    // overrun.
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "frames=%ld resends=%ld accepted=%ld refused=%ld bytes=%llu image_bytes=%llu base=0x%08X crc32=%08X",
                  s.frames, s.resends, s.accepted, s.refused, static_cast<unsigned long long>(s.bytes),
                  static_cast<unsigned long long>(s.imageBytes), s.imageBase, s.crc32);
    return buf;
}

// What the devices' threads hand to the main thread, which alone prints and writes files.
struct Event {
    // Counts from 0 and indexes both the devices and what main remembers of them; the number shown
    // to the user is one higher.
    int device = 0;  // index
    // Chooses the branch in main's handler: true for a unit that ended, which goes to the record,
    // false for a completed update, which is printed.
    bool unitEnd = false;
    devsim::UnitRecord record;  // summary alone for a completed update
};

// The queue carries the events and the pipe only wakes poll, so bytes and events need not match in
// number: three pushes may be taken in one go.
class Events {
public:
    // Both ends must be non-blocking: take() reads until the pipe is empty and would otherwise
    // hang there, and push() must not stall a device's thread on a full pipe. On false, errno
    // still holds pipe's error for the caller's message.
    bool open()
    {
        if (::pipe(pipe_) != 0)
            return false;
        for (int fd : pipe_) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        return true;
    }
    int fd() const { return pipe_[0]; }
    // Runs on a device's thread. The event is queued before the byte is written; the other way
    // round, the main thread could take the byte, find the queue empty and leave the event lying
    // until some later push.
    void push(Event e)
    {
        {
            std::lock_guard guard(lock_);
            queue_.push_back(std::move(e));
        }
        const char c = 1;
        // The result can be ignored: if the pipe is full, the bytes already in it will wake the
        // main thread anyway.
        [[maybe_unused]] ssize_t n = ::write(pipe_[1], &c, 1);
    }
    // Empties the pipe first and the queue second. In the reverse order an event pushed in between
    // would lose its wake byte and stay behind. This way the worst case is a byte left over for an
    // event already taken, and the next call just returns an empty queue.
    std::deque<Event> take()
    {
        char buf[64];
        while (::read(pipe_[0], buf, sizeof buf) > 0) {
        }
        std::lock_guard guard(lock_);
        return std::exchange(queue_, {});
    }

private:
    int pipe_[2] = {-1, -1};
    std::mutex lock_;
    std::deque<Event> queue_;
};

// What the stats and the record both end their counts with.
ostra::JsonWriter &imageAndHost(ostra::JsonWriter &j, const devsim::Summary &s)
{
    // The object stays open, so that each caller can add its own fields before calling end().
    return j.number("bytes", s.bytes)
        .number("image_bytes", s.imageBytes)
        .number("image_base", s.imageBase)
        .number("crc32", s.crc32)
        .number("prompts", s.prompts)
        .number("violations", s.violations);
}

// The port and its state are passed in beside the summary because they are read from the device at
// the time of writing; they may be newer than the counts they stand with.
std::string statsJson(const devsim::Summary &s, const std::string &port, bool unplugged)
{
    std::string out;
    ostra::JsonWriter j(out);
    j.text("port", port)
        .boolean("unplugged", unplugged)
        .number("cycle", s.cycle)
        .boolean("done", s.done)
        .number("frames", s.frames)
        .number("resends", s.resends)
        .number("accepted", s.accepted)
        .number("refused", s.refused);
    imageAndHost(j, s)
        .fixed("turnaround_p50_us", s.turnaroundP50Us, 1)
        .fixed("turnaround_p99_us", s.turnaroundP99Us, 1)
        .fixed("first_frame_to_done_s", s.firstFrameToDoneSec, 6)
        .end();
    return out;
}

void writeStats(const std::string &path, const std::string &json)
{
    // Renamed into place, so a reader never sees half an object.
    const std::string tmp = path + ".part";
    std::FILE *f = std::fopen(tmp.c_str(), "w");
    // fclose is checked because it writes out what is still buffered, so a full disk may show only
    // there. The rename is then skipped and the previous stats file stays as it was. A failure is
    // reported, but the run goes on.
    if (!f || std::fputs(json.c_str(), f) < 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)
        std::fprintf(stderr, "ostra-devsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
}

std::string recordJson(const devsim::UnitRecord &r, int number)
{
    // "result" follows from the summary's done flag alone, while "end" says how the unit ended;
    // the two are independent fields.
    const devsim::Summary &s = r.summary;
    std::string out;
    ostra::JsonWriter j(out);
    // 0 stands for a single device, whose record lines carry no device number.
    if (number)
        j.number("device", number);
    j.text("port", r.port)
        .number("cycle", s.cycle)
        .text("result", s.done ? "done" : "aborted")
        .text("end", devsim::UnitEndName(r.end))
        .text("faults", r.faults)
        .number("frames", s.frames)
        .number("accepted", s.accepted)
        .number("refused", s.refused)
        .number("resends", s.resends);
    imageAndHost(j, s).end();
    return out;
}

// Whether a file pattern names every unit (%n) or every device (%d) apart.
bool variesWithCycle(const std::string &pattern)
{
    // Expands the pattern for two cycles of the same device and compares the names. This leaves
    // the reading of the pattern to OutPathFor, where a search for "%n" would also hit an escaped
    // "%%n".
    return devsim::OutPathFor(pattern, 1, 1) != devsim::OutPathFor(pattern, 2, 1);
}

bool variesWithDevice(const std::string &pattern)
{
    return devsim::OutPathFor(pattern, 1, 1) != devsim::OutPathFor(pattern, 1, 2);
}

} // namespace

int main(int argc, char *argv[])
{
    // The command line parser needs the application object, but Qt's event loop is never run; the
    // poll loop below takes its place.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ostra-devsim"));
#ifdef OSTRA_VERSION
    QCoreApplication::setApplicationVersion(QStringLiteral(OSTRA_VERSION));
#endif

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Simulated device: the bootloader end of a serial line, on a pseudo-terminal.\n"
        "Prints the port's path as its first line (with --devices, one line a device).\n"
        "Enter or SIGUSR1 powers the devices on, SIGUSR2 pulls their adapters out,\n"
        "SIGINT/SIGTERM exit (the alias links are removed).\n"
        "In FILE names, %n is the unit's cycle (1 for the first power-on), %d the device's\n"
        "number with --devices, %% a percent sign."));
    p.addHelpOption();
    p.addVersionOption();
    // Without a value name the option is a plain switch; with one it takes an argument, and the
    // name appears in the help.
    auto add = [&p](const char *name, const char *help, const char *value = nullptr) {
        p.addOption(value ? QCommandLineOption(QLatin1String(name), QLatin1String(help), QLatin1String(value))
                          : QCommandLineOption(QLatin1String(name), QLatin1String(help)));
    };
    add("prompt-ms", "Period of the \"?\" prompt until the host answers \"1\", in ms (default 200).", "MS");
    add("no-power-on", "Stay switched off at start; Enter or SIGUSR1 powers on.");
    add("reset-on-open", "Power on each time the host opens the port (after --reset-delay).");
    add("reset-delay", "Time from the host opening the port to that power-on, in ms (default 300).", "MS");
    add("nak-every", "Refuse every K-th frame received (XON without ACK); 1 refuses all (default 0: none).", "K");
    add("split", "Send ACK and XON as two writes this many ms apart (default: one write).", "MS");
    add("noise", "Put stray bytes (XOFF, NUL, \"?\", \"!\", 0xFF, others; never ACK or XON) around each answer.");
    add("noise-ff", "As --noise, with 0xFF (Telnet's IAC) in every burst: alone, doubled, or starting a Telnet "
                    "command (WILL, DO, NOP, a subnegotiation).");
    add("flood", "After the host's \"1\", send this many \"?\" bytes before \"!\" (default 0).", "BYTES");
    add("both", "Send \"?!\" in one write at power-on and take records without awaiting \"1\".");
    add("flash-us", "Time the device works on each frame before it answers, in microseconds (default 0).", "US");
    add("baud", "Time answers as a real line at this rate in bit/s would deliver them (default 0: at once).",
        "BAUD");
    add("latency-us", "A USB adapter's turnaround: from a frame's last byte to the host seeing the answer, "
                      "in microseconds, beyond --baud (default 0).",
        "US");
    add("silent-after", "After answering N frames, answer nothing more but keep reading (default: never).", "N");
    add("unplug-after", "After answering N frames, close the port as a pulled-out adapter (default: never).", "N");
    add("leave-at-end", "Once the host has read the answer to the end-of-file record, remove the alias and "
                         "close the port at once, as a device that starts its application or leaves the USB "
                         "bus; the next power-on brings the port back.");
    add("replug", "Each power-on makes the port vanish and return as a new one after MS ms (default: off).",
        "MS");
    add("cycles", "A station's next devices: after an update (or a pulled adapter) power on again, N times in "
                  "all; each unit's image apart (--out with %n).",
        "N");
    add("cycle-delay", "Time from the end of a unit to the next power-on of --cycles, in ms (default 500).", "MS");
    add("fault-schedule", "Faults drawn for each unit from SEED, the same for the same seed: refusals (never more "
                          "than 3 in a row), noise, split answers, now and then a pulled adapter that returns as "
                          "the next unit. Replaces --nak-every, --noise, --noise-ff, --split, --unplug-after.",
        "SEED");
    add("record", "Append the device's own record of each unit to FILE, one JSON object a line: cycle, result "
                  "(done or aborted), how it ended, faults, frames, accepted, refused, bytes, crc32, ...",
        "FILE");
    add("devices", "Serve N devices from this process, each on its own port; with --alias, as COM numbers N, "
                   "N+1, ... (default 1).",
        "N");
    add("out", "Write the image to FILE at each end-of-file record (default: not written).", "FILE");
    add("format", "Image file format: bin (from the lowest address, gaps 0xFF) or hex (default bin).",
        "bin|hex");
    add("alias", "Link comN (N from 1 to 999) to the port in $XDG_CONFIG_HOME/ostra-bootloader/ports "
                 "(else ~/.config/ostra-bootloader/ports); removed at exit.",
        "N");
    add("once", "Exit with status 0 after the first completed update; with --cycles, after the last unit; "
                "with --devices, once every device is there.");
    add("stats", "Write the counters as one JSON object to FILE after each completed update and at exit.",
        "FILE");
    // Ends the program itself for --help, --version and unknown options, so the code below sees
    // known options only.
    p.process(app);
    if (!p.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument \"%1\"").arg(p.positionalArguments().first()));
    auto isSet = [&p](const char *name) { return p.isSet(QLatin1String(name)); };

    devsim::Options o;
    o.keepHostBytes = false;  // for tests in the same process; a long soak would only fill memory
    o.promptInterval = std::chrono::milliseconds(number(p, QStringLiteral("prompt-ms"), 1, 3600000, 200));
    o.powerOnAtStart = !isSet("no-power-on");
    o.resetOnOpen = isSet("reset-on-open");
    o.resetDelay = std::chrono::milliseconds(number(p, QStringLiteral("reset-delay"), 0, 3600000, 300));
    o.nakEvery = int(number(p, QStringLiteral("nak-every"), 0, INT_MAX, 0));
    // -1 marks an option that was not given, as it does for silent-after, unplug-after and replug
    // below, where 0 is a value the user may ask for.
    o.splitMs = int(number(p, QStringLiteral("split"), 0, 3600000, -1));
    o.noise = isSet("noise");
    o.noiseFf = isSet("noise-ff");
    o.flood = std::size_t(number(p, QStringLiteral("flood"), 0, LONG_MAX, 0));
    o.both = isSet("both");
    o.flashUs = int(number(p, QStringLiteral("flash-us"), 0, INT_MAX, 0));
    o.baud = int(number(p, QStringLiteral("baud"), 0, 100000000, 0));
    o.latencyUs = int(number(p, QStringLiteral("latency-us"), 0, 10000000, 0));
    o.silentAfter = number(p, QStringLiteral("silent-after"), 0, LONG_MAX, -1);
    o.unplugAfter = number(p, QStringLiteral("unplug-after"), 0, LONG_MAX, -1);
    o.leaveAtEnd = isSet("leave-at-end");
    o.replug = std::chrono::milliseconds(number(p, QStringLiteral("replug"), 0, 3600000, -1));
    o.cycles = int(number(p, QStringLiteral("cycles"), 0, INT_MAX, 0));
    o.cycleDelay = std::chrono::milliseconds(number(p, QStringLiteral("cycle-delay"), 0, 3600000, 500));
    if (isSet("fault-schedule")) {
        bool ok = false;
        // Parsed here rather than with number(), because a seed may use the full unsigned 64-bit
        // range, which a long cannot hold.
        o.faultSeed = p.value(QStringLiteral("fault-schedule")).toULongLong(&ok);
        if (!ok)
            usageError(QStringLiteral("--fault-schedule wants a whole number from 0 to %1, not \"%2\"")
                           .arg(ULLONG_MAX).arg(p.value(QStringLiteral("fault-schedule"))));
        o.faultSchedule = true;
        // The schedule draws these faults itself, so a fixed one beside it is refused instead of
        // being silently ignored. Options such as --flash-us, --baud and --flood may still be
        // combined with it.
        for (const char *fixed : {"nak-every", "noise", "noise-ff", "split", "unplug-after"})
            if (isSet(fixed))
                usageError(QStringLiteral("--fault-schedule and --%1 exclude each other").arg(QLatin1String(fixed)));
    }
    const int devices = int(number(p, QStringLiteral("devices"), 1, MaxDevices, 1));
    o.outPath = p.value(QStringLiteral("out")).toStdString();
    const QString format = isSet("format") ? p.value(QStringLiteral("format")) : QStringLiteral("bin");
    if (format != QLatin1String("bin") && format != QLatin1String("hex"))
        usageError(QStringLiteral("--format is bin or hex, not \"%1\"").arg(format));
    o.outHex = format == QLatin1String("hex");
    // 0 means no alias was asked for, and the devices' alias numbers are then left alone.
    int firstAlias = 0;
    if (isSet("alias")) {
        firstAlias = int(number(p, QStringLiteral("alias"), 1, 999, 0));
        // The last device gets firstAlias + devices - 1: --alias 998 with two devices ends at 999
        // and passes, with three it would reach 1000 and is refused.
        if (firstAlias + devices - 1 > 999)
            usageError(QStringLiteral("--alias %1 with --devices %2 goes past COM999").arg(firstAlias).arg(devices));
        o.aliasDir = ostra::PortsFolderOf(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString(),
                                          QDir::homePath().toStdString());
    }
    const std::string statsPath = p.value(QStringLiteral("stats")).toStdString();
    if (!o.outPath.empty() && o.cycles > 0 && !variesWithCycle(o.outPath))
        usageError(QStringLiteral("--out needs %n with --cycles, so that the units' images stay apart"));
    // Stats need only %d, not %n: without %n each write replaces the same device's earlier
    // counters, which is what a reader following one file expects.
    if (devices > 1) {
        if (!o.outPath.empty() && !variesWithDevice(o.outPath))
            usageError(QStringLiteral("--out needs %d with --devices, so that the devices' images stay apart"));
        if (!statsPath.empty() && !variesWithDevice(statsPath))
            usageError(QStringLiteral("--stats needs %d with --devices, so that the devices' counters stay apart"));
    }
    const bool once = isSet("once");
    // With either option a device can go through several units on its own, so its done lines need
    // the cycle to tell them apart.
    const bool showCycle = o.cycles > 0 || o.faultSchedule;

    std::FILE *record = nullptr;
    if (isSet("record")) {
        const std::string path = p.value(QStringLiteral("record")).toStdString();
        // Opened for appending, so the lines of earlier runs are kept, and before any device
        // starts, so a bad path ends the run before a port appears.
        record = std::fopen(path.c_str(), "a");
        if (!record) {
            std::fprintf(stderr, "ostra-devsim: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }

    Events events;
    // Must come before the devices start and their ports are printed: a script may send SIGUSR1 as
    // soon as it has read a path, and without a handler that signal ends the process.
    if (!ostra::SignalPipe::Install({SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) || !events.open()) {
        std::perror("ostra-devsim: pipe");
        return 1;
    }
    // If the reader of standard output goes away, printing then merely fails instead of killing
    // the process, and the devices are still stopped in order.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared after events on purpose: locals are destroyed in reverse order, so the devices,
    // whose callbacks refer to events, are gone before it is.
    std::vector<std::unique_ptr<devsim::Device>> all;
    for (int i = 0; i < devices; ++i) {
        devsim::Options each = o;
        // 0 for a single device, matching the number that the record and the stats path use for
        // it.
        each.number = devices > 1 ? i + 1 : 0;
        if (firstAlias)
            each.aliasNumber = firstAlias + i;
        // Completed updates and units reach the main thread through a pipe; the devices never print.
        each.onDone = [&events, i](const devsim::Summary &s) {
            // Runs on the device's thread, so it only queues. Just the summary is filled in; the
            // port and faults stay empty, and the handler does not look at them for an update.
            events.push({i, false, {s, devsim::UnitEnd::Done, {}, {}}});
        };
        each.onUnitEnd = [&events, i](const devsim::UnitRecord &r) { events.push({i, true, r}); };
        all.push_back(std::make_unique<devsim::Device>(each));
    }
    // One device that cannot start ends the whole run with status 1; those already started are
    // destroyed as main returns.
    for (auto &d : all) {
        try {
            d->start();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ostra-devsim: %s\n", e.what());
            return 1;
        }
    }
    // What the main thread last told the operator about each port, and what --once counts. Only
    // the main thread touches it, so it needs no lock.
    struct Seen {
        std::string port;
        bool gone = false;
        long finished = 0;  // units ended done or pulled
        bool updated = false;
    };
    std::vector<Seen> seen(all.size());
    // Printed only once every device has started, in device order: the second line belongs to
    // device 2.
    for (std::size_t i = 0; i < all.size(); ++i) {
        seen[i].port = all[i]->slavePath();
        std::printf("%s\n", seen[i].port.c_str());
    }
    // Standard output is buffered when it goes to a pipe, and a script waiting for the path would
    // otherwise not get it.
    std::fflush(stdout);

    // The path is expanded with the cycle of the counts being written, so a %n in it gives each
    // unit its own stats file.
    auto statsFor = [&](std::size_t i, const devsim::Summary &s) {
        if (!statsPath.empty())
            writeStats(devsim::OutPathFor(statsPath, s.cycle, all.size() > 1 ? int(i) + 1 : 0),
                       statsJson(s, all[i]->slavePath(), all[i]->unplugged()));
    };
    // With --cycles the first power-on is not counted among the N, so --cycles 3 waits for 4
    // finished units on each device. Without it, one completed update on each device is enough.
    auto allThere = [&] {
        for (const Seen &s : seen)
            if (o.cycles > 0 ? s.finished < o.cycles + 1 : !s.updated)
                return false;
        return true;
    };

    auto handle = [&](const Event &e) {
        const std::size_t i = std::size_t(e.device);
        const int numbered = all.size() > 1 ? int(i) + 1 : 0;
        const devsim::Summary &s = e.record.summary;
        // A unit's end is recorded and counted but prints nothing; the done line comes from the
        // separate event of the completed update.
        if (e.unitEnd) {
            if (record) {
                const std::string line = recordJson(e.record, numbered);
                // Flushed after each line, so that a reader following the file sees a unit as soon
                // as it has ended and a killed process loses none of the lines already written.
                if (std::fputs(line.c_str(), record) < 0 || std::fflush(record) != 0)
                    std::fprintf(stderr, "ostra-devsim: cannot write the record: %s\n", std::strerror(errno));
            }
            // Units that end in another way still get their record line, but bring --once no
            // nearer.
            if (e.record.end == devsim::UnitEnd::Done || e.record.end == devsim::UnitEnd::Pulled)
                ++seen[i].finished;
            return;
        }
        seen[i].updated = true;
        std::string line = "done ";
        if (numbered)
            line += "device=" + std::to_string(numbered) + " ";
        if (showCycle)
            line += "cycle=" + std::to_string(s.cycle) + " ";
        std::printf("%s%s\n", line.c_str(), counts(s).c_str());
        std::fflush(stdout);
        statsFor(i, s);
    };

    bool running = true;
    bool readStdin = true;
    while (running) {
        // poll skips a negative descriptor. Once standard input has ended it would be reported as
        // readable on every call, and the loop would never sleep.
        pollfd fds[3] = {{readStdin ? STDIN_FILENO : -1, POLLIN, 0},
                         {ostra::SignalPipe::ReadEnd(), POLLIN, 0},
                         {events.fd(), POLLIN, 0}};
        // A port that comes or goes does not wake this poll by itself, so the timeout makes the
        // loop look at the ports at least every 200 ms.
        const int n = ::poll(fds, 3, 200);
        // After EINTR the pass goes on harmlessly: revents were set to 0 above, so no branch runs,
        // and the signal's byte is found by the next poll.
        if (n < 0 && errno != EINTR)
            break;
        // Tests for any event rather than POLLIN alone, since a closed input may report only a
        // hang-up; the read then returns 0 and input is switched off.
        if (fds[0].revents) {
            char buf[256];
            const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
            if (got <= 0) {
                readStdin = false;  // no operator (or none any more)
            } else {
                // Each newline is one power-on for every device and other characters are ignored,
                // so two quick Enters in one read ask twice.
                for (ssize_t i = 0; i < got; ++i)
                    if (buf[i] == '\n')
                        for (auto &d : all)
                            d->powerOn();
            }
        }
        if (fds[1].revents) {
            for (int sig : ostra::SignalPipe::Take()) {
                for (auto &d : all) {
                    if (sig == SIGUSR1)
                        d->powerOn();
                    else if (sig == SIGUSR2)
                        d->unplug();
                }
                // SIGINT and SIGTERM only clear the flag: the rest of this pass still handles
                // waiting events and port changes before the loop ends.
                if (sig != SIGUSR1 && sig != SIGUSR2)
                    running = false;
            }
        }
        if (fds[2].revents) {
            for (const Event &e : events.take())
                handle(e);
            // Checked after the whole batch, so events that arrived together are all handled
            // first. A unit's end that follows its update later is picked up after the devices
            // have stopped.
            if (once && allThere())
                running = false;
        }
        // Tell the operator when a port comes and goes.
        for (std::size_t i = 0; i < all.size(); ++i) {
            // A pull and a return between two passes show only as a new path. The old port's
            // number is normally held until the new port has its own, so the two paths differ.
            const bool nowGone = all[i]->unplugged();
            const std::string nowPort = all[i]->slavePath();
            if (nowGone != seen[i].gone || nowPort != seen[i].port) {
                // Goes to standard error, which leaves standard output to the port list and the
                // done lines. For a port that is gone this names its last path.
                std::fprintf(stderr, nowGone ? "ostra-devsim: port %s gone\n" : "ostra-devsim: port %s\n",
                             nowPort.c_str());
                seen[i].gone = nowGone;
                seen[i].port = nowPort;
            }
        }
    }
    // Every device is stopped before the queue is taken for the last time; taken earlier, the ends
    // of units cut off by the stop would be missing from the record.
    for (auto &d : all)
        d->stop();
    // What came meanwhile, and the units the stop ended.
    for (const Event &e : events.take())
        handle(e);
    // Written once more for every device, including those that never completed an update and so
    // have no stats file yet.
    for (std::size_t i = 0; i < all.size(); ++i)
        statsFor(i, all[i]->summary());
    // Only now, since handling the last events above may still have added lines.
    if (record)
        std::fclose(record);
    // The status is also 0 when a signal ended the run before --once was satisfied.
    return 0;
}
