#pragma once
// The update controller: from the Connect click and the port's receive event it runs the whole
// update — opens the link, answers the device's reset prompt, streams the record lines with
// acknowledgement and resending, and reports through the operator surface.

#include "HexFeeder.h"
#include "OperatorSurface.h"
#include "Unit_UART.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <utility>

namespace ostra {

namespace Wire {
constexpr char Prompt = '?';
constexpr char PromptAnswer = '1';
constexpr char BootMode = '!';
constexpr char Ack = 0x06;
constexpr char Xon = 0x11;
} // namespace Wire

namespace Texts {
inline const QString DeviceConnected = QStringLiteral("Device connected");
inline const QString DeviceInBootMode = QStringLiteral("Device in bootloader mode");
inline const QString DeviceUpdated = QStringLiteral("Device updated");
inline const QString UpdateAborted = QStringLiteral("Device update aborted");
inline const QString PleaseReset = QStringLiteral("Please reset the device");
inline const QString TooLong = QStringLiteral("Delphi buffer too small for this HEX, or invalid HEX");
QString Opened(const QString &n);       // "COM" + n + " opened, waiting for device manual reset"
QString Failed(const QString &n);       // "COM" + n + " failed"
QString Loaded(std::int64_t bytes, std::int64_t percent);
void Loaded(QString &text, std::int64_t bytes, std::int64_t percent);  // into a kept buffer
} // namespace Texts

enum class TUpdateState { Idle, Waiting, Transferring, Done };
const char *StateName(TUpdateState state);

// How an update ended, for tools that follow it.
enum class TUpdateEnd { Updated, TooLong, FileError, PortError, Stopped };

// Optional listener for tools (progress, limits, traces); the window needs none.
class IUpdateObserver {
public:
    virtual ~IUpdateObserver() = default;
    virtual void StateChanged(TUpdateState) {}
    virtual void FrameSent(const TLineFrame &, std::uint64_t /*line*/, bool /*resend*/) {}
    virtual void FrameAccepted(const TLineFrame &, std::uint64_t /*line*/) {}
    // The device answered without ACK; the same frame goes again unless the observer stops the update.
    virtual void FrameRefused(const TLineFrame &, std::uint64_t /*line*/) {}
    virtual void UpdateEnded(TUpdateEnd, const QString & /*message*/) {}
};

// Round half to even of a / b, for b > 0.
std::int64_t RoundedRatio(std::int64_t a, std::int64_t b);

class TUpdateController {
public:
    TUpdateController(IOperatorSurface &surface, TComPort &comPort);
    ~TUpdateController();

    void SetObserver(IUpdateObserver *observer) { m_observer = observer; }

    // The two entry points.
    void Button1Click();
    void ComPortRxChar(TComPort *sender, int count);

    // Ends a running wait or transfer from outside (a tool's time limit or interrupt): the link and
    // the file are closed and the operator told.
    void StopUpdate(const QString &why);

    TUpdateState State() const;
    int Percent() const;

    // Update state.
    std::unique_ptr<TUART> UART;
    bool LinkOpen = false;
    bool BootMode = false;
    bool AwaitingReply = false;
    std::int64_t TotalSent = 0;
    THexFeeder Feeder;

    // Whether each of two byte values occurs in the receive buffer.
    std::pair<bool, bool> CountMarkers(char first, char second) const;

private:
    void StartLoad();
    void SendNextLine();
    void SendLine();
    void FinishLoad();
    bool running() const;
    void endTransfer(TUpdateEnd end, const QString &message, bool wasRunning);
    void closeLink();
    void failed(const char *className, const QString &message, bool portError, TUpdateEnd end, bool wasRunning);
    void setState();

    IOperatorSurface &m_surface;
    TComPort &m_port;
    IUpdateObserver *m_observer = nullptr;
    TUpdateState m_reported = TUpdateState::Idle;
    bool m_resend = false;
    QString m_progressText;
};

} // namespace ostra
