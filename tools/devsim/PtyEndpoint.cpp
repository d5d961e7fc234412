#include "PtyEndpoint.h"

#include "Shown.h"

#include <cerrno>
#include <climits>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace devsim {

using namespace std::chrono_literals;

namespace {

[[noreturn]] void throwErrno(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

PtyEndpoint::PtyEndpoint(std::string aliasDir, int aliasNumber, Requests &requests, Shown &shown)
    : aliasDir_(std::move(aliasDir)), aliasNumber_(aliasNumber), requests_(requests), shown_(shown)
{
}

PtyEndpoint::~PtyEndpoint()
{
    if (master_ >= 0)
        ::close(master_);
    releaseHeld();
    removeAlias();
}

void PtyEndpoint::releaseHeld()
{
    if (held_ >= 0)
        ::close(held_);
    held_ = -1;
}

void PtyEndpoint::plugIn()
{
    int m = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0)
        throwErrno("posix_openpt");
    std::string path;
    {
        static std::mutex ptsnameLock;  // ptsname's buffer is shared
        std::lock_guard guard(ptsnameLock);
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
    ::fcntl(m, F_SETFD, ::fcntl(m, F_GETFD) | FD_CLOEXEC);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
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
    master_ = m;
    hup_ = true;
    // The new port has its own number now; the old one may go to whoever asks next.
    releaseHeld();
    // The alias first: whoever sees the port appear finds the link already pointing at it.
    std::exception_ptr aliasError;
    try {
        pointAlias(path);
    } catch (...) {
        aliasError = std::current_exception();
    }
    {
        std::lock_guard guard(shown_.lock);
        shown_.slave = path;
        shown_.unplugged = false;
    }
    if (aliasError)
        std::rethrow_exception(aliasError);
}

void PtyEndpoint::pullOut()
{
    {
        std::lock_guard guard(shown_.lock);  // before the close, so whoever sees the line end sees this
        shown_.unplugged = true;
    }
    // A pulled adapter takes its node's links with it. Left behind, the alias would name a pts
    // number the system may give to someone else's terminal before this port returns.
    removeAlias();
    // A host that watches the pulled port's path must not find another program's terminal there:
    // an open slave keeps the pts number taken while its node is gone.
    if (master_ >= 0 && held_ < 0)
        held_ = ::open(shown_.slave.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
    hup_ = true;
    opened_.reset();
}

bool PtyEndpoint::listening()
{
    if (master_ < 0)
        return false;
    pollfd p{master_, 0, 0};
    if (::poll(&p, 1, 0) >= 0)
        noteHup(p.revents & POLLHUP);
    return !hup_;
}

void PtyEndpoint::noteHup(bool nowHup)
{
    if (hup_ && !nowHup)
        opened_ = Clock::now();
    hup_ = nowHup;
}

std::optional<Clock::time_point> PtyEndpoint::takeOpened()
{
    return std::exchange(opened_, std::nullopt);
}

void PtyEndpoint::send(const std::string &bytes)
{
    if (!listening())
        return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{master_, POLLOUT, 0};
            if (::poll(&p, 1, 200) <= 0 || (p.revents & (POLLHUP | POLLERR)))
                return;
        } else {
            return;
        }
    }
}

ssize_t PtyEndpoint::writeSome(const char *data, std::size_t n)
{
    if (master_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::write(master_, data, n);
}

ssize_t PtyEndpoint::readSome(void *buf, std::size_t n)
{
    if (master_ < 0)
        return -1;
    for (;;) {
        const ssize_t got = ::read(master_, buf, n);
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

void PtyEndpoint::letHostRead(bool interruptible)
{
    if (!listening())
        return;
    std::string path;
    {
        std::lock_guard guard(shown_.lock);
        path = shown_.slave;
    }
    const int s = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0)
        return;
    // The kernel moves written bytes into the slave's queue a moment after write() returns, so
    // an empty queue counts only once it has stayed empty for a few ms.
    const auto giveUp = Clock::now() + 200ms;
    auto emptySince = Clock::now();
    int queued = 0;
    while (::ioctl(s, FIONREAD, &queued) == 0 && Clock::now() < giveUp && !(interruptible && requests_.pending())) {
        const auto now = Clock::now();
        if (queued > 0)
            emptySince = now;
        else if (now - emptySince >= 5ms)
            break;
        std::this_thread::sleep_for(1ms);
    }
    ::close(s);
}

void PtyEndpoint::awaitHostRead()
{
    if (!listening())
        return;
    std::string path;
    {
        std::lock_guard guard(shown_.lock);
        path = shown_.slave;
    }
    const int s = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0)
        return;
    // Bytes just written are still on their way to the slave's queue, where FIONREAD does not see
    // them; a poll of the slave moves them there before it answers. No POLLIN: all read.
    while (!requests_.pending() && listening()) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 0) < 0 && errno != EINTR)
            break;
        if (!(p.revents & POLLIN))
            break;
        requests_.sleepUntil(Clock::now() + 1ms);
    }
    ::close(s);
}

std::string PtyEndpoint::aliasPath() const
{
    return (std::filesystem::path(aliasDir_) / ("com" + std::to_string(aliasNumber_))).string();
}

void PtyEndpoint::pointAlias(const std::string &target)
{
    if (aliasDir_.empty() || aliasNumber_ <= 0)
        return;
    std::error_code ec;
    std::filesystem::create_directories(aliasDir_, ec);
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
        throwErrno("alias " + link);
    }
    aliasTarget_ = target;
}

void PtyEndpoint::removeAlias()
{
    if (aliasTarget_.empty())
        return;
    const std::string link = aliasPath();
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n >= 0 && std::string(buf, std::size_t(n)) == aliasTarget_)
        ::unlink(link.c_str());
    aliasTarget_.clear();
}

} // namespace devsim
