#pragma once
// The station's window: the setup at the top (the firmware file with its facts and the check's
// verdict, the mode, the report, the reset command, repacking), the ports as a table with a row
// per port, Start and the two ways to stop, the totals, and a log of every port's messages. It
// drives the engine's Station through its listener words only; no error while ports run opens a
// dialog: each lands in its row and the log.

#include "FileCheck.h"
#include "Station.h"
#include "StationOptions.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableView;
class QThread;
class QTimer;

namespace station {

class LogPane;
class PortPicker;
class PortTable;

class StationWindow : public QWidget {
    Q_OBJECT
public:
    explicit StationWindow(QWidget *parent = nullptr);
    ~StationWindow() override;

    // The setup as the command line gives it; with `start`, the station starts once the file is
    // found clean.
    void preload(const StationSetup &setup);
    // The setup as it stands.
    StationSetup setup() const;

    bool running() const { return m_station && !m_station->isFinished(); }
    // Why Start is disabled; empty when it is not.
    QString whyNotReady() const;

    PortTable *table() const { return m_table; }
    LogPane *log() const { return m_log; }

public Q_SLOTS:
    void start();
    // Every port ends before its next unit; a unit under way is finished and recorded.
    void stopAfterUnit();
    // Every port stops at once; a unit under way is recorded as interrupted.
    void stopNow();

Q_SIGNALS:
    // The station has ended (every port's run), after the rows and the log have it.
    void stationEnded(int exitCode);
    // A verdict on the file is shown.
    void fileChecked();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The file as last checked.
    struct Verdict {
        QString path;
        int repackData = 0;
        std::optional<flash::CheckedFile> checked;
        std::optional<flash::FileFacts> facts;  // of a faulty file too
        QString error;                          // the file cannot be read: why
        bool clean() const { return checked && checked->check.clean() && !checked->unsettled && error.isEmpty(); }
    };
    static Verdict Judge(const QString &path, int repackData);

    QWidget *makeSetup();
    QWidget *makePorts();
    QWidget *makeRun();
    void checkFile();
    void showVerdict();
    void addTypedPort();
    void removeSelected();
    void moveSelected(int by);
    void refresh();
    void browseFile();
    void browseReport();
    void stationFinished(int exitCode);
    void say(const QString &port, flash::Severity severity, const QString &text);
    void showTotals();
    int selectedRow() const;
    int repackData() const;

    PortTable *m_table;
    LogPane *m_log;

    // Setup.
    QGroupBox *m_setup;
    QLineEdit *m_file;
    QPushButton *m_browseFile;
    QLabel *m_verdictIcon;
    QLabel *m_verdict;
    QRadioButton *m_once, *m_repeat, *m_count;
    QSpinBox *m_countValue;
    QLineEdit *m_report;
    QPushButton *m_browseReport;
    QLineEdit *m_resetCommand;
    QCheckBox *m_repack;
    QSpinBox *m_repackData;
    // Ports.
    PortPicker *m_picker;
    QPushButton *m_add, *m_remove, *m_up, *m_down;
    QTableView *m_view;
    // Run.
    QPushButton *m_start, *m_stopAfter, *m_stopNow;
    QLabel *m_totals;
    QLabel *m_status;

    Verdict m_verdictShown;
    int m_checkGeneration = 0;
    bool m_checking = false;
    QList<QPointer<QThread>> m_checks;
    QTimer *m_checkSoon;
    bool m_startWhenChecked = false;

    std::unique_ptr<flash::Station> m_station;
    QElapsedTimer m_runClock;
    qint64 m_runMs = 0;  // of the last station, once ended
    bool m_stopping = false;
    bool m_closeWhenEnded = false;
};

} // namespace station
