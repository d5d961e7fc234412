#pragma once
// The station's ports as a table: a row per port, in the order the station runs them, showing what
// the session knows of each (its run's PortState, the figures of its transfer, the session's counts,
// the units the report did not take); the table keeps nothing of its own. Words may come thousands of
// times a second from many ports; the rows are redrawn at most once in RedrawInterval, so the view
// costs the same whatever the number of ports and never slows them down.

#include "StationSession.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QTimer>

#include <chrono>

class QTableView;

namespace station {

enum Column { PortColumn, DeviceColumn, IdColumn, StateColumn, ProgressColumn, RateColumn, UpdatedColumn, FailedColumn,
              ResultColumn, MessageColumn, TimeColumn, ColumnCount };

// A unit's result's icon: its mark's shape, never colour alone.
QIcon ResultIcon(flash::FlashResult result);

class PortTable;
// Every column of `view` over `table` but the message's as wide as the widest it shows (its title,
// the rows', the words it may show), with room for the result's mark and the progress bar.
void FitColumns(QTableView *view, const PortTable &table);

class PortTable : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds RedrawInterval = StationSession::ProgressInterval;
    // Below the percentage the progress column's own role: 0-100.
    static constexpr int PercentRole = Qt::UserRole + 1;

    explicit PortTable(StationSession &session, QObject *parent = nullptr);

    StationSession &session() const { return m_session; }
    // Where a row's port stands, as its run last told it.
    const flash::PortState &state(int row) const { return m_session.port(row).state; }
    // What is held back is drawn now.
    void redrawNow();
    // What is being typed into a row by a scanner (or by hand), shown in its ID cell until Enter.
    void setTyping(int row, const QString &text);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The longest texts a column shows but for names and messages, so that none is cut.
    static QStringList Widest(int column);

Q_SIGNALS:
    // After each redraw: the totals may have changed.
    void redrawn();

private:
    using Change = StationSession::Change;
    struct Span {
        int first = -1, last = -1;
        void add(int row);
    };

    void changed(int row, Change change);
    void flush();
    void tick();
    QString cellText(int row, const SessionPort &port, int column) const;
    QString idText(int row, const SessionPort &port) const;
    QString messageText(const SessionPort &port) const;
    QString recordNote(const SessionPort &port) const;

    StationSession &m_session;
    Span m_dirty[3];  // by Change
    QTimer m_redraw;
    QTimer m_clock;  // the time of each unit under way goes on
    QIcon m_icons[4];  // a result's icon, by its mark
    int m_typingRow = -1;
    QString m_typing;
};

} // namespace station
