#pragma once
// One update from the command line: the window's controller and link, the terminal as the
// operator surface, and the limits, interrupt and port return that a person at the window does not need.

#include "Console.h"
#include "Trace.h"

#include "HexCheck.h"
#include "TComPort.h"
#include "UpdateController.h"

#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace flash {

struct FlashSettings {
    QString file;
    QString port;                     // as given: "COM7" or a device path
    bool portIsPath = false;
    std::chrono::milliseconds resetTimeout{120000};  // 0: for ever
    std::chrono::milliseconds frameTimeout{10000};   // 0: for ever
    int retries = 10;                                // 0: no limit
    std::optional<ostra::THexCheck> check;           // absent with --no-check
};

struct NodeIdentity {
    bool present = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 changedNs = 0;
    static NodeIdentity Of(const QString &path);
    bool operator==(const NodeIdentity &) const = default;
};

class FlashRun : public QObject, private ostra::IOperatorSurface, private ostra::IUpdateObserver {
    Q_OBJECT
public:
    FlashRun(FlashSettings settings, Console &console, JsonEvents &json, Trace &trace);
    ~FlashRun() override;

    int exec();

private:
    // The operator surface.
    QString PortNumberText() override;
    QString FilePath() override;
    void SetStatus(const QString &text) override;
    void ShowNotice(const QString &text) override;
    void SetConnectEnabled(bool) override {}
    void SetBrowseEnabled(bool) override {}

    // What the controller reports besides.
    void StateChanged(ostra::TUpdateState state) override;
    void FrameSent(const ostra::TLineFrame &frame, std::uint64_t line, bool resend) override;
    void FrameAccepted(const ostra::TLineFrame &frame, std::uint64_t line) override;
    void FrameRefused(const ostra::TLineFrame &frame, std::uint64_t line) override;
    void UpdateEnded(ostra::TUpdateEnd end, const QString &message) override;

    enum class PortGone { No, Confirming, Waiting };

    void show(const QString &text, bool isError);
    bool openAndConnect();
    void tick();
    void pollGonePort();
    void interrupted(int signal);
    void stop(int exitCode, const char *result, const QString &why);
    void finish(int exitCode, const char *result, const QString &message = {});
    void linkLost(const QString &message);
    bool changedSinceCheck() const;
    QString frameText() const;
    QString seconds(std::chrono::milliseconds ms) const;
    JsonEvents::Fields fields() const;
    Progress figures() const;
    void installSignals();

    FlashSettings m_s;
    Console &m_console;
    JsonEvents &m_json;
    Trace &m_trace;
    QString m_portNumber;
    QString m_pathShown;              // a path that has no COM number is shown as itself
    ostra::TComPort m_port;
    ostra::TUpdateController m_ctl;
    QEventLoop m_loop;
    QTimer m_tick;

    ostra::TUpdateState m_state = ostra::TUpdateState::Idle;
    bool m_transferBegan = false;
    bool m_progressNext = false;      // the next status is the progress text
    QString m_lastStatus;
    bool m_prompted = false;          // the device has said "?"
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_opened{};
    Clock::time_point m_transferStart{};
    Clock::time_point m_transferEnd{};
    Clock::time_point m_lastSent{};
    std::uint64_t m_frame = 0;
    long m_resends = 0;
    int m_refusedInRow = 0;

    PortGone m_gone = PortGone::No;
    QString m_goneDevice;
    NodeIdentity m_node;              // of the port as opened
    Clock::time_point m_goneConfirmUntil{};
    QString m_goneMessage;
    bool m_holding = false;
    QStringList m_held;               // the controller's texts about a port that may only have vanished
    std::optional<ostra::EComPort> m_reopenError;

    int m_stopCode = 0;
    const char *m_stopResult = "stopped";
    bool m_finished = false;
    int m_exitCode = 0;

#ifdef Q_OS_UNIX
    std::unique_ptr<QSocketNotifier> m_signalNotifier;
#endif
};

} // namespace flash
