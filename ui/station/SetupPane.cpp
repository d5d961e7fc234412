#include "SetupPane.h"

#include "ShellCommand.h"

#include "PortTable.h"
#include "Readout.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <limits>

namespace station {

SetupPane::SetupPane(StationSession &session, QWidget *parent)
    : QGroupBox(QStringLiteral("Setup"), parent), m_session(session)
{
    auto *grid = new QGridLayout(this);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(4, 1);
    grid->setColumnMinimumWidth(2, 12);
    auto label = [this](const QString &text, QWidget *buddy) {
        auto *l = new QLabel(text, this);
        l->setBuddy(buddy);
        return l;
    };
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
    auto *reportRow = new QHBoxLayout;
    reportRow->addWidget(m_report, 1);
    reportRow->addWidget(browseReport);
    grid->addWidget(label(QStringLiteral("&Report file:"), m_report), 3, 0);
    grid->addLayout(reportRow, 3, 1);

    m_resetCommand = new QLineEdit(this);
    m_resetCommand->setAccessibleName(QStringLiteral("Reset command"));
    using ostra::ShellCommand;
    const QString port = ShellCommand::VariableReference(QStringLiteral("OSTRA_PORT"));
    const QString device = ShellCommand::VariableReference(QStringLiteral("OSTRA_DEVICE"));
    m_resetCommand->setPlaceholderText(
        QStringLiteral("none; else run by %1 with %2, %3").arg(QLatin1String(ShellCommand::Name), port, device));
    m_resetCommand->setToolTip(QStringLiteral("Run by %1 after the port opens and after each unit, with "
                                              "%2 and %3 in its environment")
                                   .arg(QLatin1String(ShellCommand::Invocation), port, device));
    grid->addWidget(label(QStringLiteral("Reset co&mmand:"), m_resetCommand), 3, 3);
    grid->addWidget(m_resetCommand, 3, 4);

    StationSession *s = &m_session;
    connect(m_file, &QLineEdit::textEdited, s, &StationSession::setFile);
    connect(m_file, &QLineEdit::returnPressed, this, [this] {
        m_session.setFile(m_file->text());
        m_session.checkFile();
    });
    connect(browseFile, &QPushButton::clicked, this, &SetupPane::browseFile);
    connect(browseReport, &QPushButton::clicked, this, &SetupPane::browseReport);
    connect(m_report, &QLineEdit::textChanged, s, &StationSession::setReport);
    connect(m_resetCommand, &QLineEdit::textChanged, s, &StationSession::setResetCommand);
    connect(m_repack, &QCheckBox::toggled, this, [this] { m_session.setRepackData(repackData(), true); });
    connect(m_repackData, &QSpinBox::valueChanged, this, [this] { m_session.setRepackData(repackData(), false); });
    auto setMode = [this] {
        m_session.setMode(m_once->isChecked()     ? Mode::Once
                           : m_repeat->isChecked() ? Mode::Repeat
                                                   : Mode::Count,
                           m_countValue->value());
    };
    connect(m_modes, &QButtonGroup::buttonToggled, this, setMode);
    connect(m_countValue, &QSpinBox::valueChanged, this, setMode);
}


int SetupPane::repackData() const
{
    return m_repack->isChecked() ? m_repackData->value() : 0;
}

void SetupPane::showSetup()
{
    const StationSetup &s = m_session.setup();
    const QSignalBlocker quiet[] = {QSignalBlocker(m_file),   QSignalBlocker(m_modes),        QSignalBlocker(m_countValue),
                                    QSignalBlocker(m_report), QSignalBlocker(m_resetCommand), QSignalBlocker(m_repack),
                                    QSignalBlocker(m_repackData)};
    m_file->setText(s.file);
    (s.mode == Mode::Once ? m_once : s.mode == Mode::Repeat ? m_repeat : m_count)->setChecked(true);
    if (s.mode == Mode::Count)
        m_countValue->setValue(int(std::min<long>(s.count, m_countValue->maximum())));
    m_report->setText(s.report);
    m_resetCommand->setText(s.resetCommand);
    m_repack->setChecked(s.repackData > 0);
    if (s.repackData > 0)
        m_repackData->setValue(s.repackData);
    refresh();
}

void SetupPane::browseFile()
{
    const QString chosen = QFileDialog::getOpenFileName(this, QStringLiteral("Firmware file"), m_file->text(),
                                                        QStringLiteral("Intel HEX files (*.hex *.ihex *.ihx);;All files (*)"));
    if (chosen.isEmpty())
        return;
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
    if (!chosen.isEmpty())
        m_report->setText(chosen);
}

void SetupPane::refresh()
{
    const bool run = m_session.running();
    setEnabled(!run);
    m_countValue->setEnabled(!run && m_count->isChecked());
    m_repackData->setEnabled(!run && m_repack->isChecked());
    const Verdict v = m_session.verdict();
    m_verdict->setReading(v.text);
    m_verdictIcon->setPixmap(v.mark ? ResultIcon(*v.mark).pixmap(Readout::IconSide, Readout::IconSide) : QPixmap());
}

} // namespace station
