// The floor: the least a host can do for this protocol on this machine — raw termios, poll(),
// frames split up front, no framework. The benchmark measures our tool against it.
//
// floorhost DEVICE FILE.hex

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Prints errno, so it has to be called before anything else can change it.
[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "floorhost: %s: %s\n", what, std::strerror(errno));
    std::exit(3);
}

std::vector<std::string> Frames(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        Die(path);
    std::string all;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, n);
    std::fclose(f);
    std::vector<std::string> frames;
    size_t pos = 0;
    // A 0x1A at the start of a line, the old DOS end-of-text mark, ends the file.
    while (pos < all.size() && all[pos] != '\x1a') {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string line;
        for (size_t i = pos; i < end; ++i)
            if (all[i] != '\r')
                line += all[i];
        pos = end + 1;
        // An overlong line ends the whole file, not just itself. A 24-byte record has 59
        // characters and fits.
        if (line.size() > 62)
            break;
        // Every CR was dropped above and one is put back, so CR LF and LF files send the same
        // bytes.
        if (!line.empty() && line[0] == ':')
            frames.push_back(line + '\r');
    }
    return frames;
}

void WriteAll(int fd, const char *p, size_t n)
{
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            // The descriptor does not block, so a full output buffer shows up as EAGAIN; wait up
            // to a second for room and try again.
            if (errno == EINTR || errno == EAGAIN) {
                pollfd pf{fd, POLLOUT, 0};
                ::poll(&pf, 1, 1000);
                continue;
            }
            Die("write");
        }
        p += w;
        n -= size_t(w);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: floorhost DEVICE FILE.hex\n");
        return 2;
    }
    const std::vector<std::string> frames = Frames(argv[2]);
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        Die(argv[1]);
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        Die("tcgetattr");
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    // The device's go-ahead is XON, 0x11. With IXON on, the terminal driver would swallow it and
    // the loop below would never see it.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        Die("tcsetattr");

    // ack outlives a single read, because ACK and XON may arrive in separate ones. next is the
    // index of the frame awaiting its answer.
    bool boot = false, ack = false;
    size_t next = 0;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            Die("no answer");
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            Die("read");
        }
        bool xon = false, bang = false, prompt = false;
        for (ssize_t i = 0; i < n; ++i) {
            switch (buf[i]) {
            case 0x06: ack = true; break;
            case 0x11: xon = true; break;
            case '!': bang = true; break;
            case '?': prompt = true; break;
            default: break;
            }
        }
        if (!boot) {
            // The start mark wins over a prompt in the same read, and an ACK seen before it must
            // not count for frame 0.
            if (bang) {
                boot = true;
                ack = false;
                if (frames.empty())
                    return 0;
                WriteAll(fd, frames[0].data(), frames[0].size());
            } else if (prompt) {
                WriteAll(fd, "1", 1);
            }
            continue;
        }
        if (!xon)
            continue;
        // Only an acknowledged frame moves the index on; XON without ACK sends the same frame
        // again. With 3 frames, the third ACK makes next 3 and the transfer is over.
        if (ack && ++next == frames.size())
            return 0;
        ack = false;
        WriteAll(fd, frames[next].data(), frames[next].size());
    }
}
