#pragma once
// The setup at the top of the station's window: the firmware file with its facts and the check's
// verdict, the mode, the report and the line's store, the reset command, repacking, where the units' IDs come from and
// what goes into their images, the operator, and the profile (its name, its lock, saving one). Each field hands what is typed to
// the session; the session's setup comes back into them when it is preloaded.

#include "StationSession.h"

#include <QGroupBox>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QPushButton;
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

    QPushButton *unlockButton() const { return m_unlock; }
    QPushButton *saveProfileButton() const { return m_saveProfile; }

Q_SIGNALS:
    // The operator asks to unlock (or lock again) the profile's setup, or to save it as a profile.
    void unlockAsked();
    void saveProfileAsked();

private:
    void identityEdited();
    void browseIdFile();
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
    QLineEdit *m_store;
    QLineEdit *m_resetCommand;
    QCheckBox *m_repack;
    QSpinBox *m_repackData;
    QComboBox *m_idFrom;
    QLineEdit *m_idFile, *m_idStart, *m_idStep, *m_idPattern, *m_patches, *m_crcs, *m_operator;
    QPushButton *m_idBrowse;
    QCheckBox *m_allowRepeat;
    Readout *m_profile;
    QPushButton *m_unlock, *m_saveProfile;
    QList<QWidget *> m_fields;  // what the setup is made of: disabled while it runs or is locked
};

} // namespace station
