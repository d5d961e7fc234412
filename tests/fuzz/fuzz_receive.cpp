// Any byte stream from the device, in any chunking, through the real port on a pseudo-terminal:
// the host must answer every receive event exactly as a separate model of the protocol says —
// only "1" or record frames, each when due — and never crash or hang.
//
// Input: first byte picks the firmware file; then chunks of (length byte, bytes).

#include "ReferenceLines.h"
#include "RecordingSurface.h"
#include "TestFiles.h"
#include "TestPty.h"
#include "UpdateController.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

const char *const Files[] = {
    ":0400000001020304F2\r\n:0400040005060708D6\r\n:00000001FF\r\n",
    (":0400000001020304F2\n"
     ":00000001FF00000000000000000000000000000000000000000000000000000000000000000000\n"),
    "no record lines\r\n\r\n",
    "\r\n:00000001FF",
};

// The protocol as the host must speak it, from the wire rules alone.
struct Model {
    ReferenceFrames file;
    std::string buffer;  // bytes since the last emptying
    bool boot = false;
    bool awaiting = false;
    std::size_t next = 0;
    std::string current;

    std::string send(const std::string &frame)
    {
        awaiting = true;
        buffer.clear();
        return frame;
    }
    std::string sendNext()
    {
        if (next < file.frames.size())
            return send(current = file.frames[next++]);
        return {};  // end of file or an over-long line: the transfer ends
    }
    std::string event(const std::string &in)
    {
        if (in.empty())
            return {};
        buffer += in;
        const auto has = [&](char c) { return buffer.find(c) != std::string::npos; };
        if (!boot) {
            if (has('!')) {
                boot = true;
                return sendNext();
            }
            return has('?') ? "1" : "";
        }
        if (awaiting && has('\x11')) {
            awaiting = false;
            return has('\x06') ? sendNext() : send(current);
        }
        return {};
    }
};

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "fuzz_receive: %s\n", what);
    std::abort();
}

void EnsureApp()
{
    static int argc = 1;
    static char name[] = "fuzz_receive";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    (void)app;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    EnsureApp();
    const char *content = Files[data[0] % (sizeof Files / sizeof Files[0])];
    static const QString path = QDir::tempPath() + QStringLiteral("/ostra-fuzz-receive-%1.hex").arg(::getpid());
    if (!WriteFile(path, content))
        Fail("fixture");
    Model model;
    model.file = SplitReference(reinterpret_cast<const std::uint8_t *>(content), std::strlen(content));

    TestPty pty;
    const int master = pty.master();
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    RecordingSurface surface;
    surface.portNumber = QStringLiteral("1");
    surface.path = path;
    ostra::TComPort port;
    port.ExplicitDevice = pty.slavePath();
    ostra::TUpdateController ctl(surface, port);

    std::string readInEvent, wroteInEvent, wroteTotal;
    std::size_t readTotal = 0;
    port.OnTrace = [&](bool sent, const char *bytes, qint64 n) {
        (sent ? wroteInEvent : readInEvent).append(bytes, std::size_t(n));
        if (sent)
            wroteTotal.append(bytes, std::size_t(n));
        else
            readTotal += std::size_t(n);
    };
    port.OnRxChar = [&](ostra::TComPort *sender, int count) {
        readInEvent.clear();
        wroteInEvent.clear();
        ctl.ComPortRxChar(sender, count);
        if (wroteInEvent != model.event(readInEvent))
            Fail("host answered other than the protocol says");
    };
    // The open is not what is fuzzed: a pty the machine's other tests just let go of may refuse it
    // for a moment (seen under a loaded sanitizer run). Said, and tried again.
    for (int attempt = 1; ctl.Button1Click(), !port.Connected(); ++attempt) {
        std::fprintf(stderr, "fuzz_receive: %s, attempt %d: %s\n", qPrintable(pty.slavePath()), attempt,
                     qPrintable(surface.notices.join(QLatin1Char(' '))));
        if (attempt == 3)
            Fail("open");
        surface.notices.clear();
        QThread::msleep(100);
    }

    std::string arrived;
    const auto drain = [&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            arrived.append(buf, std::size_t(n));
        }
    };
    std::size_t sent = 0;
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t len = std::min<std::size_t>(data[pos] % 65 + 1, size - pos - 1);
        ++pos;
        if (len == 0)
            break;
        const ssize_t w = ::write(master, data + pos, len);
        if (w != ssize_t(len))
            Fail("write");
        sent += len;
        pos += len;
        QDeadlineTimer deadline(3000);
        while (readTotal < sent) {
            if (deadline.hasExpired())
                Fail("host stopped reading");
            pollfd p{master, POLLIN, 0};
            ::poll(&p, 1, 0);
            drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
    }
    // Everything the host wrote must have reached the wire, and nothing else.
    QDeadlineTimer deadline(3000);
    while (arrived.size() < wroteTotal.size() && !deadline.hasExpired()) {
        drain();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    if (arrived != wroteTotal)
        Fail("wire and trace differ");
    port.OnRxChar = nullptr;
    port.Close();
    return 0;
}
