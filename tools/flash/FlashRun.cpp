/*
 * Runs one update of a device, from opening the port to the exit status. The controller does the
 * transfer and reports back through the surface and observer methods here, which count frames,
 * choose what the person sees and write JSON events. A timer drives the two time limits and, when
 * the port vanishes before the transfer began, the wait for its return. The ways to end meet in
 * finish(), which acts once, stops the timer and leaves the event loop; exec() then closes the
 * port and sums up. On Unix, signals arrive through a pipe and are handled in the event loop.
 */
#include "FlashRun.h"

#include "ExitCode.h"
#include "PortNames.h"
#include "PortReport.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace ostra;

namespace flash {

namespace {

constexpr auto TickInterval = std::chrono::milliseconds(50);
// A USB device's node goes a moment after its line fails; one still there after this is a live fault.
constexpr auto GoneConfirmTime = std::chrono::milliseconds(500);
const QString PortErrorNotice = QStringLiteral("EComPort error raised");

double SecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

#ifdef Q_OS_UNIX
// Shared by the whole process: the handler can reach no object, so it writes the signal number
// here and the event loop reads it.
int g_signalPipe[2] = {-1, -1};
constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void OnSignal(int sig)
{
    // write() may change errno, which the interrupted code might be about to read.
    const int saved = errno;
    const auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &b, 1);
    errno = saved;
}
#endif

} // namespace

// A node of the same name may be another device: a pseudo-terminal's number is soon reused.
NodeIdentity NodeIdentity::Of(const QString &path)
{
    NodeIdentity id;
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return id;
    id.present = true;
    id.device = quint64(st.st_rdev);
    id.inode = quint64(st.st_ino);
    // The change time tells apart a node made anew with the same device number and inode.
    id.changedNs = qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
#else
    id.present = QFileInfo::exists(path);
#endif
    return id;
}

FlashRun::FlashRun(FlashSettings settings, Console &console, JsonEvents &json, Trace &trace)
    : m_s(std::move(settings)), m_console(console), m_json(json), m_trace(trace), m_ctl(*this, m_port)
{
    if (m_s.portIsPath) {
        // A path that stands for a COM number is shown by that number; otherwise the whole path
        // takes the number's place and m_pathShown marks it, so that show() can cut "COM" off
        // again.
        m_portNumber = ComNumberOf(m_s.port);
        if (m_portNumber.isEmpty()) {
            m_portNumber = m_s.port;
            m_pathShown = m_s.port;
        }
    } else {
        m_portNumber = m_s.port.mid(3);
    }
    m_tick.setInterval(TickInterval);
    QObject::connect(&m_tick, &QTimer::timeout, this, &FlashRun::tick);
}

FlashRun::~FlashRun()
{
    // The callbacks set in exec() capture this object, so they are cleared before it goes.
    m_port.OnRxChar = nullptr;
    m_port.OnTrace = nullptr;
#ifdef Q_OS_UNIX
    for (int sig : HandledSignals)
        std::signal(sig, SIG_DFL);
#endif
}

// --- the operator surface ---------------------------------------------------------------------

QString FlashRun::PortNumberText() { return m_portNumber; }

QString FlashRun::FilePath() { return m_s.file; }

void FlashRun::show(const QString &text, bool isError)
{
    QString t = text;
    // CR LF is replaced before a lone CR; the other way round one line break would become two.
    t.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // A text may begin with "COM" and the port number; for a path such as /dev/ttyUSB0 that reads
    // "COM/dev/ttyUSB0", and the first three characters are removed.
    if (!m_pathShown.isEmpty() && t.startsWith(QLatin1String("COM") + m_pathShown))
        t.remove(0, 3);
    m_trace.note(t);
    if (isError)
        m_console.error(t);
    else
        m_console.say(t);
}

void FlashRun::SetStatus(const QString &text)
{
    // FrameAccepted set this: the next status is taken as the progress text of that frame and goes
    // to the console's progress display, past the holding and duplicate tests. The flag is cleared
    // at once so that only one text is taken this way.
    if (m_progressNext) {
        m_progressNext = false;
        m_trace.note(text);
        m_console.progress(text, figures());
        return;
    }
    if (m_holding) {
        m_held << text;
        return;
    }
    if (text == Texts::DeviceUpdated && changedSinceCheck())
        return;  // it was not: UpdateEnded says what happened
    // Setting the text the line already shows changes nothing for the person watching.
    if (text == m_lastStatus)
        return;
    m_lastStatus = text;
    if (text == Texts::DeviceConnected)
        m_prompted = true;
    show(text, text == Texts::UpdateAborted || text == Texts::Failed(m_portNumber));
}

void FlashRun::ShowNotice(const QString &text)
{
    // A device that powers its own USB port takes the port with it when switched off; whether
    // that is what happened is known only once the node is seen gone.
    if (m_state == TUpdateState::Waiting && !m_transferBegan && text.startsWith(PortErrorNotice)) {
        // From here on status texts are held as well, until pollGonePort() either shows them as
        // errors or only traces them.
        m_holding = true;
        m_held << text;
        return;
    }
    if (text == Texts::DeviceUpdated && changedSinceCheck())
        return;
    show(text, text != Texts::PleaseReset && text != Texts::DeviceUpdated);
}

// --- what the controller reports ----------------------------------------------------------------

void FlashRun::StateChanged(TUpdateState state)
{
    m_state = state;
    // Stays set for the rest of the run: a port lost after this is not waited for, because the
    // device may be partly written.
    if (state == TUpdateState::Transferring)
        m_transferBegan = true;
    m_json.write("state", fields());
}

void FlashRun::FrameSent(const TLineFrame &, std::uint64_t, bool resend)
{
    // Resends restart the frame time limit too, but only new frames count in m_frame. The first
    // one starts the clock for the rate, and a new frame ends a row of refusals.
    m_lastSent = Clock::now();
    if (!resend) {
        if (++m_frame == 1)
            m_transferStart = m_lastSent;
        m_refusedInRow = 0;
        return;
    }
    ++m_resends;
    m_json.write("resend", fields());
}

void FlashRun::FrameRefused(const TLineFrame &, std::uint64_t)
{
    // With retries at 3 the third refusal in a row stops the run; 0 or less means no limit.
    if (++m_refusedInRow < m_s.retries || m_s.retries <= 0)
        return;
    stop(ExitRefused, "retries",
         QStringLiteral("The device refused %1 %2 times in a row: the device was left partly written and must be "
                        "updated again.")
             .arg(frameText())
             .arg(m_refusedInRow));
}

void FlashRun::FrameAccepted(const TLineFrame &, std::uint64_t)
{
    m_transferEnd = Clock::now();
    m_progressNext = true;
    m_json.write("progress", fields());
}

void FlashRun::UpdateEnded(TUpdateEnd end, const QString &message)
{
    m_transferEnd = Clock::now();
    switch (end) {
    case TUpdateEnd::Updated:
        // The controller reports success, but when it sent another number of frames than the check
        // counted, for example 1198 against 1200, the run ends as a file error instead.
        if (changedSinceCheck()) {
            const QString text =
                QStringLiteral("ostra-flash: %1 changed after it was checked (%2 records then, %3 sent); the device "
                               "must be updated again.")
                    .arg(m_s.file)
                    .arg(m_s.check->records)
                    .arg(m_frame);
            m_console.error(text);
            finish(ExitUsage, "file-error", text);
            return;
        }
        finish(ExitUpdated, "updated", message);
        return;
    case TUpdateEnd::TooLong: {
        std::uint64_t line = 0;
        // The file is read again to find the line; if that fails, line stays 0 and the message
        // shows "?".
        try {
            line = FirstTooLongLine(m_s.file, m_ctl.Feeder.FrameLine);
        } catch (const EHexFile &) {
        }
        const QString text =
            QStringLiteral("ostra-flash: line %1 is longer than a frame holds (%2 characters); the transfer stopped "
                           "after %3 frame%4, and the device was left partly written and must be updated again.")
                .arg(line ? QString::number(line) : QStringLiteral("?"))
                .arg(THexFeeder::MaxLineLength)
                .arg(m_frame)
                .arg(m_frame == 1 ? "" : "s");
        m_console.error(text);
        finish(ExitRefused, "too-long", text);
        return;
    }
    case TUpdateEnd::FileError: {
        const QString text = QStringLiteral("ostra-flash: %1").arg(message)
            + (m_transferBegan ? QStringLiteral(" at %1: the device was left partly written and must be updated again.")
                                     .arg(frameText())
                               : QString());
        m_console.error(text);
        finish(ExitUsage, "file-error", text);
        return;
    }
    case TUpdateEnd::PortError:
        if (!m_transferBegan) {
            // The transfer has not begun, so the run need not end here. The path and message are
            // kept for the steps to come, and the first look is taken at once instead of at the
            // next tick.
            m_gone = PortGone::Confirming;
            m_goneDevice = m_port.DevicePath();
            m_goneConfirmUntil = Clock::now() + GoneConfirmTime;
            m_goneMessage = message;
            pollGonePort();
            return;
        }
        linkLost(message);
        return;
    case TUpdateEnd::Stopped:
        finish(m_stopCode, m_stopResult, message);
        return;
    }
}

// --- the run -------------------------------------------------------------------------------------

bool FlashRun::openAndConnect()
{
    m_port.Port = QLatin1String("COM") + m_portNumber;
    // Opened here first so that a failure keeps its reason; the controller then finds it open.
    std::optional<EComPort> error;
    try {
        m_port.Open();
    } catch (const EComPort &e) {
        error = e;
    }
    // After a reopening the controller may say the same status again; with this cleared, the
    // duplicate test in SetStatus lets it through.
    m_lastStatus.clear();
    m_ctl.Button1Click();
    if (m_ctl.State() == TUpdateState::Waiting) {
        m_node = NodeIdentity::Of(m_port.DevicePath());
        return true;
    }
    if (!error)
        error.emplace(QStringLiteral("Unable to open com port"), 0, QString(), m_port.DevicePath());
    m_console.error(ExplainOpenError(*error, m_s.port));
    return false;
}

int FlashRun::exec()
{
    installSignals();
    m_port.OnRxChar = [this](TComPort *sender, int count) { m_ctl.ComPortRxChar(sender, count); };
    if (m_trace.isOpen())
        m_port.OnTrace = [this](bool sent, const char *data, qint64 count) { m_trace.bytes(sent, data, count); };
    if (m_s.portIsPath)
        m_port.ExplicitDevice = m_s.port;
    m_ctl.SetObserver(this);

    if (!openAndConnect()) {
        finish(ExitPort, "port-error", QStringLiteral("cannot open %1").arg(m_s.port));
        return m_exitCode;
    }
    // Set once in the run: a port that comes back does not restart the reset limit.
    m_opened = Clock::now();
    m_tick.start();
    // If the run has already ended, finish() called exit() on a loop that was not running, which
    // has no effect, and entering the loop now would leave nothing to end it.
    if (!m_finished)
        m_loop.exec();
    m_console.settle();
    m_port.Close();

    if (m_exitCode == ExitUpdated) {
        // Measured from the first frame sent to the end of the update, so the wait for the reset
        // does not lower the rate.
        const double secs = SecondsBetween(m_transferStart, m_transferEnd);
        // Ten bits go over the line for a byte, so 480 bytes/s on a 9600 baud line would be a
        // share of 50%.
        const double rate = secs > 0 ? double(m_ctl.TotalSent) / secs : 0;
        // 8 data bits, a start and a stop bit.
        const double share = rate * 10 * 100 / TComPort::BaudRate;
        // A pseudo-terminal is no line and knows no baud rate.
        const QString ofLine = share <= 100
            ? QStringLiteral("%1% of the %2 baud line").arg(share, 0, 'f', 1).arg(TComPort::BaudRate)
            : QStringLiteral("faster than a %1 baud line carries, so no real one").arg(TComPort::BaudRate);
        m_console.say(QStringLiteral("ostra-flash: %1 frames, %2 bytes in %3 s: %4 bytes/s, %5; %6 resend%7")
                          .arg(m_frame)
                          .arg(m_ctl.TotalSent)
                          .arg(secs, 0, 'f', 2)
                          .arg(qRound64(rate))
                          .arg(ofLine)
                          .arg(m_resends)
                          .arg(m_resends == 1 ? "" : "s"));
    }
    return m_exitCode;
}

void FlashRun::tick()
{
    if (m_finished)
        return;
    // While the port is gone no update is running that could time out; pollGonePort() applies the
    // reset limit itself.
    if (m_gone != PortGone::No) {
        pollGonePort();
        return;
    }
    const auto now = Clock::now();
    const TUpdateState state = m_ctl.State();
    // Waiting is limited from the first opening, a transfer from the last frame sent; a limit of 0
    // switches its test off.
    if (state == TUpdateState::Waiting && m_s.resetTimeout.count() > 0 && now - m_opened >= m_s.resetTimeout) {
        stop(ExitTimeout, "reset-timeout",
             m_prompted ? QStringLiteral("The device answered but did not enter bootloader mode within %1 of the "
                                         "port opening (no \"!\" received).")
                              .arg(seconds(m_s.resetTimeout))
                        : QStringLiteral("No answer from the device within %1 of the port opening: check that it is "
                                         "on this port, and reset it when asked.")
                              .arg(seconds(m_s.resetTimeout)));
    } else if (state == TUpdateState::Transferring && m_s.frameTimeout.count() > 0
               && now - m_lastSent >= m_s.frameTimeout) {
        stop(ExitTimeout, "timeout",
             QStringLiteral("No answer from the device for %1 to %2: the device was left partly written and must "
                            "be updated again.")
                 .arg(seconds(m_s.frameTimeout), frameText()));
    }
}

void FlashRun::pollGonePort()
{
    const auto now = Clock::now();
    if (m_gone == PortGone::Confirming) {
        const NodeIdentity node = NodeIdentity::Of(m_goneDevice);
        // Identity is compared, not just the name: a different node under the same path means the
        // old one has gone. An unchanged node gets 500 ms to disappear before the fault counts as
        // a live one.
        if (node.present && node == m_node) {
            if (now < m_goneConfirmUntil)
                return;
            // Still there: the line itself failed.
            m_gone = PortGone::No;
            m_holding = false;
            for (const QString &t : std::as_const(m_held))
                show(t, true);
            m_held.clear();
            linkLost(m_goneMessage);
            return;
        }
        // The held texts only go to the trace, since a device switched off is no fault. The code
        // goes on below, so a port that is already back is tried in this same call.
        m_gone = PortGone::Waiting;
        m_holding = false;
        for (const QString &t : std::as_const(m_held))
            m_trace.note(t);
        m_held.clear();
        const QString limit = m_s.resetTimeout.count() > 0
            ? QStringLiteral(" (until %1 after the port first opened)").arg(seconds(m_s.resetTimeout))
            : QString();
        m_console.say(QStringLiteral("ostra-flash: %1 has gone, as a device whose USB port is part of it does when "
                                     "switched off; waiting for it to come back%2")
                          .arg(m_goneDevice, limit));
        m_json.write("port-gone", fields());
    }

    if (m_s.resetTimeout.count() > 0 && now - m_opened >= m_s.resetTimeout) {
        QString text = QStringLiteral("ostra-flash: %1 did not come back within %2 of the port opening")
                           .arg(m_s.portIsPath ? m_s.port : m_goneDevice, seconds(m_s.resetTimeout));
        if (m_reopenError)
            text += QStringLiteral("; the last attempt to open it said:\n")
                + ExplainOpenError(*m_reopenError, m_s.port);
        m_console.error(text);
        finish(ExitTimeout, "reset-timeout", text);
        return;
    }
    QString device = m_s.port;
    if (!m_s.portIsPath) {
        // The name is resolved anew at each try, since the returning device may have another path;
        // no match leaves device empty, and the next tick tries again.
        const auto target = ResolvePortName(QLatin1String("COM") + m_portNumber);
        device = target ? target->device : QString();
    }
    if (device.isEmpty() || !QFileInfo::exists(device))
        return;
    try {
        m_port.Open();
    } catch (const EComPort &e) {
        // Often only for a moment: the system is still setting up the new node's permissions.
        m_reopenError = e;
        return;
    }
    // Reset before openAndConnect(), so that a new port error reported during it can begin a new
    // confirmation; resetting it afterwards would wipe that out.
    m_gone = PortGone::No;
    m_reopenError.reset();
    m_console.say(QStringLiteral("ostra-flash: %1 is back").arg(m_port.DevicePath()));
    m_json.write("port-back", fields());
    if (!openAndConnect())
        finish(ExitPort, "port-error", QStringLiteral("cannot open %1").arg(m_s.port));
}

void FlashRun::linkLost(const QString &message)
{
    // The controller's message ends in " (Error: N)"; the person also wants the system's words.
    static const QRegularExpression code(QStringLiteral("\\(Error: (\\d+)\\)$"));
    // A message ending in "(Error: 5)" gives, on Linux, "Input/output error (errno 5)"; one
    // without that ending is kept as it is.
    QString reason = message;
    const auto match = code.match(message);
    if (match.hasMatch()) {
        const int n = match.captured(1).toInt();
        reason = QString::fromLocal8Bit(std::strerror(n)) + QStringLiteral(" (errno %1)").arg(n);
    }
    const QString device = m_port.DevicePath().isEmpty() ? m_s.port : m_port.DevicePath();
    const QString text = m_transferBegan
        ? QStringLiteral("ostra-flash: link lost at %1: %2: %3. The device was left partly written and must be "
                         "updated again.")
              .arg(frameText(), device, reason)
        : QStringLiteral("ostra-flash: link lost while waiting for the device: %1: %2").arg(device, reason);
    m_console.error(text);
    finish(ExitPort, "port-error", text);
}

// The file the check read is not the file that went out: the device has something else.
bool FlashRun::changedSinceCheck() const
{
    // Without a check there is nothing to compare, so the answer is false. It has a meaning only
    // once the transfer has ended: before that, m_frame is still on its way to the record count.
    return m_s.check && m_frame != m_s.check->records;
}

void FlashRun::interrupted(int signal)
{
    if (m_finished)
        return;
#ifdef Q_OS_UNIX
    // A second Ctrl-C ends the program at once.
    for (int sig : HandledSignals)
        std::signal(sig, SIG_DFL);
#endif
    const int code = ExitSignalBase + signal;
    // With the port gone there is no running update for stop() to end, so the port is closed and
    // the run finished directly.
    if (m_gone != PortGone::No) {
        m_port.Close();
        const QString text = QStringLiteral("Interrupted while waiting for the port to come back: no record was sent.");
        show(text, true);
        finish(code, "interrupted", text);
        return;
    }
    stop(code, "interrupted",
         m_ctl.State() == TUpdateState::Transferring
             ? QStringLiteral("Interrupted at %1: the device was left partly written and must be updated again.")
                   .arg(frameText())
             : QStringLiteral("Interrupted before the transfer began: no record was sent."));
}

void FlashRun::stop(int exitCode, const char *result, const QString &why)
{
    // Stored first, because StopUpdate() ends in UpdateEnded(Stopped), which passes both on to
    // finish().
    m_stopCode = exitCode;
    m_stopResult = result;
    const TUpdateState state = m_ctl.State();
    if (state == TUpdateState::Waiting || state == TUpdateState::Transferring) {
        // Closes port and file, shows the reason and ends through UpdateEnded(Stopped).
        m_ctl.StopUpdate(why);
        if (m_finished)
            return;
    } else {
        show(why, true);
    }
    finish(exitCode, result, why);
}

void FlashRun::finish(int exitCode, const char *result, const QString &message)
{
    // The first ending wins: a later call neither changes the exit code nor writes a second
    // closing event.
    if (m_finished)
        return;
    m_finished = true;
    m_exitCode = exitCode;
    m_tick.stop();
    m_json.writeEnd(fields(), result, exitCode, message);
    m_loop.exit(exitCode);
}

// --- helpers -------------------------------------------------------------------------------------

QString FlashRun::frameText() const
{
    QString text = QStringLiteral("frame %1").arg(m_frame);
    if (m_s.check)
        text += QStringLiteral(" of %1").arg(m_s.check->records);
    return text + QStringLiteral(" (line %1)").arg(m_ctl.Feeder.FrameLine);
}

QString FlashRun::seconds(std::chrono::milliseconds ms) const
{
    return QString::number(double(ms.count()) / 1000.0) + QStringLiteral(" s");
}

JsonEvents::Fields FlashRun::fields() const
{
    JsonEvents::Fields f;
    f.state = StateName(m_ctl.State());
    f.bytes = m_ctl.TotalSent;
    f.percent = m_ctl.Percent();
    f.frame = m_frame;
    f.frames = m_s.check ? m_s.check->records : 0;
    f.line = m_ctl.Feeder.FrameLine;
    f.resends = m_resends;
    f.elapsed = SecondsBetween(m_start, Clock::now());
    return f;
}

Progress FlashRun::figures() const
{
    Progress p;
    p.bytes = m_ctl.TotalSent;
    p.percent = m_ctl.Percent();
    p.expected = m_s.check ? std::int64_t(m_s.check->frameBytes) : 0;
    p.fileSize = m_ctl.Feeder.HexFileSize;
    p.seconds = SecondsBetween(m_transferStart, m_transferEnd);
    p.resends = m_resends;
    return p;
}

void FlashRun::installSignals()
{
#ifdef Q_OS_UNIX
    // The pipe is made once and kept for the process, so a later run uses it again. If pipe()
    // fails, the signals keep the handling they had.
    if (g_signalPipe[0] < 0) {
        if (::pipe(g_signalPipe) != 0)
            return;
        // Neither end may block: the handler must not wait on a full pipe, nor the event loop on
        // an empty one. Close-on-exec keeps the pipe out of programs started from here.
        for (int fd : g_signalPipe) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    m_signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(m_signalNotifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char sigs[16];
        const ssize_t n = ::read(g_signalPipe[0], sigs, sizeof sigs);
        // Several signals may have arrived by now; the first one decides the exit status.
        if (n > 0)
            interrupted(sigs[0]);
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // The handlers go in last, when the pipe and its reader exist; before that, a signal would be
    // written to descriptor -1 and lost.
    for (int sig : HandledSignals)
        ::sigaction(sig, &sa, nullptr);
#endif
}

} // namespace flash
