#include "FlashRun.h"

#include "PortNames.h"
#include "PortReport.h"
#include "Trace.h"
#include "Unit_UART.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace ostra;

namespace flash {

namespace {

constexpr auto TickInterval = std::chrono::milliseconds(50);
// A USB device's node goes a moment after its line fails; one still there after this is a live fault.
constexpr auto GoneConfirmTime = std::chrono::milliseconds(500);

double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

const char *ResultName(FlashResult result)
{
    switch (result) {
    case FlashResult::Updated: return "updated";
    case FlashResult::TooLong: return "too-long";
    case FlashResult::Refused: return "retries";
    case FlashResult::FileError: return "file-error";
    case FlashResult::PortError: return "port-error";
    case FlashResult::Timeout: return "timeout";
    case FlashResult::ResetTimeout: return "reset-timeout";
    case FlashResult::Interrupted: return "interrupted";
    }
    return "?";
}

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
    id.changedNs = qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
#else
    id.present = QFileInfo::exists(path);
#endif
    return id;
}

FlashRun::FlashRun(FlashSettings settings, QObject *parent)
    : QObject(parent), m_s(std::move(settings)), m_ctl(*this, m_port)
{
    if (m_s.portIsPath) {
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
    m_port.OnRxChar = nullptr;
    m_port.OnTrace = nullptr;
    m_ctl.SetObserver(nullptr);
}

// --- the operator surface ---------------------------------------------------------------------

QString FlashRun::PortNumberText() { return m_portNumber; }

QString FlashRun::FilePath() { return m_s.file; }

QString FlashRun::own(const QString &text) const
{
    return m_s.speaker.isEmpty() ? text : m_s.speaker + QLatin1String(": ") + text;
}

void FlashRun::say(Severity severity, const QString &text, bool isStatus)
{
    QString t = text;
    t.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    m_statusJustSaid = isStatus ? t : QString();
    if (m_trace)
        m_trace->note(t);
    if (m_listener)
        m_listener->message(severity, t);
}

// --- what the controller reports ----------------------------------------------------------------

void FlashRun::StateChanged(TUpdateState state)
{
    if (state == TUpdateState::Transferring)
        m_unit.transferBegan = true;
    if (m_listener)
        m_listener->stateChanged(figures());
}

void FlashRun::StatusSet(TStatusKind kind, const QString &text)
{
    // Once a frame: nothing more than this test on that path.
    if (kind == TStatusKind::Loaded)
        return;  // drawn from the frame's figures
    showStatus(kind, text);
}

void FlashRun::showStatus(TStatusKind kind, const QString &text)
{
    QString shown = text;
    Severity severity = Severity::Info;
    switch (kind) {
    case TStatusKind::Loaded:
    case TStatusKind::Aborted:  // told with the rest of the end, from the outcome
        return;
    case TStatusKind::Opened:
        if (!m_pathShown.isEmpty())
            shown = Texts::OpenedAt(m_pathShown);
        break;
    case TStatusKind::OpenFailed:
        if (!m_pathShown.isEmpty())
            shown = Texts::FailedAt(m_pathShown);
        severity = Severity::Error;
        break;
    case TStatusKind::Connected:
        m_unit.prompted = true;
        break;
    case TStatusKind::Updated:
        if (changedSinceCheck())
            return;  // it was not: the outcome says what happened
        break;
    case TStatusKind::BootMode:
        break;
    }
    // Setting the text the line already shows changes nothing for the person watching.
    if (shown == m_lastStatus)
        return;
    m_lastStatus = shown;
    say(severity, shown, true);
}

void FlashRun::NoticeShown(TNoticeKind kind, const QString &text)
{
    Severity severity = Severity::Notice;
    switch (kind) {
    case TNoticeKind::PleaseReset:
        break;
    case TNoticeKind::Updated:
        if (changedSinceCheck())
            return;
        break;
    case TNoticeKind::OpenFailed:
        severity = Severity::Error;
        break;
    case TNoticeKind::TooLong:
    case TNoticeKind::FileError:
    case TNoticeKind::PortError:
    case TNoticeKind::Stopped:
        return;  // told with the rest of the end, from the outcome
    }
    // The window has a status bar and notices; a listener has one place for both, where a notice
    // that repeats the status line just said would say it twice.
    if (text == m_statusJustSaid)
        return;
    say(severity, text);
}

void FlashRun::FrameSent(const TLineFrame &, std::uint64_t, bool resend)
{
    m_unit.lastSent = Clock::now();
    if (!resend) {
        if (++m_unit.frame == 1)
            m_unit.transferStart = m_unit.lastSent;
        m_unit.refusedInRow = 0;
        return;
    }
    ++m_unit.resends;
    if (m_listener)
        m_listener->resent(figures());
}

void FlashRun::FrameRefused(const TLineFrame &, std::uint64_t)
{
    if (++m_unit.refusedInRow < m_s.retries || m_s.retries <= 0)
        return;
    stop(FlashResult::Refused, ExitRefused,
         QStringLiteral("The device refused %1 %2 times in a row: the device was left partly written and must be "
                        "updated again.")
             .arg(frameText())
             .arg(m_unit.refusedInRow));
}

void FlashRun::FrameAccepted(const TProgress &progress)
{
    m_unit.transferEnd = Clock::now();
    Texts::Loaded(m_progressText, progress.bytes, progress.percent);
    m_statusJustSaid.clear();
    if (m_trace)
        m_trace->note(m_progressText);
    if (m_listener)
        m_listener->progress(m_progressText, figures());
}

QStringList FlashRun::EndTexts(const TUpdateOutcome &outcome)
{
    QStringList texts{Texts::EndNotice(outcome)};
    if (outcome.aborted)
        texts << Texts::UpdateAborted;
    return texts;
}

void FlashRun::endNotices(const TUpdateOutcome &outcome)
{
    const QStringList texts = EndTexts(outcome);
    for (int i = 0; i < texts.size(); ++i)
        say(Severity::Error, texts[i], i > 0);
}

void FlashRun::UpdateEnded(const TUpdateOutcome &outcome)
{
    if (m_finished)
        return;
    m_unit.transferEnd = Clock::now();
    switch (outcome.end) {
    case TUpdateEnd::Updated:
        if (changedSinceCheck()) {
            const QString text = own(QStringLiteral("%1 changed after it was checked (%2 records then, %3 sent); the "
                                                    "device must be updated again.")
                                         .arg(m_s.file)
                                         .arg(m_s.check->records)
                                         .arg(m_unit.frame));
            say(Severity::Error, text);
            finish(FlashResult::FileError, ExitUsage, text);
            return;
        }
        finish(FlashResult::Updated, ExitUpdated, outcome.message);
        return;
    case TUpdateEnd::TooLong: {
        endNotices(outcome);
        const QString text =
            own(QStringLiteral("line %1 is longer than a frame holds (%2 characters); the transfer stopped after %3 "
                               "frame%4, and the device was left partly written and must be updated again.")
                    .arg(outcome.line ? QString::number(outcome.line) : QStringLiteral("?"))
                    .arg(THexFeeder::MaxLineLength)
                    .arg(m_unit.frame)
                    .arg(m_unit.frame == 1 ? "" : "s"));
        say(Severity::Error, text);
        finish(FlashResult::TooLong, ExitRefused, text);
        return;
    }
    case TUpdateEnd::FileError: {
        endNotices(outcome);
        m_errorCode = outcome.code;
        // A message that is the reason alone does not name the file; the terminal has room to.
        const QString what = outcome.message == outcome.reason && !outcome.file.isEmpty()
            ? QStringLiteral("\"%1\": %2").arg(outcome.file, outcome.message)
            : outcome.message;
        const QString text = own(what)
            + (m_unit.transferBegan
                   ? QStringLiteral(" at %1: the device was left partly written and must be updated again.")
                         .arg(frameText())
                   : QString());
        say(Severity::Error, text);
        finish(FlashResult::FileError, ExitUsage, text);
        return;
    }
    case TUpdateEnd::PortError:
        m_errorCode = outcome.code;
        if (!m_unit.transferBegan && m_node.present) {
            // A device that powers its own USB port takes the port with it when switched off;
            // whether that is what happened is known only once the node is seen gone. A port that
            // is no node of the file system cannot be watched so.
            m_gone = PortGone::Confirming;
            m_goneDevice = m_port.DevicePath();
            m_goneConfirmUntil = Clock::now() + GoneConfirmTime;
            m_goneOutcome = outcome;
            pollGonePort();
            return;
        }
        endNotices(outcome);
        linkLost(outcome);
        return;
    case TUpdateEnd::Stopped:
        endNotices(outcome);
        finish(m_stopResult, m_stopCode, outcome.message);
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
    m_lastStatus.clear();
    if (error) {
        // Told as the controller tells it, without its second attempt: a network port's would wait
        // out the open time-out again.
        NoticeShown(TNoticeKind::OpenFailed, TUART::ErrorNotice(EComPort::ClassName, error->Message()));
        showStatus(TStatusKind::OpenFailed, Texts::Failed(m_portNumber));
    } else {
        m_ctl.Button1Click();
        if (m_ctl.State() == TUpdateState::Waiting) {
            // Only a node of the file system can be watched for going and coming back.
            m_node = m_port.IsNetworkPort() ? NodeIdentity{} : NodeIdentity::Of(m_port.DevicePath());
            return true;
        }
        error.emplace(QStringLiteral("Unable to open com port"), 0, QString(), m_port.DevicePath());
    }
    m_errorCode = error->Code();
    say(Severity::Error, ExplainOpenError(*error, m_s.port, m_s.speaker));
    return false;
}

void FlashRun::start()
{
    if (m_started)
        return;
    m_started = true;
    m_start = Clock::now();
    m_unit = Unit{};
    m_port.OnRxChar = [this](TComPort *sender, int count) {
        if (!m_finished)
            m_ctl.ComPortRxChar(sender, count);
    };
    if (m_trace && m_trace->isOpen())
        m_port.OnTrace = [this](bool sent, const char *data, qint64 count) { m_trace->bytes(sent, data, count); };
    if (m_s.portIsPath)
        m_port.ExplicitDevice = m_s.port;
    m_ctl.SetObserver(this);

    if (!openAndConnect()) {
        finish(FlashResult::PortError, ExitPort, QStringLiteral("cannot open %1").arg(m_s.port));
        return;
    }
    m_opened = Clock::now();
    if (!m_finished)
        m_tick.start();
}

void FlashRun::tick()
{
    if (m_finished)
        return;
    if (m_gone != PortGone::No) {
        pollGonePort();
        return;
    }
    const auto now = Clock::now();
    const TUpdateState state = m_ctl.State();
    if (state == TUpdateState::Waiting && m_s.resetTimeout.count() > 0 && now - m_opened >= m_s.resetTimeout) {
        stop(FlashResult::ResetTimeout, ExitTimeout,
             m_unit.prompted ? QStringLiteral("The device answered but did not enter bootloader mode within %1 of "
                                              "the port opening (no \"!\" received).")
                                   .arg(seconds(m_s.resetTimeout))
                             : QStringLiteral("No answer from the device within %1 of the port opening: check that it "
                                              "is on this port, and reset it when asked.")
                                   .arg(seconds(m_s.resetTimeout)));
    } else if (state == TUpdateState::Transferring && m_s.frameTimeout.count() > 0
               && now - m_unit.lastSent >= m_s.frameTimeout) {
        stop(FlashResult::Timeout, ExitTimeout,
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
        if (node.present && node == m_node) {
            if (now < m_goneConfirmUntil)
                return;
            // Still there: the line itself failed.
            m_gone = PortGone::No;
            const TUpdateOutcome outcome = *m_goneOutcome;
            m_goneOutcome.reset();
            endNotices(outcome);
            linkLost(outcome);
            return;
        }
        m_gone = PortGone::Waiting;
        if (m_trace)
            for (const QString &text : EndTexts(*m_goneOutcome))
                m_trace->note(text);
        m_goneOutcome.reset();
        const QString limit = m_s.resetTimeout.count() > 0
            ? QStringLiteral(" (until %1 after the port first opened)").arg(seconds(m_s.resetTimeout))
            : QString();
        say(Severity::Info, own(QStringLiteral("%1 has gone, as a device whose USB port is part of it does when "
                                               "switched off; waiting for it to come back%2")
                                    .arg(m_goneDevice, limit)));
        if (m_listener)
            m_listener->portGone(m_goneDevice, figures());
    }

    if (m_s.resetTimeout.count() > 0 && now - m_opened >= m_s.resetTimeout) {
        QString text = own(QStringLiteral("%1 did not come back within %2 of the port opening")
                               .arg(m_s.portIsPath ? m_s.port : m_goneDevice, seconds(m_s.resetTimeout)));
        if (m_reopenError)
            text += QStringLiteral("; the last attempt to open it said:\n")
                + ExplainOpenError(*m_reopenError, m_s.port, m_s.speaker);
        say(Severity::Error, text);
        finish(FlashResult::ResetTimeout, ExitTimeout, text);
        return;
    }
    QString device = m_s.port;
    bool onDisk = true;
    if (!m_s.portIsPath) {
        const auto target = ResolvePortName(QLatin1String("COM") + m_portNumber);
        device = target ? target->device : QString();
        // A link re-pointed at a network port is followed as any re-pointed link; its URL is no path to look for.
        onDisk = !target || (!target->network && target->problem.isEmpty());
    }
    if (device.isEmpty() || (onDisk && !QFileInfo::exists(device)))
        return;
    try {
        m_port.Open();
    } catch (const EComPort &e) {
        // Often only for a moment: the system is still setting up the new node's permissions.
        m_reopenError = e;
        return;
    }
    m_gone = PortGone::No;
    m_reopenError.reset();
    m_errorCode = 0;
    say(Severity::Info, own(QStringLiteral("%1 is back").arg(m_port.DevicePath())));
    if (m_listener)
        m_listener->portBack(m_port.DevicePath(), figures());
    if (!openAndConnect())
        finish(FlashResult::PortError, ExitPort, QStringLiteral("cannot open %1").arg(m_s.port));
}

void FlashRun::linkLost(const TUpdateOutcome &outcome)
{
    QString reason = outcome.message;
    if (outcome.code > 0) {
        reason = outcome.reason.isEmpty() ? QString::fromLocal8Bit(std::strerror(outcome.code)) : outcome.reason;
        reason += QStringLiteral(" (errno %1)").arg(outcome.code);
    }
    const QString device = outcome.device.isEmpty() ? m_s.port : outcome.device;
    QString text = m_unit.transferBegan
        ? own(QStringLiteral("link lost at %1: %2: %3. The device was left partly written and must be updated again.")
                  .arg(frameText(), device, reason))
        : own(QStringLiteral("link lost while waiting for the device: %1: %2").arg(device, reason));
    if (const QString advice = ExplainLostLink(device); !advice.isEmpty())
        text += QLatin1Char('\n') + advice;
    say(Severity::Error, text);
    finish(FlashResult::PortError, ExitPort, text);
}

// The file the check read is not the file that went out: the device has something else.
bool FlashRun::changedSinceCheck() const
{
    return m_s.check && m_unit.frame != m_s.check->records;
}

void FlashRun::interrupt(int signal)
{
    if (m_finished || !m_started)
        return;
    const int code = ExitSignalBase + signal;
    if (m_gone != PortGone::No) {
        m_port.Close();
        const QString text = QStringLiteral("Interrupted while waiting for the port to come back: no record was sent.");
        say(Severity::Error, text);
        finish(FlashResult::Interrupted, code, text);
        return;
    }
    stop(FlashResult::Interrupted, code,
         m_ctl.State() == TUpdateState::Transferring
             ? QStringLiteral("Interrupted at %1: the device was left partly written and must be updated again.")
                   .arg(frameText())
             : QStringLiteral("Interrupted before the transfer began: no record was sent."));
}

void FlashRun::stop(FlashResult result, int exitCode, const QString &why)
{
    m_stopResult = result;
    m_stopCode = exitCode;
    const TUpdateState state = m_ctl.State();
    if (state == TUpdateState::Waiting || state == TUpdateState::Transferring) {
        // Closes port and file, and ends through UpdateEnded(Stopped).
        m_ctl.StopUpdate(why);
        if (m_finished)
            return;
    } else {
        say(Severity::Error, why);
    }
    finish(result, exitCode, why);
}

void FlashRun::finish(FlashResult result, int exitCode, const QString &message)
{
    if (m_finished)
        return;
    m_finished = true;
    m_tick.stop();
    m_outcome.result = result;
    m_outcome.exitCode = exitCode;
    m_outcome.message = message;
    m_outcome.device = deviceShown();
    m_outcome.errorCode = result == FlashResult::PortError || result == FlashResult::FileError ? m_errorCode : 0;
    m_outcome.figures = figures();
    // Told from the event loop: the controller that reported the end is still on the stack.
    QMetaObject::invokeMethod(this, &FlashRun::complete, Qt::QueuedConnection);
}

void FlashRun::complete()
{
    m_port.Close();
    if (m_listener)
        m_listener->ended(m_outcome);
    Q_EMIT finished(m_outcome);
}

// --- helpers -------------------------------------------------------------------------------------

QString FlashRun::frameText() const
{
    QString text = QStringLiteral("frame %1").arg(m_unit.frame);
    if (m_s.check)
        text += QStringLiteral(" of %1").arg(m_s.check->records);
    return text + QStringLiteral(" (line %1)").arg(m_ctl.Feeder().FrameLine());
}

QString FlashRun::deviceShown() const
{
    if (!m_port.DevicePath().isEmpty())
        return m_port.DevicePath();
    return m_goneDevice.isEmpty() ? m_s.port : m_goneDevice;
}

QString FlashRun::seconds(std::chrono::milliseconds ms)
{
    return QString::number(double(ms.count()) / 1000.0) + QStringLiteral(" s");
}

FlashFigures FlashRun::figures() const
{
    FlashFigures f;
    f.state = m_ctl.State();
    f.bytes = m_ctl.TotalSent();
    f.percent = m_ctl.Percent();
    f.frame = m_unit.frame;
    f.frames = m_s.check ? m_s.check->records : 0;
    f.line = m_ctl.Feeder().FrameLine();
    f.resends = m_unit.resends;
    f.expected = m_s.check ? std::int64_t(m_s.check->frameBytes) : 0;
    f.fileSize = m_ctl.Feeder().HexFileSize();
    f.elapsed = SecondsBetween(m_start, Clock::now());
    f.seconds = SecondsBetween(m_unit.transferStart, m_unit.transferEnd);
    return f;
}

} // namespace flash
