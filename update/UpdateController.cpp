/*
 * Drives a firmware update over a serial link as a state machine that advances on receive events.
 * Button1Click opens the port and starts the wait; ComPortRxChar then answers the prompt, starts
 * the load on the boot mode marker and sends the next or the same frame according to the reply.
 * The state is not stored but worked out from the link flag, the boot mode flag and whether the
 * feeder has its file open, so setState is called once those have changed. Errors caught in the
 * receive handler and stops from outside become an outcome that passes through endTransfer, which
 * unlocks the buttons and tells the observer.
 */
#include "UpdateController.h"

#include <QLoggingCategory>

#include <cstring>

Q_LOGGING_CATEGORY(lcUpdate, "ostra.update", QtWarningMsg)

namespace ostra {

namespace Texts {
QString OpenedAt(const QString &port) { return port + QLatin1String(" opened, waiting for device manual reset"); }
QString FailedAt(const QString &port) { return port + QLatin1String(" failed"); }
QString ErrorNotice(const TUpdateOutcome &outcome)
{
    return TUART::ErrorNotice(outcome.errorClass.toLatin1().constData(), outcome.message);
}
QString EndNotice(const TUpdateOutcome &outcome)
{
    switch (outcome.end) {
    case TUpdateEnd::Updated: return DeviceUpdated;
    case TUpdateEnd::TooLong: return TooLong;
    case TUpdateEnd::FileError:
    case TUpdateEnd::PortError: return ErrorNotice(outcome);
    // A stop raised no error, so its notice is just the stopper's own words, taken from the
    // message below.
    case TUpdateEnd::Stopped: break;
    }
    return outcome.message;
}
QString Loaded(std::int64_t bytes, std::int64_t percent)
{
    QString text;
    Loaded(text, bytes, percent);
    return text;
}

void Loaded(QString &text, std::int64_t bytes, std::int64_t percent)
{
    // Built in place: this runs once a frame, and a kept buffer costs no allocation. The digits go
    // straight into the text, without a buffer on the stack.
    const auto appendNumber = [&text](std::int64_t value) {
        // Negating as unsigned keeps the lowest 64-bit value defined, which a signed negation
        // would overflow.
        std::uint64_t magnitude = value < 0 ? 0 - std::uint64_t(value) : std::uint64_t(value);
        // Starts at 1 so that zero still gets a digit. For 1234 the loop sees 123, 12 and 1, which
        // makes 4.
        qsizetype digits = 1;
        for (std::uint64_t rest = magnitude / 10; rest; rest /= 10)
            ++digits;
        const qsizetype at = text.size();
        text.resize(at + digits + (value < 0 ? 1 : 0));
        // The digits come out lowest first, so they are written backwards from the end of the
        // space just added; a minus sign takes the one place left in front.
        QChar *p = text.data() + text.size();
        do {
            *--p = QLatin1Char(char('0' + magnitude % 10));
            magnitude /= 10;
        } while (magnitude);
        if (value < 0)
            *--p = QLatin1Char('-');
    };
    // resize(0) keeps the buffer's capacity, where clear() would give it up.
    text.resize(0);
    text.append(QLatin1String("Device loaded "));
    appendNumber(bytes);
    text.append(QLatin1String(" bytes ("));
    appendNumber(percent);
    text.append(QLatin1String("%)"));
}
} // namespace Texts

const char *StateName(TUpdateState state)
{
    switch (state) {
    case TUpdateState::Idle: return "idle";
    case TUpdateState::Waiting: return "waiting";
    case TUpdateState::Transferring: return "transferring";
    case TUpdateState::Done: return "done";
    }
    return "?";
}

std::int64_t RoundedRatio(std::int64_t a, std::int64_t b)
{
    // Doubling the remainder compares it with one half without fractions. 5/2 gives q 2 and twice
    // 2, a tie with q even, so 2; 7/2 gives q 3 and the same tie with q odd, so 4.
    const std::int64_t q = a / b;
    const std::int64_t twice = 2 * (a % b);
    if (twice > b || (twice == b && (q & 1)))
        return q + 1;
    return q;
}

int ProgressPercent(std::int64_t sent, std::int64_t size)
{
    if (size <= 0)
        return 0;
    // Multiplied before dividing, so that no precision is lost. 3 of 200 bytes is 300/200, a tie
    // at 1.5 that goes to 2; 1 of 200 is a tie at 0.5 that goes to 0.
    return int(RoundedRatio(sent * 100, size));
}

TUpdateController::TUpdateController(IOperatorSurface &surface, TComPort &comPort)
    : m_surface(surface), m_port(comPort)
{
}

TUpdateController::~TUpdateController() = default;

TUpdateState TUpdateController::State() const
{
    // The link is tested first because closeLink leaves m_bootMode as it was: after a lost port
    // the flag may still be true, yet the state must be Idle. Done means the link is still open
    // but the file has been closed.
    if (!m_linkOpen)
        return TUpdateState::Idle;
    if (!m_bootMode)
        return TUpdateState::Waiting;
    return m_feeder.IsOpen() ? TUpdateState::Transferring : TUpdateState::Done;
}

void TUpdateController::setState()
{
    // Compares with the state last reported, so calling this when nothing has changed is harmless
    // and the observer hears of a state once per change.
    const TUpdateState now = State();
    if (now == m_reported)
        return;
    m_reported = now;
    if (m_observer)
        m_observer->StateChanged(now);
}

void TUpdateController::status(TStatusKind kind, const QString &text, const TUpdateOutcome *end)
{
    m_surface.SetStatus(text);
    if (m_observer)
        m_observer->StatusSet(kind, text, end);
}

void TUpdateController::notice(TNoticeKind kind, const QString &text, const TUpdateOutcome *end)
{
    // The observer hears of it before the notice waits for the person.
    if (m_observer)
        m_observer->NoticeShown(kind, text, end);
    m_surface.ShowNotice(text);
}

void TUpdateController::openFailed(const QString &text, const EComPort &error)
{
    if (m_observer)
        m_observer->LinkOpenFailed(error);
    notice(TNoticeKind::OpenFailed, text);
}

void TUpdateController::CloseLink()
{
    if (running())
        return;
    closeLink();
    setState();
}

void TUpdateController::ConnectFailed(const EComPort &error)
{
    openFailed(TUART::ErrorNotice(EComPort::ClassName, error.Message()), error);
    status(TStatusKind::OpenFailed, Texts::FailedAt(m_surface.PortName()));
    setState();
}

std::int64_t TUpdateController::progressSize() const
{
    // A hidden file has no size from the directory search; the opened file still has one.
    const std::int64_t size = m_feeder.HexFileSize();
    return size > 0 ? size : m_feeder.HexFile().size();
}

int TUpdateController::Percent() const
{
    return ProgressPercent(m_totalSent, progressSize());
}

void TUpdateController::Button1Click()
{
    // Clearing this makes the receive handler look for the prompt and boot mode markers again,
    // even when the link is kept open from an earlier update.
    m_bootMode = false;
    m_totalSent = 0;
    const QString portName = m_surface.PortName();
    if (m_feeder.IsOpen()) {
        // Only reachable when a caller ignores the locked Connect; never leak the earlier file.
        try {
            m_feeder.CloseHexFile();
        } catch (const EHexFile &) {
        }
        m_awaitingReply = false;
    }
    if (m_linkOpen && m_port.Port != portName) {
        // Another number was chosen: the status must never name a port other than the open one.
        closeLink();
    }
    if (!m_linkOpen) {
        // Created on the first Connect and kept for later ones; until then the receive handler
        // ignores its events.
        if (!m_uart)
            m_uart = std::make_unique<TUART>(
                m_port, [this](const QString &text, const EComPort &error) { openFailed(text, error); });
        if (!m_uart->OpenLink(portName)) {
            status(TStatusKind::OpenFailed, Texts::FailedAt(portName));
            setState();
            return;
        }
    }
    // Drops what an earlier session left in the buffer, so that an old boot mode marker cannot
    // start a load.
    m_uart->RxCount = 0;
    m_linkOpen = true;
    status(TStatusKind::Opened, Texts::OpenedAt(portName));
    m_surface.SetConnectEnabled(false);
    m_surface.SetBrowseEnabled(false);
    setState();
    // Comes last because the notice may wait for the person: the flags, the locked buttons and the
    // reported state are already in place by then.
    notice(TNoticeKind::PleaseReset, Texts::PleaseReset);
}

std::pair<bool, bool> TUpdateController::CountMarkers(char first, char second) const
{
    // Only the first RxCount bytes count as received; a count of zero finds neither marker. m_uart
    // must exist, so this is not for use before the first Connect.
    const char *data = m_uart->RxData.constData();
    const std::size_t count = m_uart->RxCount;
    return {std::memchr(data, first, count) != nullptr, std::memchr(data, second, count) != nullptr};
}

void TUpdateController::ComPortRxChar(TComPort *sender, int count)
{
    (void)sender;
    (void)count;
    if (!m_uart)
        return;
    // Taken before the bytes are handled, since handling them can change the state. An error uses
    // it to decide whether an update was abandoned or the link merely failed while idle.
    const bool wasRunning = running();
    try {
        if (m_port.InputCount() <= 0)
            return;
        m_uart->ReceiveWaiting(m_port.InputCount());
        if (!m_bootMode) {
            const auto [bang, prompt] = CountMarkers(Wire::BootMode, Wire::Prompt);
            // The boot mode marker wins when both are in the buffer: the load starts and the
            // prompt is not answered.
            if (bang) {
                status(TStatusKind::BootMode, Texts::DeviceInBootMode);
                // Set before StartLoad, because State needs it to report a transfer and outcome
                // needs it to name the file if opening fails.
                m_bootMode = true;
                StartLoad();
            } else if (prompt) {
                status(TStatusKind::Connected, Texts::DeviceConnected);
                m_uart->SendBytes(&Wire::PromptAnswer, 1);
            }
        } else if (m_awaitingReply) {
            const auto [xon, ack] = CountMarkers(Wire::Xon, Wire::Ack);
            // XON completes the reply. An ACK without it decides nothing yet, and XON without ACK
            // means the frame was refused.
            if (xon) {
                m_awaitingReply = false;
                if (ack) {
                    const TLineFrame &frame = m_feeder.LineFrame();
                    // Added on acknowledgement, not on sending, so a 20-byte frame sent three
                    // times before it is accepted still counts as 20.
                    m_totalSent += frame.Len;
                    const std::int64_t size = progressSize();
                    const int percent = ProgressPercent(m_totalSent, size);
                    if (m_observer) {
                        m_observer->FrameAccepted({&frame, m_feeder.FrameLine(), m_totalSent, percent, size});
                        // The observer may call StopUpdate from inside its callback, which closes
                        // the link and the file; going on would send on a closed port.
                        if (State() != TUpdateState::Transferring)
                            return;  // the observer ended the update
                    }
                    Texts::Loaded(m_progressText, m_totalSent, percent);
                    status(TStatusKind::Loaded, m_progressText);
                    SendNextLine();
                } else {
                    if (m_observer) {
                        m_observer->FrameRefused(m_feeder.LineFrame(), m_feeder.FrameLine());
                        if (State() != TUpdateState::Transferring)
                            return;  // the observer ended the update
                    }
                    m_resend = true;
                    // SendLine takes no new record, so the feeder's current frame goes out again.
                    // This repeats until the device acknowledges it or the update ends.
                    SendLine();
                }
            }
        }
    } catch (const EComPort &e) {
        failed(e, wasRunning);
    } catch (const EHexFile &e) {
        failed(e, wasRunning);
    } catch (const std::exception &e) {
        failed(e, wasRunning);
    }
}

// The outcome of an error is built apart from the receive path, which runs once a frame.
void TUpdateController::failed(const EComPort &e, bool wasRunning)
{
    TUpdateOutcome o = outcome(TUpdateEnd::PortError);
    o.errorClass = QLatin1String(EComPort::ClassName);
    o.code = e.Code();
    o.portFault = e.Kind();
    o.reason = e.Reason();
    // outcome already filled in the controller's own port path; the error's path replaces it only
    // when it has one.
    if (!e.Device().isEmpty())
        o.device = e.Device();
    o.message = e.Message();
    failed(std::move(o), wasRunning);
}

void TUpdateController::failed(const EHexFile &e, bool wasRunning)
{
    TUpdateOutcome o = outcome(TUpdateEnd::FileError);
    o.errorClass = QLatin1String(EHexFile::ClassName);
    o.code = e.Code();
    o.reason = e.Reason();
    o.file = e.Path();
    o.message = e.Message();
    o.messageNamesFile = e.MessageNamesFile();
    failed(std::move(o), wasRunning);
}

void TUpdateController::failed(const std::exception &e, bool wasRunning)
{
    // Other exceptions end as a file error too, which leaves the link open.
    TUpdateOutcome o = outcome(TUpdateEnd::FileError);
    o.errorClass = QStringLiteral("Exception");
    o.reason = o.message = QString::fromLocal8Bit(e.what());
    failed(std::move(o), wasRunning);
}

void TUpdateController::StartLoad()
{
    // An edit while waiting may have enabled Connect; pressed now it would drop the transfer.
    m_surface.SetConnectEnabled(false);
    m_awaitingReply = false;
    // An exception from here reaches the handlers in ComPortRxChar. The state is reported after
    // the call because an open file is what makes it Transferring.
    m_feeder.OpenHexFile(m_surface.FilePath());
    setState();
    SendNextLine();
}

void TUpdateController::SendNextLine()
{
    switch (m_feeder.TakeNextRecord()) {
    case TRecordOutcome::Frame:
        m_resend = false;
        SendLine();
        break;
    case TRecordOutcome::End:
        FinishLoad();
        break;
    case TRecordOutcome::TooLong: {
        // Reporting success after an abandoned transfer would tell the operator a lie.
        TUpdateOutcome o = outcome(TUpdateEnd::TooLong);
        o.line = m_feeder.LastLine();
        o.message = Texts::TooLong;
        o.aborted = true;
        notice(TNoticeKind::TooLong, Texts::EndNotice(o), &o);
        endTransfer(std::move(o), true);
        break;
    }
    }
}

void TUpdateController::SendLine()
{
    // The flag is set and the buffer emptied before the bytes leave. Emptied afterwards, a quick
    // reply could be lost; not emptied, the previous frame's XON and ACK could be taken for this
    // one's.
    m_awaitingReply = true;
    m_uart->RxCount = 0;
    const TLineFrame &frame = m_feeder.LineFrame();
    if (m_observer)
        m_observer->FrameSent(frame, m_feeder.FrameLine(), m_resend);
    m_uart->SendBytes(reinterpret_cast<const char *>(frame.Data), frame.Len);
}

void TUpdateController::FinishLoad()
{
    // Built while the file is still open, as it takes its path and line from the feeder.
    TUpdateOutcome o = outcome(TUpdateEnd::Updated);
    o.message = Texts::DeviceUpdated;
    status(TStatusKind::Updated, Texts::DeviceUpdated, &o);
    m_feeder.CloseHexFile();
    m_surface.SetConnectEnabled(true);
    m_surface.SetBrowseEnabled(true);
    setState();
    if (m_observer)
        m_observer->UpdateEnded(o);
    // The file is closed, the buttons are unlocked and the observer has heard of the end before
    // this notice waits for the person.
    notice(TNoticeKind::Updated, Texts::EndNotice(o), &o);
}

bool TUpdateController::running() const
{
    // The open file is checked by itself because a failure or stop closes the link first, and the
    // state is then Idle while the transfer still has to be wound up.
    return m_feeder.IsOpen() || State() == TUpdateState::Waiting;
}

TUpdateOutcome TUpdateController::outcome(TUpdateEnd end) const
{
    TUpdateOutcome o;
    o.end = end;
    o.device = m_port.DevicePath();
    // While the device is still being waited for, the feeder may hold the details of an earlier
    // update, so file and line stay empty.
    if (m_bootMode) {
        o.file = m_feeder.HexFile().path();
        o.line = m_feeder.FrameLine();
    }
    return o;
}

void TUpdateController::endTransfer(TUpdateOutcome outcome, bool wasRunning)
{
    if (m_feeder.IsOpen()) {
        try {
            m_feeder.CloseHexFile();
        } catch (const EHexFile &e) {
            // Only logged: how the update ended is already settled, and a failed close must not
            // replace it or keep the buttons locked.
            qCWarning(lcUpdate) << e.Message();
        }
    }
    m_awaitingReply = false;
    m_surface.SetConnectEnabled(true);
    m_surface.SetBrowseEnabled(true);
    // A lost link while nothing ran leaves the last status alone.
    outcome.aborted = wasRunning;
    if (wasRunning)
        status(TStatusKind::Aborted, Texts::UpdateAborted, &outcome);
    setState();
    if (m_observer)
        m_observer->UpdateEnded(outcome);
}

void TUpdateController::closeLink()
{
    m_port.Close();
    m_linkOpen = false;
}

void TUpdateController::failed(TUpdateOutcome outcome, bool wasRunning)
{
    // The typed overloads meet here. After a file error the port stays open, so the state becomes
    // Done and the next Connect can reuse the link.
    const bool portError = outcome.end == TUpdateEnd::PortError;
    // A dead handle is never reused: the next Connect opens the port afresh.
    if (portError)
        closeLink();
    // Told as the end will be: whether the status says it was abandoned is known already.
    outcome.aborted = wasRunning;
    notice(portError ? TNoticeKind::PortError : TNoticeKind::FileError, Texts::EndNotice(outcome), &outcome);
    endTransfer(std::move(outcome), wasRunning);
}

void TUpdateController::StopUpdate(const QString &why, std::any reason)
{
    // A stop that comes after the update has ended does nothing, so no second end is reported.
    if (!running())
        return;
    TUpdateOutcome o = outcome(TUpdateEnd::Stopped);
    o.message = why;
    o.stop = std::move(reason);
    o.aborted = true;
    // Closed before the notice, so that the transfer does not carry on while the notice waits for
    // the person; endTransfer closes the file afterwards.
    closeLink();
    notice(TNoticeKind::Stopped, Texts::EndNotice(o), &o);
    endTransfer(std::move(o), true);
}

} // namespace ostra
