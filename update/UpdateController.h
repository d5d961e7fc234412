#pragma once
// The update controller: from the Connect click and the port's receive event it runs the whole
// update — opens the link, answers the device's reset prompt, streams the record lines with
// acknowledgement and resending, and reports through the operator surface.

#include "HexFeeder.h"
#include "OperatorSurface.h"
#include "Unit_UART.h"

#include <QString>

#include <any>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace ostra {

namespace Wire {
constexpr char Prompt = '?';
constexpr char PromptAnswer = '1';
constexpr char BootMode = '!';
constexpr char Ack = 0x06;
constexpr char Xon = 0x11;
} // namespace Wire

// How an update ended.
enum class TUpdateEnd { Updated, TooLong, FileError, PortError, Stopped };

// How an update ended, as data: the window's notice and a tool's own words are both built from it.
struct TUpdateOutcome {
    TUpdateEnd end = TUpdateEnd::Updated;
    QString errorClass;      // the error raised ("EComPort", "EHexFile", "Exception"); empty when none was
    int code = 0;            // the system's error number, 0 when there is none
    std::optional<PortFault> portFault;  // for a port error: what kind of failure it was
    QString reason;          // the system's text for it, or why where there is no number
    QString device;          // the port's device path
    QString file;            // the firmware file's path
    std::uint64_t line = 0;  // file line: of the frame outstanding, or of the line too long; 0 before any
    QString message;         // the error's message, or why the update was stopped
    bool messageNamesFile = false;  // the message names the file (a file error's, where it does)
    bool aborted = false;    // a wait or transfer was running and is abandoned: the status says so
    // Stopped: what the stopper gave StopUpdate as its reason, handed back as it was given.
    std::any stop;
};

namespace Texts {
inline const QString DeviceConnected = QStringLiteral("Device connected");
inline const QString DeviceInBootMode = QStringLiteral("Device in bootloader mode");
inline const QString DeviceUpdated = QStringLiteral("Device updated");
inline const QString UpdateAborted = QStringLiteral("Device update aborted");
inline const QString PleaseReset = QStringLiteral("Please reset the device");
inline const QString TooLong = QStringLiteral("Delphi buffer too small for this HEX, or invalid HEX");
QString OpenedAt(const QString &port);  // "COM7 opened, waiting for device manual reset"
QString FailedAt(const QString &port);  // "COM7 failed"
QString Loaded(std::int64_t bytes, std::int64_t percent);
void Loaded(QString &text, std::int64_t bytes, std::int64_t percent);  // into a kept buffer
// "<class> error raised, with message:" CR "<message>"
QString ErrorNotice(const TUpdateOutcome &outcome);
// The notice that tells how an update ended.
QString EndNotice(const TUpdateOutcome &outcome);
} // namespace Texts

enum class TUpdateState { Idle, Waiting, Transferring, Done };
const char *StateName(TUpdateState state);

// What the status line and the notices are told, by meaning, for observers that show it otherwise.
enum class TStatusKind { Opened, OpenFailed, Connected, BootMode, Loaded, Updated, Aborted };
enum class TNoticeKind { PleaseReset, OpenFailed, Updated, TooLong, FileError, PortError, Stopped };

// An accepted frame and where the update stands after it.
struct TProgress {
    const TLineFrame *frame = nullptr;
    std::uint64_t line = 0;      // the frame's file line
    std::int64_t bytes = 0;      // TotalSent, this frame included
    int percent = 0;             // of the file's size, as the status line shows it
    std::int64_t fileSize = 0;   // what the percentage is of
};

// Optional listener for tools (progress, limits, traces); the window needs none.
class IUpdateObserver {
public:
    virtual ~IUpdateObserver() = default;
    virtual void StateChanged(TUpdateState) {}
    // What the operator surface was just told, and what it means; `end`: the end that the text
    // tells (its notice, "Device update aborted", "Device updated"), else null.
    virtual void StatusSet(TStatusKind, const QString & /*text*/, const TUpdateOutcome * /*end*/) {}
    virtual void NoticeShown(TNoticeKind, const QString & /*text*/, const TUpdateOutcome * /*end*/) {}
    // The port would not open (its notice and status follow).
    virtual void LinkOpenFailed(const EComPort &) {}
    virtual void FrameSent(const TLineFrame &, std::uint64_t /*line*/, bool /*resend*/) {}
    // The next frame goes unless the observer stops the update.
    virtual void FrameAccepted(const TProgress &) {}
    // The device answered without ACK; the same frame goes again unless the observer stops the update.
    virtual void FrameRefused(const TLineFrame &, std::uint64_t /*line*/) {}
    // Last of all that an end tells, after the operator surface has been told.
    virtual void UpdateEnded(const TUpdateOutcome &) {}
};

// Round half to even of a / b, for b > 0.
std::int64_t RoundedRatio(std::int64_t a, std::int64_t b);
// The status line's percentage of `sent` bytes of a file of `size` bytes; 0 for a size of 0.
int ProgressPercent(std::int64_t sent, std::int64_t size);

class TUpdateController {
public:
    TUpdateController(IOperatorSurface &surface, TComPort &comPort);
    ~TUpdateController();

    void SetObserver(IUpdateObserver *observer) { m_observer = observer; }
    // Frames from another source than the record lines as they stand (the repacker); set between updates.
    void SetFrameSource(IHexFrameSource *source) { m_feeder.SetFrameSource(source); }
    // The file's content as checked, sent in place of what its path names by then; set between updates.
    void SetContent(std::shared_ptr<const QByteArray> content) { m_feeder.SetContent(std::move(content)); }

    // The two entry points.
    void Button1Click();
    void ComPortRxChar(TComPort *sender, int count);

    // Closes the port between updates (nothing while one runs); the next Connect opens it again.
    void CloseLink();

    // For a caller that opened the port itself (TComPort::BeginOpen) and could not: the operator is
    // told as when Connect cannot open it.
    void ConnectFailed(const EComPort &error);

    // Ends a running wait or transfer from outside (a tool's time limit or interrupt): the link and
    // the file are closed and the operator told `why`. `reason` comes back in the outcome's `stop`.
    void StopUpdate(const QString &why, std::any reason = {});

    TUpdateState State() const;
    int Percent() const;

    // Update state, for reading: only the entry points change it.
    const TUART *UART() const { return m_uart.get(); }
    bool LinkOpen() const { return m_linkOpen; }
    bool BootMode() const { return m_bootMode; }
    bool AwaitingReply() const { return m_awaitingReply; }
    std::int64_t TotalSent() const { return m_totalSent; }
    const THexFeeder &Feeder() const { return m_feeder; }

    // Whether each of two byte values occurs in the receive buffer.
    std::pair<bool, bool> CountMarkers(char first, char second) const;

private:
    void StartLoad();
    void SendNextLine();
    void SendLine();
    void FinishLoad();
    bool running() const;
    void endTransfer(TUpdateOutcome outcome, bool wasRunning);
    void closeLink();
    void failed(const EComPort &e, bool wasRunning);
    void failed(const EHexFile &e, bool wasRunning);
    void failed(const std::exception &e, bool wasRunning);
    void failed(TUpdateOutcome outcome, bool wasRunning);
    TUpdateOutcome outcome(TUpdateEnd end) const;
    std::int64_t progressSize() const;
    void setState();
    void openFailed(const QString &text, const EComPort &error);
    void status(TStatusKind kind, const QString &text, const TUpdateOutcome *end = nullptr);
    void notice(TNoticeKind kind, const QString &text, const TUpdateOutcome *end = nullptr);

    IOperatorSurface &m_surface;
    TComPort &m_port;
    IUpdateObserver *m_observer = nullptr;

    std::unique_ptr<TUART> m_uart;
    bool m_linkOpen = false;
    bool m_bootMode = false;
    bool m_awaitingReply = false;
    std::int64_t m_totalSent = 0;
    THexFeeder m_feeder;

    TUpdateState m_reported = TUpdateState::Idle;
    bool m_resend = false;
    QString m_progressText;
};

} // namespace ostra
