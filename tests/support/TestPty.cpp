/*
 * Opens a pseudo-terminal pair and keeps only the master end open; the code under test opens the
 * slave by its path. write and read act as the far end through the master, and read also runs the
 * Qt event loop, so host code on the same thread can answer while a test waits.
 */
#include "TestPty.h"

#include <QDeadlineTimer>
#include <QtTest>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

TestPty::TestPty()
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        qFatal("posix_openpt failed: %s", strerror(errno));
    m_slave = QString::fromLocal8Bit(::ptsname(m_master));
    // Raw from the start so nothing written before the host configures the line is echoed.
    const int s = ::open(m_slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    ::close(s);
}

TestPty::~TestPty() { closeMaster(); }

void TestPty::closeMaster()
{
    if (m_master >= 0)
        ::close(m_master);
    // -1 marks the master as closed, so the destructor does not close it again after an explicit
    // closeMaster.
    m_master = -1;
}

void TestPty::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        QVERIFY2(n > 0, strerror(errno));
        done += n;
    }
}

QByteArray TestPty::read(int want, int timeoutMs)
{
    QByteArray out;
    QDeadlineTimer deadline(timeoutMs);
    // With want 0 this collects until the deadline. A positive want ends it early, though one read
    // may bring more than was asked.
    while ((want == 0 || out.size() < want) && !deadline.hasExpired()) {
        // Let the host side (same thread) run its event loop between polls.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, 2) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0)
                out.append(buf, n);
        }
    }
    return out;
}
