#pragma once
// What the line's store adds to the station's window, once the setup has one: the line's totals
// today beside the station's own, and a unit's history from its ID. Without a store neither shows.

#include <QDialog>
#include <QWidget>

#include <functional>

class QPushButton;
class QTableWidget;

namespace store {
struct History;
}

namespace station {

class Readout;
class StationSession;

// The rows the store has of one unit ID, newest first: a table a screen reader reads cell by cell.
class HistoryDialog : public QDialog {
    Q_OBJECT
public:
    explicit HistoryDialog(QWidget *parent);
    void present(const QString &id, const store::History &history, const QString &fault);
    QTableWidget *table() const { return m_table; }
    QString said() const;

private:
    Readout *m_said;
    QTableWidget *m_table;
};

class StorePane : public QWidget {
    Q_OBJECT
public:
    // `selectedUnitId` gives the ID of the selected row's unit, offered when asking for one.
    StorePane(StationSession &session, std::function<QString()> selectedUnitId, QWidget *parent);

    Readout *lineTotals() const { return m_lineTotals; }
    QPushButton *historyButton() const { return m_history; }
    // Absent until a history was first shown.
    HistoryDialog *historyDialog() const { return m_dialog; }

    void refresh();
    // The store's rows of `id` read and shown in the history's dialog.
    void showHistory(const QString &id);

private:
    void askHistory();

    StationSession &m_session;
    std::function<QString()> m_selectedUnitId;
    Readout *m_lineTotals;
    QString m_tip;
    QPushButton *m_history;
    HistoryDialog *m_dialog = nullptr;
};

} // namespace station
