#pragma once
// A barcode scanner's codes typed into the ports (the table or its tiles): the characters gathered
// into the row that has the focus, Enter offering them to its port's next unit, Backspace and
// Escape taking them back, and the next row that waits for a code given the focus.

#include <QObject>
#include <QString>

class QTableView;

namespace station {

class GlanceView;
class PortTable;
class StationSession;

class ScanEntry : public QObject {
    Q_OBJECT
public:
    ScanEntry(StationSession &session, PortTable *table, QTableView *view, GlanceView *glance, QObject *parent);

    // `code` offered to the port at `row`: false when refused (refused() says so, the row says why).
    bool scanInto(int row, const QString &code);

Q_SIGNALS:
    void refused();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    StationSession &m_session;
    PortTable *m_table;
    QTableView *m_view;
    GlanceView *m_glance;
    QString m_typed;  // what the scanner typed into the current row so far
    int m_typedRow = -1;
};

} // namespace station
