/*
 * The form that edits the station's setup: edits go from the fields into the session, and
 * showSetup and refresh bring the session's state back into the fields. Most edits go straight to
 * a setter of the session, while those about unit IDs, patches and checksums are gathered afresh
 * from their fields into one identity, together with the first thing wrong with it. showSetup
 * fills the fields with their signals blocked, so that showing a setup is not taken for editing
 * it, and ends in refresh, which decides what may be changed now. Unlocking and saving a profile
 * are only asked for by signal.
 */
#include "SetupPane.h"

#include "IdOptions.h"
#include "StoreUrl.h"
#include "ShellCommand.h"

#include "PortTable.h"
#include "Readout.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>

#include <limits>

namespace station {

SetupPane::SetupPane(StationSession &session, QWidget *parent)
    : QGroupBox(QStringLiteral("Setup"), parent), m_session(session)
{
    // Five columns: a label and its field, a gap of at least 12 pixels, then a second label and
    // field. The two field columns share the spare width, and a row that needs all of it spans the
    // four columns from 1.
    auto *grid = new QGridLayout(this);
    grid->setVerticalSpacing(3);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(4, 1);
    grid->setColumnMinimumWidth(2, 12);
    // The buddy is what a label's mnemonic gives the focus to, so the field has to be created
    // before its label.
    auto label = [this](const QString &text, QWidget *buddy) {
        auto *l = new QLabel(text, this);
        l->setBuddy(buddy);
        return l;
    };
    // Several buttons show the same word, Browse; the accessible name is what tells them apart for
    // a screen reader.
    auto button = [this](const QString &text, const QString &name) {
        auto *b = new QPushButton(text, this);
        b->setAccessibleName(name);
        return b;
    };

    m_file = new QLineEdit(this);
    m_file->setAccessibleName(QStringLiteral("Firmware file"));
    m_file->setPlaceholderText(QStringLiteral("the Intel HEX file to send"));
    QPushButton *browseFile = button(QStringLiteral("&Browse\u2026"), QStringLiteral("Browse for the firmware file"));
    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(m_file, 1);
    fileRow->addWidget(browseFile);
    grid->addWidget(label(QStringLiteral("Firmware &file:"), m_file), 0, 0);
    grid->addLayout(fileRow, 0, 1, 1, 4);

    m_verdictIcon = new QLabel(this);
    m_verdictIcon->setFixedSize(Readout::IconSide + 2, Readout::IconSide + 2);
    m_verdict = new Readout(QStringLiteral("The file's facts and check"), this);
    auto *verdictRow = new QHBoxLayout;
    verdictRow->addWidget(m_verdictIcon, 0, Qt::AlignTop);
    verdictRow->addWidget(m_verdict, 1);
    grid->addLayout(verdictRow, 1, 1, 1, 4);

    m_once = new QRadioButton(QStringLiteral("&Once on each port"), this);
    m_repeat = new QRadioButton(QStringLiteral("One &after another"), this);
    m_repeat->setToolTip(QStringLiteral("One device after another on each port, until stopped"));
    m_count = new QRadioButton(QStringLiteral("A &count:"), this);
    m_once->setAccessibleName(QStringLiteral("Once on each port"));
    m_repeat->setAccessibleName(QStringLiteral("One device after another"));
    m_count->setAccessibleName(QStringLiteral("A count of units"));
    m_countValue = new QSpinBox(this);
    m_countValue->setRange(1, std::numeric_limits<int>::max());
    m_countValue->setValue(10);
    m_countValue->setAccessibleName(QStringLiteral("Units to update on each port"));
    m_countValue->setSuffix(QStringLiteral(" a port"));
    m_count->setToolTip(QStringLiteral("One device after another on each port, until this many are updated on it"));
    m_modes = new QButtonGroup(this);
    for (QRadioButton *b : {m_once, m_repeat, m_count})
        m_modes->addButton(b);
    m_once->setChecked(true);
    auto *modeRow = new QHBoxLayout;
    for (QWidget *w : std::initializer_list<QWidget *>{m_once, m_repeat, m_count, m_countValue})
        modeRow->addWidget(w);
    modeRow->addStretch(1);
    grid->addWidget(new QLabel(QStringLiteral("Mode:"), this), 2, 0);
    grid->addLayout(modeRow, 2, 1);

    m_repack = new QCheckBox(QStringLiteral("Re&pack to at most"), this);
    m_repack->setAccessibleName(QStringLiteral("Repack data records"));
    m_repack->setToolTip(QStringLiteral("Send the data records merged and split into fuller records: fewer frames, "
                                        "fewer turnarounds of the line. Off: every record as the file has it."));
    m_repackData = new QSpinBox(this);
    m_repackData->setRange(1, 25);
    m_repackData->setValue(25);
    m_repackData->setSuffix(QStringLiteral(" data bytes"));
    m_repackData->setAccessibleName(QStringLiteral("Data bytes a repacked record holds at most"));
    auto *repackRow = new QHBoxLayout;
    repackRow->addWidget(m_repack);
    repackRow->addWidget(m_repackData);
    repackRow->addStretch(1);
    grid->addWidget(new QLabel(QStringLiteral("Records:"), this), 2, 3);
    grid->addLayout(repackRow, 2, 4);

    m_report = new QLineEdit(this);
    m_report->setAccessibleName(QStringLiteral("Report file"));
    m_report->setPlaceholderText(QStringLiteral("none; else a record of every unit is appended, a JSON object a line"));
    m_report->setToolTip(QStringLiteral("Each unit's record is appended as one JSON object a line, as ostra-flash "
                                        "--report writes it"));
    QPushButton *browseReport = button(QStringLiteral("Brows&e\u2026"), QStringLiteral("Browse for the report file"));
    // The records go on from the report to the line's store: the two side by side.
    m_store = new QLineEdit(this);
    m_store->setAccessibleName(QStringLiteral("Line's store"));
    m_store->setPlaceholderText(QStringLiteral("none; else sqlite:PATH or postgresql://USER@HOST/DB"));
    m_store->setToolTip(QStringLiteral("Every unit's record goes on to the line's store once the report has it; while "
                                       "the store is away the records wait beside the report. The password comes from "
                                       "PGPASSWORD or %1, never from here.")
                            .arg(store::PasswordSources()));
    auto *reportRow = new QHBoxLayout;
    reportRow->addWidget(m_report, 1);
    reportRow->addWidget(browseReport);
    reportRow->addWidget(label(QStringLiteral("Store:"), m_store));
    reportRow->addWidget(m_store, 1);
    grid->addWidget(label(QStringLiteral("&Report file:"), m_report), 3, 0);
    grid->addLayout(reportRow, 3, 1);

    m_resetCommand = new QLineEdit(this);
    m_resetCommand->setAccessibleName(QStringLiteral("Reset command"));
    using ostra::ShellCommand;
    const QString port = ShellCommand::VariableReference(QStringLiteral("OSTRA_PORT"));
    const QString device = ShellCommand::VariableReference(QStringLiteral("OSTRA_DEVICE"));
    // The arg with several strings fills the places in one pass, so a percent sign within a
    // shell's variable reference is not taken for another place to fill. Chained single calls
    // would not give that.
    m_resetCommand->setPlaceholderText(
        QStringLiteral("none; else run by %1 with %2, %3").arg(QLatin1String(ShellCommand::Name), port, device));
    m_resetCommand->setToolTip(QStringLiteral("Run by %1 after the port opens and after each unit, with "
                                              "%2 and %3 in its environment")
                                   .arg(QLatin1String(ShellCommand::Invocation), port, device));
    grid->addWidget(label(QStringLiteral("Reset co&mmand:"), m_resetCommand), 3, 3);
    grid->addWidget(m_resetCommand, 3, 4);

    // Who each unit is: where its ID comes from and what is written into its image.
    m_idFrom = new QComboBox(this);
    // Each item carries its IdFrom value as data, and the rest of the pane reads and selects by
    // that data, never by position. Items may be reordered or added without touching the other
    // methods.
    m_idFrom->addItem(QStringLiteral("none"), int(flash::IdFrom::None));
    m_idFrom->addItem(QStringLiteral("a counter"), int(flash::IdFrom::Counter));
    m_idFrom->addItem(QStringLiteral("a list"), int(flash::IdFrom::List));
    m_idFrom->addItem(QStringLiteral("the scanner"), int(flash::IdFrom::Scanner));
    m_idFrom->addItem(QStringLiteral("the store's counter"), int(flash::IdFrom::Store));
    m_idFrom->setAccessibleName(QStringLiteral("Unit IDs from"));
    m_idFrom->setToolTip(QStringLiteral("A counter's next number, a list's next ID, each board's code read by a "
                                        "barcode scanner into its row, or the next number of a counter of the line's "
                                        "store, across every station"));
    auto field = [this](const QString &name, const QString &placeholder, const QString &tip) {
        auto *e = new QLineEdit(this);
        e->setAccessibleName(name);
        e->setPlaceholderText(placeholder);
        e->setToolTip(tip);
        return e;
    };
    m_idFile = field(QStringLiteral("ID file"), QStringLiteral("the counter's or the list's file; the store's counter's name"),
                     QStringLiteral("A counter: a small text file, made when absent. A list: one ID a line, each given "
                                    "once. The store's counter: its name, made at the start when the store has none."));
    m_idBrowse = button(QStringLiteral("Browse\u2026"), QStringLiteral("Browse for the ID file"));
    m_idStart = field(QStringLiteral("Counter start"), QStringLiteral("1"),
                      QStringLiteral("The counter's first number, when its file is made"));
    m_idStep = field(QStringLiteral("Counter step"), QStringLiteral("its file's"), QStringLiteral("The counter's step"));
    m_idPattern = field(QStringLiteral("ID pattern"), QStringLiteral("any code"),
                        QStringLiteral("A regular expression a scanned ID must match whole; a code that does not is refused"));
    m_allowRepeat = new QCheckBox(QStringLiteral("Allow repeated IDs"), this);
    m_allowRepeat->setAccessibleName(QStringLiteral("Allow repeated IDs"));
    m_allowRepeat->setToolTip(QStringLiteral("Give an ID the report records as updated to a unit again (a board flashed "
                                             "again on purpose)"));
    for (QLineEdit *e : {m_idStart, m_idStep})
        e->setMaximumWidth(fontMetrics().averageCharWidth() * 14);
    auto *idRow = new QHBoxLayout;
    idRow->addWidget(m_idFrom);
    idRow->addWidget(m_idFile, 2);
    idRow->addWidget(m_idBrowse);
    idRow->addWidget(label(QStringLiteral("Start:"), m_idStart));
    idRow->addWidget(m_idStart);
    idRow->addWidget(label(QStringLiteral("Step:"), m_idStep));
    idRow->addWidget(m_idStep);
    idRow->addWidget(label(QStringLiteral("Pattern:"), m_idPattern));
    idRow->addWidget(m_idPattern, 1);
    idRow->addWidget(m_allowRepeat);
    grid->addWidget(label(QStringLiteral("Unit IDs:"), m_idFrom), 4, 0);
    grid->addLayout(idRow, 4, 1, 1, 4);

    m_patches = field(QStringLiteral("Patch rules"), QStringLiteral("none; else AT,FORMAT such as 0x1F00,le32"),
                      QStringLiteral("Where the unit's ID is written into its image and how (le16, le32, le64, be16, be32, "
                                     "be64, dec:N, hex:N, text:N, mac); several apart by spaces"));
    m_crcs = field(QStringLiteral("Checksum rules"), QStringLiteral("none; else ALG,FROM-TO,AT[,le|be]"),
                   QStringLiteral("A checksum (crc32 or crc16) of the image's bytes FROM-TO written at AT after the IDs; "
                                  "several apart by spaces"));
    m_operator = field(QStringLiteral("Operator"), QStringLiteral("the login name"),
                       QStringLiteral("Who flashes, for each unit's record"));
    auto *patchRow = new QHBoxLayout;
    patchRow->addWidget(m_patches, 1);
    patchRow->addWidget(label(QStringLiteral("CRC:"), m_crcs));
    patchRow->addWidget(m_crcs, 1);
    grid->addWidget(label(QStringLiteral("Patc&h:"), m_patches), 5, 0);
    grid->addLayout(patchRow, 5, 1);
    grid->addWidget(label(QStringLiteral("Operator:"), m_operator), 5, 3);

    m_profile = new Readout(QStringLiteral("Profile"), this);
    m_unlock = button(QStringLiteral("Unlock\u2026"), QStringLiteral("Unlock the setup"));
    m_unlock->setToolTip(QStringLiteral("The profile's password lets the setup be changed"));
    m_saveProfile = button(QStringLiteral("Save as profile\u2026"), QStringLiteral("Save the setup as a profile"));
    m_saveProfile->setToolTip(QStringLiteral("Write the setup, with the firmware file's SHA-256, to a profile file; with a "
                                             "password, locked"));
    verdictRow->addWidget(m_profile, 1);
    // The profile beside the file's verdict, its buttons beside the operator: a bench's screen has
    // no row to spare.
    m_profile->setVisible(false);
    auto *operatorRow = new QHBoxLayout;
    operatorRow->addWidget(m_operator, 1);
    operatorRow->addWidget(m_unlock);
    operatorRow->addWidget(m_saveProfile);
    grid->addLayout(operatorRow, 5, 4);

    // What a run or a lock disables as one. The two local Browse buttons are reached later only
    // through this list. Unlock and Save as profile are left out on purpose of their own rules in
    // refresh: a locked setup must still offer Unlock. A new setup field belongs here, or it stays
    // editable during a run.
    m_fields = {m_file,    browseFile, m_once,    m_repeat,   m_count,    m_countValue, m_repack,  m_repackData,
                m_report,  browseReport, m_store, m_resetCommand, m_idFrom, m_idFile, m_idBrowse, m_idStart, m_idStep,
                m_idPattern, m_allowRepeat, m_patches, m_crcs, m_operator};

    StationSession *s = &m_session;
    // The connections come after the first values are set, so building the pane sends nothing to
    // the session. textEdited tells of typing alone and not of setText, so code that sets one of
    // these fields has to call identityEdited itself, as browseIdFile does.
    for (QLineEdit *e : {m_idFile, m_idStart, m_idStep, m_idPattern, m_patches, m_crcs})
        connect(e, &QLineEdit::textEdited, this, &SetupPane::identityEdited);
    // Unlike textEdited, these two signals also come when code changes the value, which is why
    // showSetup blocks them.
    connect(m_idFrom, &QComboBox::currentIndexChanged, this, &SetupPane::identityEdited);
    connect(m_allowRepeat, &QCheckBox::toggled, this, &SetupPane::identityEdited);
    connect(m_idBrowse, &QPushButton::clicked, this, &SetupPane::browseIdFile);
    connect(m_operator, &QLineEdit::textEdited, s, &StationSession::setOperatorName);
    connect(m_unlock, &QPushButton::clicked, this, &SetupPane::unlockAsked);
    connect(m_saveProfile, &QPushButton::clicked, this, &SetupPane::saveProfileAsked);
    connect(m_file, &QLineEdit::textEdited, s, &StationSession::setFile);
    // Typing only names the file; Enter also has it checked. The name is set again first, so that
    // the check is of the text now in the field.
    connect(m_file, &QLineEdit::returnPressed, this, [this] {
        m_session.setFile(m_file->text());
        m_session.checkFile();
    });
    connect(browseFile, &QPushButton::clicked, this, &SetupPane::browseFile);
    connect(browseReport, &QPushButton::clicked, this, &SetupPane::browseReport);
    // These three use textChanged, which setText emits too: browseReport relies on it and tells
    // the session nothing itself.
    connect(m_report, &QLineEdit::textChanged, s, &StationSession::setReport);
    connect(m_resetCommand, &QLineEdit::textChanged, s, &StationSession::setResetCommand);
    connect(m_store, &QLineEdit::textChanged, s, &StationSession::setStore);
    // Both controls send the same combined number; the flag is true when the box was toggled and
    // false when only the limit changed.
    connect(m_repack, &QCheckBox::toggled, this, [this] { m_session.setRepackData(repackData(), true); });
    connect(m_repackData, &QSpinBox::valueChanged, this, [this] { m_session.setRepackData(repackData(), false); });
    // Switching modes toggles two buttons, the one left and the one chosen, so this may run twice
    // for one click. It therefore reads the buttons themselves rather than the signal's arguments.
    // The count is passed in every mode, also where the mode does not use it.
    auto setMode = [this] {
        m_session.setMode(m_once->isChecked()     ? Mode::Once
                           : m_repeat->isChecked() ? Mode::Repeat
                                                   : Mode::Count,
                           m_countValue->value());
    };
    connect(m_modes, &QButtonGroup::buttonToggled, this, setMode);
    connect(m_countValue, &QSpinBox::valueChanged, this, setMode);
}


namespace {

// Splits at any run of white space or semicolons and drops empty pieces; commas stay, as they
// belong to a rule. "0x1F00,le32; 0x1F10,mac" gives the two rules "0x1F00,le32" and "0x1F10,mac",
// and an empty field gives an empty list.
QStringList Rules(const QString &text)
{
    return text.split(QRegularExpression(QStringLiteral("[\\s;]+")), Qt::SkipEmptyParts);
}

} // namespace

// Builds the whole identity anew from the fields at each edit, so nothing of an earlier choice
// lingers in it. Text left in a field the chosen source does not read, such as a scanner's pattern
// after a switch to a list, stays on the screen but out of the setup. The session is told even
// when there is a problem, with the problem beside the identity.
void SetupPane::identityEdited()
{
    flash::IdentitySetup id;
    id.from = flash::IdFrom(m_idFrom->currentData().toInt());
    // The store's counter counts as a counter here: it takes a start too, and its name travels in
    // the same member as a file's path.
    const bool counter = id.from == flash::IdFrom::Counter || id.from == flash::IdFrom::Store;
    if (counter || id.from == flash::IdFrom::List)
        id.file = m_idFile->text().trimmed();
    // A value that is no number is kept as the setup's problem, in the command line's words.
    if (counter) {
        // The checks return an empty string for a good value and put the number into n. An empty
        // or refused field leaves start or step unset, which is not the same as zero.
        std::uint64_t n = 0;
        if (!m_idStart->text().trimmed().isEmpty() && store::CheckIdStart(m_idStart->text().trimmed(), &n).isEmpty())
            id.start = n;
        if (!m_idStep->text().trimmed().isEmpty() && store::CheckIdStep(m_idStep->text().trimmed(), &n).isEmpty())
            id.step = n;
    }
    if (id.from == flash::IdFrom::Scanner)
        id.pattern = m_idPattern->text().trimmed();
    id.allowRepeat = m_allowRepeat->isChecked();
    id.patches = Rules(m_patches->text());
    id.crcs = Rules(m_crcs->text());
    QString problem;
    // The same checks again, this time for their words. The start's problem comes before the
    // step's: with both wrong, only the start's is told until it is mended. An empty field is no
    // problem, it means the default.
    if (counter) {
        std::uint64_t n = 0;
        if (const QString t = m_idStart->text().trimmed(); !t.isEmpty())
            problem = store::CheckIdStart(t, &n);
        if (const QString t = m_idStep->text().trimmed(); !t.isEmpty() && problem.isEmpty())
            problem = store::CheckIdStep(t, &n);
    }
    // A missing name is set last and so replaces a complaint about a number: with no file named
    // and a start of "abc", the operator is first asked for the file.
    if ((id.from == flash::IdFrom::Counter || id.from == flash::IdFrom::List) && id.file.isEmpty())
        problem = QStringLiteral("name the %1's file").arg(id.from == flash::IdFrom::Counter ? "counter" : "list");
    if (id.from == flash::IdFrom::Store && id.file.isEmpty())
        problem = QStringLiteral("name the store's counter");
    m_session.setIdentity(id, problem);
}

void SetupPane::browseIdFile()
{
    // A save dialog, because a counter's file may not exist yet and an open dialog would not take
    // a new name. Nothing is written here, so there is no overwriting to confirm.
    const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("ID file"), m_idFile->text(),
                                                        QStringLiteral("Text files (*.txt);;All files (*)"), nullptr,
                                                        QFileDialog::DontConfirmOverwrite);
    if (chosen.isEmpty())
        return;
    m_idFile->setText(chosen);
    // setText does not emit textEdited, so without this call the session would keep the old file.
    identityEdited();
}

// Zero stands for no repacking, so one number tells both the box and the limit: unticked with 25
// beside it gives 0, ticked gives 25. showSetup reads it back by the same rule.
int SetupPane::repackData() const
{
    return m_repack->isChecked() ? m_repackData->value() : 0;
}

// Fills every field from the session's setup, then settles what is enabled. Call it when the setup
// was replaced as a whole; refresh alone does not touch the fields' values.
void SetupPane::showSetup()
{
    const StationSetup &s = m_session.setup();
    // The blockers last to the end of the method. Without them the first field set would send a
    // half-filled pane back to the session, such as a new ID source with the old file and pattern.
    // The button group is blocked rather than its buttons, as the pane listens to the group.
    const QSignalBlocker quiet[] = {QSignalBlocker(m_file),   QSignalBlocker(m_modes),        QSignalBlocker(m_countValue),
                                    QSignalBlocker(m_report), QSignalBlocker(m_store), QSignalBlocker(m_resetCommand), QSignalBlocker(m_repack),
                                    QSignalBlocker(m_repackData), QSignalBlocker(m_idFrom), QSignalBlocker(m_idFile),
                                    QSignalBlocker(m_idStart), QSignalBlocker(m_idStep), QSignalBlocker(m_idPattern),
                                    QSignalBlocker(m_allowRepeat), QSignalBlocker(m_patches), QSignalBlocker(m_crcs),
                                    QSignalBlocker(m_operator)};
    m_file->setText(s.file);
    (s.mode == Mode::Once ? m_once : s.mode == Mode::Repeat ? m_repeat : m_count)->setChecked(true);
    // The count is shown only for the mode that uses it, so the spin box otherwise keeps its last
    // number. A count too large for the box is shown as its maximum, 2147483647, instead of
    // wrapping in the conversion to int.
    if (s.mode == Mode::Count)
        m_countValue->setValue(int(std::min<long>(s.count, m_countValue->maximum())));
    m_report->setText(s.report);
    m_store->setText(s.store);
    m_resetCommand->setText(s.resetCommand);
    m_repack->setChecked(s.repackData > 0);
    // Zero is below the box's range of 1 to 25 and would be shown as 1; the last limit is kept
    // instead, ready for when the box is ticked again.
    if (s.repackData > 0)
        m_repackData->setValue(s.repackData);
    const flash::IdentitySetup &id = s.identity;
    m_idFrom->setCurrentIndex(m_idFrom->findData(int(id.from)));
    m_idFile->setText(id.file);
    // Tests whether a start is set, not whether it is zero: a start of 0 is shown as "0", and one
    // not set leaves the field empty with its placeholder showing.
    m_idStart->setText(id.start ? QString::number(*id.start) : QString());
    m_idStep->setText(id.step ? QString::number(*id.step) : QString());
    m_idPattern->setText(id.pattern);
    m_allowRepeat->setChecked(id.allowRepeat);
    // Joined by spaces, which Rules splits at, so the rules shown come back as the same list at
    // the next edit.
    m_patches->setText(id.patches.join(QLatin1Char(' ')));
    m_crcs->setText(id.crcs.join(QLatin1Char(' ')));
    m_operator->setText(s.operatorName);
    // The signals are still blocked, so nothing else would bring the enabled fields into line with
    // the source and mode just shown. It has to come last, since it reads the ID source, mode and
    // repack box from the widgets.
    refresh();
}

void SetupPane::browseFile()
{
    const QString chosen = QFileDialog::getOpenFileName(this, QStringLiteral("Firmware file"), m_file->text(),
                                                        QStringLiteral("Intel HEX files (*.hex *.ihex *.ihx);;All files (*)"));
    if (chosen.isEmpty())
        return;
    // The field listens for typing only, so the session is given the file here, before the check
    // that reads it.
    m_file->setText(chosen);
    m_session.setFile(chosen);
    m_session.checkFile();
}

void SetupPane::browseReport()
{
    // The record is appended to: a file chosen is never emptied.
    const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Report file"), m_report->text(),
                                                        QStringLiteral("JSON Lines (*.jsonl);;All files (*)"), nullptr,
                                                        QFileDialog::DontConfirmOverwrite);
    // An empty answer means cancelled and leaves the report as it was; otherwise the field's
    // textChanged carries the name on.
    if (!chosen.isEmpty())
        m_report->setText(chosen);
}

// Brings what is enabled, the profile's line and the verdict into step with the session and the
// fields' present choices. It sets no setup value, so it can be called at any time without losing
// what was typed.
void SetupPane::refresh()
{
    const bool run = m_session.running();
    const bool locked = m_session.locked();
    const bool mine = !run && !locked;
    // Everything is enabled or disabled together first, and the lines after it narrow that down.
    // The order matters: run last, this loop would enable fields that the chosen mode or source
    // does not use.
    for (QWidget *w : m_fields)
        w->setEnabled(mine);
    m_countValue->setEnabled(mine && m_count->isChecked());
    m_repackData->setEnabled(mine && m_repack->isChecked());
    const flash::IdFrom from = flash::IdFrom(m_idFrom->currentData().toInt());
    const bool fromFile = from == flash::IdFrom::Counter || from == flash::IdFrom::List;
    m_idFile->setEnabled(mine && (fromFile || from == flash::IdFrom::Store));
    // The store's counter has a name but no file, so its name can be typed while Browse stays off.
    m_idBrowse->setEnabled(mine && fromFile);
    m_idStart->setEnabled(mine && (from == flash::IdFrom::Counter || from == flash::IdFrom::Store));
    m_idStep->setEnabled(mine && from == flash::IdFrom::Counter);
    m_idPattern->setEnabled(mine && from == flash::IdFrom::Scanner);
    m_allowRepeat->setEnabled(mine && from != flash::IdFrom::None);

    const std::optional<flash::Profile> &profile = m_session.profile();
    m_profile->setVisible(bool(profile));
    if (!profile) {
        m_profile->setReading({});
        setTitle(QStringLiteral("Setup"));
    } else {
        // Three cases: a profile without a lock, one whose lock is closed, and one with a lock now
        // open. The lock is tested first, so a profile that has none is never called unlocked.
        const QString how = !profile->lock ? QStringLiteral("not locked")
            : locked                       ? QStringLiteral("locked: only ports, scans, Start and Stop are yours")
                                           : QStringLiteral("unlocked");
        m_profile->setReading(QStringLiteral("Profile %1 (%2), %3.").arg(profile->name, QFileInfo(profile->path).fileName(), how));
        setTitle(QStringLiteral("Setup: profile %1%2").arg(profile->name, locked ? QStringLiteral(", locked") : QString()));
    }
    // One button for both ways: it is there only when the profile has a lock, and its text and
    // accessible name change together, so that a screen reader hears what a press will do.
    m_unlock->setVisible(profile && profile->lock);
    m_unlock->setText(locked ? QStringLiteral("Unlock\u2026") : QStringLiteral("Lock"));
    m_unlock->setAccessibleName(locked ? QStringLiteral("Unlock the setup") : QStringLiteral("Lock the setup"));
    // Goes by the run alone, since mine is false while locked and would leave no way to unlock.
    m_unlock->setEnabled(!run);
    m_saveProfile->setEnabled(mine);
    const Verdict v = m_session.verdict();
    m_verdict->setReading(v.text);
    // A verdict without a mark gets an empty pixmap, which clears the icon of the verdict before
    // it.
    m_verdictIcon->setPixmap(v.mark ? ResultIcon(*v.mark).pixmap(Readout::IconSide, Readout::IconSide) : QPixmap());
}

} // namespace station
