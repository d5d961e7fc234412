#pragma once
// A station: one run per port in one event loop, all from the same file, checked once before any
// port opens; a record of every unit; one exit status for all. Ports are independent: a port that
// fails ends its own run and never disturbs the others.

#include "FlashRun.h"
#include "UnitReport.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

namespace flash {

struct StationPort {
    QString port;          // as given
    bool isPath = false;   // a device path, opened as given
};

// What concerns the station as a whole, not one port.
class StationListener {
public:
    virtual ~StationListener() = default;
    virtual void message(Severity, const QString & /*text*/) {}
};

class Station : public QObject {
    Q_OBJECT
public:
    // One run per port, each with `common`'s file, check, facts and limits. Nothing opens before start().
    Station(const FlashSettings &common, const QList<StationPort> &ports, QObject *parent = nullptr);
    ~Station() override;

    // Before start(): the record of every unit, appended to `path`. Empty on success, else the
    // system's reason.
    QString openReport(const QString &path);
    void setListener(StationListener *listener) { m_listener = listener; }

    int size() const { return int(m_runs.size()); }
    FlashRun &run(int i) { return *m_runs[std::size_t(i)]; }
    const QString &portOf(int i) const { return m_ports[i].port; }

    void start();
    // Every run is interrupted; the exit status is 128 + signal.
    void interrupt(int signal);
    bool isFinished() const { return m_left == 0 && m_started; }
    // 128 + signal when interrupted; else the status of the first port, in the order given, that
    // did not end updated; else 2 when a unit could not be recorded; else 0.
    int exitCode() const;

Q_SIGNALS:
    // Once every port's run has ended, from the event loop.
    void finished(int exitCode);

private:
    void record(int index, const FlashOutcome &unit);
    void say(Severity severity, const QString &text);

    FlashSettings m_common;
    QList<StationPort> m_ports;
    std::vector<std::unique_ptr<FlashRun>> m_runs;
    StationListener *m_listener = nullptr;
    ReportFile m_report;
    bool m_reportBroken = false;
    bool m_started = false;
    int m_left = 0;
    int m_signal = 0;
};

} // namespace flash
