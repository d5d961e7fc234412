#pragma once
// The setup at the top of the station's window: the firmware file with its facts and the check's
// verdict, the mode, the report, the reset command, repacking. Each field hands what is typed to
// the session; the session's setup comes back into them when it is preloaded.

#include "StationSession.h"

#include <QGroupBox>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace station {

class Readout;

class SetupPane : public QGroupBox {
    Q_OBJECT
public:
    SetupPane(StationSession &session, QWidget *parent);

    // The session's setup into the fields, as preloaded.
    void showSetup();
    // What is enabled, and the file's verdict.
    void refresh();

private:
    void browseFile();
    void browseReport();
    int repackData() const;

    StationSession &m_session;
    QLineEdit *m_file;
    QLabel *m_verdictIcon;
    Readout *m_verdict;
    QButtonGroup *m_modes;
    QRadioButton *m_once, *m_repeat, *m_count;
    QSpinBox *m_countValue;
    QLineEdit *m_report;
    QLineEdit *m_resetCommand;
    QCheckBox *m_repack;
    QSpinBox *m_repackData;
};

} // namespace station
