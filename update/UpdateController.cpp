#include "UpdateController.h"

#include <QLoggingCategory>

#include <charconv>
#include <cstring>

Q_LOGGING_CATEGORY(lcUpdate, "ostra.update", QtWarningMsg)

namespace ostra {

namespace Texts {
QString Opened(const QString &n)
{
    return QLatin1String("COM") + n + QLatin1String(" opened, waiting for device manual reset");
}
QString Failed(const QString &n) { return QLatin1String("COM") + n + QLatin1String(" failed"); }
QString Loaded(std::int64_t bytes, std::int64_t percent)
{
    QString text;
    Loaded(text, bytes, percent);
    return text;
}

void Loaded(QString &text, std::int64_t bytes, std::int64_t percent)
{
    // Built in place: this runs once a frame, and a kept buffer costs no allocation.
    const auto appendNumber = [&text](std::int64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text.append(QLatin1String(digits, end - digits));
    };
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
    const std::int64_t q = a / b;
    const std::int64_t twice = 2 * (a % b);
    if (twice > b || (twice == b && (q & 1)))
        return q + 1;
    return q;
}

TUpdateController::TUpdateController(IOperatorSurface &surface, TComPort &comPort)
    : m_surface(surface), m_port(comPort)
{
}

TUpdateController::~TUpdateController() = default;

TUpdateState TUpdateController::State() const
{
    if (!LinkOpen)
        return TUpdateState::Idle;
    if (!BootMode)
        return TUpdateState::Waiting;
    return Feeder.IsOpen() ? TUpdateState::Transferring : TUpdateState::Done;
}

void TUpdateController::setState()
{
    const TUpdateState now = State();
    if (now == m_reported)
        return;
    m_reported = now;
    if (m_observer)
        m_observer->StateChanged(now);
}

int TUpdateController::Percent() const
{
    // A hidden file has no size from the directory search; the opened file still has one.
    std::int64_t size = Feeder.HexFileSize;
    if (size <= 0)
        size = Feeder.HexFile.size();
    if (size <= 0)
        return 0;
    return int(RoundedRatio(TotalSent * 100, size));
}

void TUpdateController::Button1Click()
{
    BootMode = false;
    TotalSent = 0;
    const QString n = m_surface.PortNumberText();
    const QString portName = QLatin1String("COM") + n;
    if (Feeder.IsOpen()) {
        // Only reachable when a caller ignores the locked Connect; never leak the earlier file.
        try {
            Feeder.CloseHexFile();
        } catch (const EHexFile &) {
        }
        AwaitingReply = false;
    }
    if (LinkOpen && m_port.Port != portName) {
        // Another number was chosen: the status must never name a port other than the open one.
        closeLink();
    }
    if (!LinkOpen) {
        if (!UART)
            UART = std::make_unique<TUART>(m_port, [this](const QString &text) { m_surface.ShowNotice(text); });
        if (!UART->OpenLink(portName)) {
            m_surface.SetStatus(Texts::Failed(n));
            setState();
            return;
        }
    }
    UART->RxCount = 0;
    LinkOpen = true;
    m_surface.SetStatus(Texts::Opened(n));
    m_surface.SetConnectEnabled(false);
    m_surface.SetBrowseEnabled(false);
    setState();
    m_surface.ShowNotice(Texts::PleaseReset);
}

std::pair<bool, bool> TUpdateController::CountMarkers(char first, char second) const
{
    const char *data = UART->RxData.constData();
    const std::size_t count = UART->RxCount;
    return {std::memchr(data, first, count) != nullptr, std::memchr(data, second, count) != nullptr};
}

void TUpdateController::ComPortRxChar(TComPort *sender, int count)
{
    (void)sender;
    (void)count;
    if (!UART)
        return;
    const bool wasRunning = running();
    try {
        if (m_port.InputCount() <= 0)
            return;
        UART->ReceiveWaiting(m_port.InputCount());
        if (!BootMode) {
            const auto [bang, prompt] = CountMarkers(Wire::BootMode, Wire::Prompt);
            if (bang) {
                m_surface.SetStatus(Texts::DeviceInBootMode);
                BootMode = true;
                StartLoad();
            } else if (prompt) {
                m_surface.SetStatus(Texts::DeviceConnected);
                UART->SendBytes(&Wire::PromptAnswer, 1);
            }
        } else if (AwaitingReply) {
            const auto [xon, ack] = CountMarkers(Wire::Xon, Wire::Ack);
            if (xon) {
                AwaitingReply = false;
                if (ack) {
                    TotalSent += Feeder.LineFrame.Len;
                    if (m_observer)
                        m_observer->FrameAccepted(Feeder.LineFrame, Feeder.FrameLine);
                    Texts::Loaded(m_progressText, TotalSent, Percent());
                    m_surface.SetStatus(m_progressText);
                    SendNextLine();
                } else {
                    if (m_observer) {
                        m_observer->FrameRefused(Feeder.LineFrame, Feeder.FrameLine);
                        if (State() != TUpdateState::Transferring)
                            return;  // the observer ended the update
                    }
                    m_resend = true;
                    SendLine();
                }
            }
        }
    } catch (const EComPort &e) {
        failed(EComPort::ClassName, e.Message(), true, TUpdateEnd::PortError, wasRunning);
    } catch (const EHexFile &e) {
        failed(EHexFile::ClassName, e.Message(), false, TUpdateEnd::FileError, wasRunning);
    } catch (const std::exception &e) {
        failed("Exception", QString::fromLocal8Bit(e.what()), false, TUpdateEnd::FileError, wasRunning);
    }
}

void TUpdateController::StartLoad()
{
    // An edit while waiting may have enabled Connect; pressed now it would drop the transfer.
    m_surface.SetConnectEnabled(false);
    AwaitingReply = false;
    Feeder.OpenHexFile(m_surface.FilePath());
    setState();
    SendNextLine();
}

void TUpdateController::SendNextLine()
{
    switch (Feeder.TakeNextRecord()) {
    case TRecordOutcome::Frame:
        m_resend = false;
        SendLine();
        break;
    case TRecordOutcome::End:
        FinishLoad();
        break;
    case TRecordOutcome::TooLong:
        // Reporting success after an abandoned transfer would tell the operator a lie.
        m_surface.ShowNotice(Texts::TooLong);
        endTransfer(TUpdateEnd::TooLong, Texts::TooLong, true);
        break;
    }
}

void TUpdateController::SendLine()
{
    AwaitingReply = true;
    UART->RxCount = 0;
    if (m_observer)
        m_observer->FrameSent(Feeder.LineFrame, Feeder.FrameLine, m_resend);
    UART->SendBytes(reinterpret_cast<const char *>(Feeder.LineFrame.Data), Feeder.LineFrame.Len);
}

void TUpdateController::FinishLoad()
{
    m_surface.SetStatus(Texts::DeviceUpdated);
    Feeder.CloseHexFile();
    m_surface.SetConnectEnabled(true);
    m_surface.SetBrowseEnabled(true);
    setState();
    if (m_observer)
        m_observer->UpdateEnded(TUpdateEnd::Updated, Texts::DeviceUpdated);
    m_surface.ShowNotice(Texts::DeviceUpdated);
}

bool TUpdateController::running() const
{
    return Feeder.IsOpen() || State() == TUpdateState::Waiting;
}

void TUpdateController::endTransfer(TUpdateEnd end, const QString &message, bool wasRunning)
{
    if (Feeder.IsOpen()) {
        try {
            Feeder.CloseHexFile();
        } catch (const EHexFile &e) {
            qCWarning(lcUpdate) << e.Message();
        }
    }
    AwaitingReply = false;
    m_surface.SetConnectEnabled(true);
    m_surface.SetBrowseEnabled(true);
    // A lost link while nothing ran leaves the last status alone.
    if (wasRunning)
        m_surface.SetStatus(Texts::UpdateAborted);
    setState();
    if (m_observer)
        m_observer->UpdateEnded(end, message);
}

void TUpdateController::closeLink()
{
    m_port.Close();
    LinkOpen = false;
}

void TUpdateController::failed(const char *className, const QString &message, bool portError, TUpdateEnd end,
                               bool wasRunning)
{
    // A dead handle is never reused: the next Connect opens the port afresh.
    if (portError)
        closeLink();
    m_surface.ShowNotice(TUART::ErrorNotice(className, message));
    endTransfer(end, message, wasRunning);
}

void TUpdateController::StopUpdate(const QString &why)
{
    if (!running())
        return;
    closeLink();
    m_surface.ShowNotice(why);
    endTransfer(TUpdateEnd::Stopped, why, true);
}

} // namespace ostra
