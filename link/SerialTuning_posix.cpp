#include "SerialTuning.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace ostra {

bool RequestLowLatency(qintptr handle)
{
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    // Unprivileged users may change this flag. Pseudo-terminals and some USB drivers answer
    // ENOTTY; the link works without it, only with more latency.
    serial_struct ss{};
    if (::ioctl(int(handle), TIOCGSERIAL, &ss) != 0)
        return false;
    if (ss.flags & ASYNC_LOW_LATENCY)
        return true;
    ss.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(int(handle), TIOCSSERIAL, &ss) == 0;
#else
    (void)handle;
    return false;
#endif
}

qint64 WriteNow(qintptr handle, const char *data, qint64 count)
{
    for (;;) {
        const ssize_t n = ::write(int(handle), data, size_t(count));
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        return -1;
    }
}

qint64 SendNow(qintptr socket, const char *data, qint64 count)
{
#ifdef MSG_NOSIGNAL
    for (;;) {
        const ssize_t n = ::send(int(socket), data, size_t(count), MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
#else
    // No way to keep SIGPIPE off per call: the socket's own queue sends the bytes.
    (void)socket;
    (void)data;
    (void)count;
    return 0;
#endif
}

int ProbeTerminal(const QString &device)
{
    // Non-blocking, so that a line without carrier does not hold the open.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    termios t{};
    const int error = ::tcgetattr(fd, &t) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

int LineError(qintptr handle)
{
    termios t{};
    return ::tcgetattr(int(handle), &t) == 0 ? 0 : errno;
}

std::optional<int> UsbLatencyTimerMs(const QString &device)
{
    const QString name = QFileInfo(QFileInfo(device).canonicalFilePath()).fileName();
    if (name.isEmpty())
        return std::nullopt;
    QFile f(QLatin1String("/sys/class/tty/") + name + QLatin1String("/device/latency_timer"));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const int ms = f.readAll().trimmed().toInt(&ok);
    return ok ? std::optional<int>(ms) : std::nullopt;
}

} // namespace ostra
