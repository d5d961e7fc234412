#pragma once
// The station's window: the setup at the top (the firmware file with its facts and the check's
// verdict, the mode, the report, the reset command, repacking), the ports as a table with a row
// per port, Start and the two ways to stop, the totals (with a line's store, the line's beside them)
// and the status, and a log of every port's messages. Widgets and wiring only: what they show and what the operator's actions do is the
// session's (StationSession). No error while ports run opens a dialog: each lands in its row, the
// status and the log.

#include "StationSession.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QSplitter;
class QTableView;

namespace station {

class GlanceView;
class LogPane;
class PortPicker;
class PortTable;
class Readout;
class ScanEntry;
class SetupPane;
class StorePane;

class StationWindow : public QWidget {
    Q_OBJECT
public:
    explicit StationWindow(QWidget *parent = nullptr);
    ~StationWindow() override;

    // The setup as the command line gives it; with `start`, the station starts once the file is
    // found clean.
    void preload(const StationSetup &setup);
    StationSetup setup() const { return m_session->setup(); }

    StationSession &session() const { return *m_session; }
    bool running() const { return m_session->running(); }
    // Why Start is disabled; empty when it is not.
    QString whyNotReady() const { return ReadinessWords(m_session->readiness()); }

    PortTable *table() const { return m_table; }
    LogPane *log() const { return m_log; }
    GlanceView *glance() const { return m_glance; }
    // The ports shown as large tiles (true) or as the table.
    void showGlance(bool on);

    // A code typed into the row that has the focus, as a barcode scanner types it (its characters,
    // then Enter): offered to the port's next unit, or refused with a sound and a word in the row.
    // The code waiting there is given up with Escape on an empty entry.
    bool scanInto(int row, const QString &code);

    // What a line's store adds, once the setup has one: its totals for today beside the session's,
    // and a unit's history from its ID.
    StorePane *storePane() const { return m_store; }

    // The sounds made: a refused scan, a unit passed or failed (each optional).
    enum class Sound { Refused, Pass, Fail };
    Q_ENUM(Sound)

public Q_SLOTS:
    void start() { m_session->start(); }
    // Every port ends before its next unit; a unit under way is finished and recorded.
    void stopAfterUnit() { m_session->stopAfterUnit(); }
    // Every port stops at once; a unit under way is recorded as interrupted.
    void stopNow() { m_session->stopNow(); }

Q_SIGNALS:
    // The station has ended (every port's run), after the rows and the log have it.
    void stationEnded(int exitCode);
    // A verdict on the file is shown.
    void fileChecked();
    // A sound was made (a beep), for the operator's ears and for tests.
    void sounded(station::StationWindow::Sound sound);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makePorts();
    QWidget *makeRun();
    // What is enabled, the status, and the offer to start again.
    void refresh();
    void addTypedPort();
    void removeSelected();
    void moveSelected(int by);
    int selectedRow() const;
    // Every column wide enough for what it shows, and the window tall enough for every row, as far
    // as the screen allows.
    void fitColumns();
    void fitHeight();
    // The rows' height, all of them.
    int tableHeight() const;
    void splitForRows();
    void sound(Sound sound);
    void unitFinished(int row, flash::FlashResult result);
    // The ID of the row's unit under way, else of its last one.
    QString unitIdOf(int row) const;

    StationSession *m_session;
    PortTable *m_table;
    LogPane *m_log;

    SetupPane *m_setup;
    // Ports.
    PortPicker *m_picker;
    QPushButton *m_add, *m_remove, *m_up, *m_down;
    QTableView *m_view;
    QStackedWidget *m_portsStack;
    GlanceView *m_glance;
    QCheckBox *m_bigView;
    ScanEntry *m_scan;
    bool m_wasRunning = false;
    // Run.
    QPushButton *m_start, *m_stopAfter, *m_stopNow, *m_resetTotals, *m_restart;
    Readout *m_totals;
    StorePane *m_store;
    QCheckBox *m_soundPass, *m_soundFail;
    QLabel *m_statusIcon;
    Readout *m_status;
    QSplitter *m_split;
    bool m_splitPlaced = false;
    int m_statusHeight = 0;
};

} // namespace station
