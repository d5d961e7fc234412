#pragma once
// The station's ports as a table: a row per port, in the order the station runs them, filled from
// what each port's run tells (its listener words, never its texts). Words may come thousands of
// times a second from many ports; the rows are redrawn at most once in RedrawInterval, so the view
// costs the same whatever the number of ports and never slows them down.

#include "FlashListener.h"
#include "Station.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QIcon>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace station {

enum Column { PortColumn, DeviceColumn, StateColumn, ProgressColumn, RateColumn, UpdatedColumn, FailedColumn,
              ResultColumn, MessageColumn, TimeColumn, ColumnCount };

// Where a port stands, in the operator's words ("Awaiting device", "Port gone, awaited", ...).
QString PhaseWords(const flash::PortState &state);
// A unit's result in words ("Updated", "Port error", ...); the icon goes with it, never colour alone.
QString ResultWords(flash::FlashResult result);
QIcon ResultIcon(flash::FlashResult result);

class PortTable : public QAbstractTableModel, public flash::StationListener {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds RedrawInterval{50};
    // Below the percentage the progress column's own role: 0-100.
    static constexpr int PercentRole = Qt::UserRole + 1;

    explicit PortTable(QObject *parent = nullptr);
    ~PortTable() override;

    // The ports, while no station runs. addPort() is false for a port whose device is in the table
    // already, by whatever name (rowOfDevice() says which row has it), as it is while a station runs.
    bool addPort(const flash::StationPort &port);
    int rowOfDevice(const flash::StationPort &port) const;
    void removePort(int row);
    void movePort(int from, int to);
    QList<flash::StationPort> ports() const;

    // A station over the rows, one run a row in their order: the figures of every row start anew.
    // Detached before the station goes.
    void attach(flash::Station &station);
    void detach();

    // The units of every row under the station attached last.
    flash::UnitCounts totals() const;
    // Where a row's port stands, as its run last told it.
    const flash::PortState &state(int row) const { return m_rows[std::size_t(row)].state; }
    // What row i's run tells, while a station is attached.
    flash::FlashListener &listenerOf(int row) const;
    // What is held back is drawn now.
    void redrawNow();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The station's own messages.
    void message(flash::Severity severity, const QString &text) override;

Q_SIGNALS:
    // Every text a port's run tells (row), and the station's own (row -1), as it comes.
    void said(int row, flash::Severity severity, const QString &text);
    void unitEnded(int row, const flash::FlashOutcome &outcome);
    void portEnded(int row, const flash::FlashOutcome &outcome);
    // After each redraw: the totals may have changed.
    void redrawn();

private:
    class RowListener;

    struct Row {
        flash::StationPort port;
        QString deviceBefore;     // what the name opens, before any run told it
        flash::PortState state;   // as its run last told it
        flash::FlashFigures f;    // the unit's, as its last progress had them
        QElapsedTimer unitClock;  // since the device of the unit under way took its first frame
        // A transfer's figures to show: the unit under way's, or the last unit's.
        bool progressed() const { return f.frame > 0; }
    };

    // What changed in a row: all of it, the transfer's figures, or the time of its unit.
    enum class Change { Row, Figures, Clock };
    struct Span {
        int first = -1, last = -1;
        void add(int row);
    };

    static QString DeviceBefore(const flash::StationPort &port);
    void changed(int row, Change change = Change::Row);
    void flush();
    void tick();
    QString cellText(const Row &row, int column) const;

    std::vector<Row> m_rows;
    std::vector<std::unique_ptr<RowListener>> m_listeners;
    flash::Station *m_station = nullptr;
    Span m_dirty[3];  // by Change
    QTimer m_redraw;
    QTimer m_clock;  // the time of each unit under way goes on
    QIcon m_icons[4];  // a result's icon, by MarkOf
};

} // namespace station
