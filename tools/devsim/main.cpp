// ostra-devsim: the simulated device on a pseudo-terminal, driven from the command line.

#include "DeviceSim.h"
#include "JsonText.h"
#include "PortsFolder.h"
#include "SignalPipe.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int donePipe[2] = {-1, -1};

bool makePipe(int fds[2])
{
    if (::pipe(fds) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    }
    return true;
}

[[noreturn]] void usageError(const QString &message)
{
    std::fprintf(stderr, "ostra-devsim: %s (see --help)\n", qPrintable(message));
    std::exit(2);
}

long number(const QCommandLineParser &p, const QString &name, long min, long max, long fallback)
{
    if (!p.isSet(name))
        return fallback;
    bool ok = false;
    const long v = p.value(name).toLong(&ok);
    if (!ok || v < min || v > max)
        usageError(QStringLiteral("--%1 wants a whole number from %2 to %3, not \"%4\"")
                       .arg(name).arg(min).arg(max).arg(p.value(name)));
    return v;
}

std::string doneLine(const devsim::Summary &s)
{
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "done frames=%ld resends=%ld accepted=%ld refused=%ld bytes=%llu image_bytes=%llu "
                  "base=0x%08X crc32=%08X",
                  s.frames, s.resends, s.accepted, s.refused, static_cast<unsigned long long>(s.bytes),
                  static_cast<unsigned long long>(s.imageBytes), s.imageBase, s.crc32);
    return buf;
}

void writeStats(const std::string &path, const devsim::Summary &s, const devsim::Device &device)
{
    if (path.empty())
        return;
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "{\"port\":%s,\"unplugged\":%s,\"done\":%s,\"frames\":%ld,\"resends\":%ld,\"accepted\":%ld,"
                  "\"refused\":%ld,\"bytes\":%llu,\"image_bytes\":%llu,\"image_base\":%u,\"crc32\":%u,"
                  "\"prompts\":%ld,\"violations\":%ld,\"turnaround_p50_us\":%.1f,\"turnaround_p99_us\":%.1f,"
                  "\"first_frame_to_done_s\":%.6f}\n",
                  ostra::JsonQuoted(device.slavePath()).c_str(), device.unplugged() ? "true" : "false",
                  s.done ? "true" : "false", s.frames, s.resends, s.accepted, s.refused,
                  static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.imageBytes),
                  s.imageBase, s.crc32, s.prompts, s.violations, s.turnaroundP50Us, s.turnaroundP99Us,
                  s.firstFrameToDoneSec);
    // Renamed into place, so a reader never sees half an object.
    const std::string tmp = path + ".part";
    std::FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fputs(buf, f) < 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)
        std::fprintf(stderr, "ostra-devsim: cannot write %s\n", path.c_str());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ostra-devsim"));
#ifdef OSTRA_VERSION
    QCoreApplication::setApplicationVersion(QStringLiteral(OSTRA_VERSION));
#endif

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Simulated device: the bootloader end of a serial line, on a pseudo-terminal.\n"
        "Prints the port's path as its first line. Enter or SIGUSR1 powers the device on,\n"
        "SIGUSR2 pulls the adapter out, SIGINT/SIGTERM exit (the alias link is removed)."));
    p.addHelpOption();
    p.addVersionOption();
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
    add("noise", "Put stray bytes (XOFF, NUL, \"?\", \"!\", others; never ACK or XON) around each answer.");
    add("flood", "After the host's \"1\", send this many \"?\" bytes before \"!\" (default 0).", "BYTES");
    add("both", "Send \"?!\" in one write at power-on and take records without awaiting \"1\".");
    add("flash-us", "Time the device works on each frame before it answers, in microseconds (default 0).", "US");
    add("baud", "Time answers as a real line at this rate in bit/s would deliver them (default 0: at once).",
        "BAUD");
    add("silent-after", "After answering N frames, answer nothing more but keep reading (default: never).", "N");
    add("unplug-after", "After answering N frames, close the port as a pulled-out adapter (default: never).", "N");
    add("replug", "Each power-on makes the port vanish and return as a new one after MS ms (default: off).",
        "MS");
    add("out", "Write the image to FILE at each end-of-file record (default: not written).", "FILE");
    add("format", "Image file format: bin (from the lowest address, gaps 0xFF) or hex (default bin).",
        "bin|hex");
    add("alias", "Link comN (N from 1 to 999) to the port in $XDG_CONFIG_HOME/ostra-bootloader/ports "
                 "(else ~/.config/ostra-bootloader/ports); removed at exit.",
        "N");
    add("once", "Exit with status 0 after the first completed update.");
    add("stats", "Write the counters as one JSON object to FILE after each completed update and at exit.",
        "FILE");
    p.process(app);
    if (!p.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument \"%1\"").arg(p.positionalArguments().first()));

    devsim::Options o;
    o.promptInterval = std::chrono::milliseconds(number(p, QStringLiteral("prompt-ms"), 1, 3600000, 200));
    o.powerOnAtStart = !p.isSet(QStringLiteral("no-power-on"));
    o.resetOnOpen = p.isSet(QStringLiteral("reset-on-open"));
    o.resetDelay = std::chrono::milliseconds(number(p, QStringLiteral("reset-delay"), 0, 3600000, 300));
    o.nakEvery = int(number(p, QStringLiteral("nak-every"), 0, INT_MAX, 0));
    o.splitMs = int(number(p, QStringLiteral("split"), 0, 3600000, -1));
    o.noise = p.isSet(QStringLiteral("noise"));
    o.flood = std::size_t(number(p, QStringLiteral("flood"), 0, LONG_MAX, 0));
    o.both = p.isSet(QStringLiteral("both"));
    o.flashUs = int(number(p, QStringLiteral("flash-us"), 0, INT_MAX, 0));
    o.baud = int(number(p, QStringLiteral("baud"), 0, 100000000, 0));
    o.silentAfter = number(p, QStringLiteral("silent-after"), 0, LONG_MAX, -1);
    o.unplugAfter = number(p, QStringLiteral("unplug-after"), 0, LONG_MAX, -1);
    o.replug = std::chrono::milliseconds(number(p, QStringLiteral("replug"), 0, 3600000, -1));
    o.outPath = p.value(QStringLiteral("out")).toStdString();
    const QString format = p.isSet(QStringLiteral("format")) ? p.value(QStringLiteral("format")) : QStringLiteral("bin");
    if (format != QLatin1String("bin") && format != QLatin1String("hex"))
        usageError(QStringLiteral("--format is bin or hex, not \"%1\"").arg(format));
    o.outHex = format == QLatin1String("hex");
    if (p.isSet(QStringLiteral("alias"))) {
        o.aliasNumber = int(number(p, QStringLiteral("alias"), 1, 999, 0));
        o.aliasDir = ostra::PortsFolderOf(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString(),
                                          QDir::homePath().toStdString());
    }
    const bool once = p.isSet(QStringLiteral("once"));
    const std::string statsPath = p.value(QStringLiteral("stats")).toStdString();

    if (!ostra::SignalPipe::Install({SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) || !makePipe(donePipe)) {
        std::perror("ostra-devsim: pipe");
        return 1;
    }
    // Completed updates reach the main thread through a pipe; the device thread never prints.
    std::mutex doneLock;
    std::deque<devsim::Summary> doneQueue;
    o.onDone = [&](const devsim::Summary &s) {
        {
            std::lock_guard lock(doneLock);
            doneQueue.push_back(s);
        }
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(donePipe[1], &c, 1);
    };

    std::signal(SIGPIPE, SIG_IGN);

    devsim::Device device(o);
    try {
        device.start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ostra-devsim: %s\n", e.what());
        return 1;
    }
    std::string port = device.slavePath();
    bool gone = false;
    std::printf("%s\n", port.c_str());
    std::fflush(stdout);

    bool running = true;
    bool readStdin = true;
    while (running) {
        pollfd fds[3] = {{readStdin ? STDIN_FILENO : -1, POLLIN, 0}, {ostra::SignalPipe::ReadEnd(), POLLIN, 0}, {donePipe[0], POLLIN, 0}};
        const int n = ::poll(fds, 3, 200);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            char buf[256];
            const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
            if (got <= 0) {
                readStdin = false;  // no operator (or none any more)
            } else {
                for (ssize_t i = 0; i < got; ++i)
                    if (buf[i] == '\n')
                        device.powerOn();
            }
        }
        if (fds[1].revents) {
            for (int sig : ostra::SignalPipe::Take()) {
                if (sig == SIGUSR1)
                    device.powerOn();
                else if (sig == SIGUSR2)
                    device.unplug();
                else
                    running = false;
            }
        }
        if (fds[2].revents) {
            char buf[64];
            while (::read(donePipe[0], buf, sizeof buf) > 0) {
            }
            std::deque<devsim::Summary> done;
            {
                std::lock_guard lock(doneLock);
                done.swap(doneQueue);
            }
            for (const devsim::Summary &s : done) {
                std::printf("%s\n", doneLine(s).c_str());
                std::fflush(stdout);
                writeStats(statsPath, s, device);
            }
            if (once && !done.empty())
                running = false;
        }
        // Tell the operator when the port comes and goes.
        const bool nowGone = device.unplugged();
        const std::string nowPort = device.slavePath();
        if (nowGone != gone || nowPort != port) {
            if (nowGone)
                std::fprintf(stderr, "ostra-devsim: port %s gone\n", nowPort.c_str());
            else
                std::fprintf(stderr, "ostra-devsim: port %s\n", nowPort.c_str());
            gone = nowGone;
            port = nowPort;
        }
    }
    device.stop();
    writeStats(statsPath, device.summary(), device);
    return 0;
}
