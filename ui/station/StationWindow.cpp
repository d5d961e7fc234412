#include "StationWindow.h"

#include "LogPane.h"
#include "PortTable.h"

#include "ExitCode.h"
#include "PortReport.h"
#include "PortSystem.h"
#include "ShellCommand.h"
#include "SystemError.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <csignal>
#include <functional>
#include <limits>
#include <memory>

namespace station {

namespace {

constexpr int ShownFaults = 20;
const QString StoppedAfterUnit = QStringLiteral("Stopped after the unit, as asked.");

// The progress cell: a short bar, and beside it the bytes and percentage in the text's own colour
// (on the bar, half of the text would stand on the bar's colour).
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QVariant percent = index.data(PortTable::PercentRole);
        if (!percent.isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        // The cell's background and selection, without its text.
        item.text.clear();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

        const QRect cell = option.rect.adjusted(3, 3, -3, -3);
        QStyleOptionProgressBar bar;
        bar.rect = QRect(cell.left(), cell.top(), std::min(cell.width() / 3, 4 * option.fontMetrics.height()),
                         cell.height());
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = percent.toInt();
        bar.textVisible = false;
        bar.state = option.state | QStyle::State_Horizontal;
        bar.palette = option.palette;
        bar.fontMetrics = option.fontMetrics;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);

        const QRect textRect = cell.adjusted(bar.rect.width() + 6, 0, 0, 0);
        const QPalette::ColorRole role =
            option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
        style->drawItemText(painter, textRect, Qt::AlignLeft | Qt::AlignVCenter, option.palette, true,
                            option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, textRect.width()),
                            role);
    }
};

const QString Dot = QStringLiteral(" \u00B7 ");

QString Thousands(std::uint64_t n)
{
    return QLocale::c().toString(qulonglong(n)).replace(QLatin1Char(','), QChar(0x202F));
}

// A thread for one piece of work (QThread::create would bring the future machinery, and with it a
// dependency of the program on the dynamic loader itself).
class Checker : public QThread {
public:
    Checker(QObject *parent, std::function<void()> work) : QThread(parent), m_work(std::move(work)) {}

protected:
    void run() override { m_work(); }

private:
    std::function<void()> m_work;
};

} // namespace

// Ports to add: those present with their numbers, devices, USB identity, and the aliases (network
// ports among them), listed anew each time the list opens; or one typed.
class PortPicker : public QComboBox {
public:
    explicit PortPicker(QWidget *parent) : QComboBox(parent)
    {
        setEditable(true);
        setInsertPolicy(QComboBox::NoInsert);
        setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        setMinimumContentsLength(28);
        lineEdit()->setPlaceholderText(
            QStringLiteral("COM5, %1 or tcp://host:4001").arg(QLatin1String(ostra::PortSystem::ExampleDevicePath)));
        refresh();
    }
    void refresh()
    {
        const QString typed = currentText();
        clear();
        for (const flash::PresentPort &p : flash::PortsPresent()) {
            QStringList parts;
            if (!p.com.isEmpty())
                parts << p.com;
            parts << p.device;
            if (!p.description.isEmpty())
                parts << p.description;
            if (!p.usbId.isEmpty())
                parts << QStringLiteral("USB ") + p.usbId;
            if (!p.serialNumber.isEmpty())
                parts << QStringLiteral("serial ") + p.serialNumber;
            if (!p.alias.isEmpty())
                parts << (p.network ? QStringLiteral("network port")
                          : !p.problem.isEmpty() ? QStringLiteral("no network port: ") + p.problem
                          : !p.present ? QStringLiteral("alias, not present")
                                       : QStringLiteral("alias"));
            // What is added: the number when there is one, so that a re-pointed alias is followed.
            addItem(parts.join(QStringLiteral("  \u2014  ")), p.com.isEmpty() ? p.device : p.com);
        }
        setCurrentIndex(-1);
        setEditText(typed);
    }
    // The port meant: a listed one's name, or the text as typed.
    QString chosen() const
    {
        const QString text = currentText().trimmed();
        const int i = findText(text);
        return i >= 0 ? itemData(i).toString() : text;
    }
    void showPopup() override
    {
        refresh();
        QComboBox::showPopup();
    }
};

StationWindow::StationWindow(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Ostra Station"));
    setAccessibleName(QStringLiteral("Ostra Station"));
    m_table = new PortTable(this);
    m_log = new LogPane(this);
    m_checkSoon = new QTimer(this);
    m_checkSoon->setSingleShot(true);
    m_checkSoon->setInterval(300);
    connect(m_checkSoon, &QTimer::timeout, this, &StationWindow::checkFile);

    QWidget *setupBox = makeSetup();
    QWidget *portsBox = makePorts();
    QWidget *runBox = makeRun();
    auto *split = new QSplitter(Qt::Vertical, this);
    split->addWidget(portsBox);
    split->addWidget(m_log);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    split->setChildrenCollapsible(false);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(setupBox);
    layout->addWidget(split, 1);
    layout->addWidget(runBox);

    connect(m_table, &PortTable::said, this, [this](int row, flash::Severity severity, const QString &text) {
        say(row >= 0 && m_station ? m_station->portOf(row) : QString(), severity, text);
        // The station's own trouble (a report that cannot be written) concerns every port.
        if (row < 0 && severity == flash::Severity::Error)
            m_status->setText(text.section(QLatin1Char('\n'), 0, 0));
    });
    connect(m_table, &PortTable::unitEnded, this, [this](int row, const flash::FlashOutcome &o) {
        const flash::FlashFigures &f = o.figures;
        say(m_station->portOf(row), o.result == flash::FlashResult::Updated ? flash::Severity::Info : flash::Severity::Error,
            QStringLiteral("unit %1 %2: %3 frames, %4 bytes in %5 s, %6 resends")
                .arg(o.unit)
                .arg(ResultWords(o.result).toLower())
                .arg(f.frame)
                .arg(f.bytes)
                .arg(f.seconds, 0, 'f', 2)
                .arg(f.resends));
    });
    connect(m_table, &PortTable::portEnded, this, [this](int row, const flash::FlashOutcome &o) {
        say(m_station->portOf(row), flash::Severity::Info,
            QStringLiteral("ended: %1 updated, %2 failed; %3")
                .arg(m_table->state(row).counts.updated)
                .arg(m_table->state(row).counts.notUpdated())
                .arg(o.message.section(QLatin1Char('\n'), 0, 0)));
    });
    connect(m_table, &PortTable::redrawn, this, &StationWindow::showTotals);
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(m_table, signal, this, &StationWindow::refresh);
    // A port's name and device are shown whole; they change only when a port is added.
    connect(m_table, &QAbstractItemModel::rowsInserted, this, [this] {
        for (int c : {PortColumn, DeviceColumn})
            m_view->setColumnWidth(c, std::max(m_view->columnWidth(c),
                                               static_cast<QAbstractItemView *>(m_view)->sizeHintForColumn(c)));
    });
    connect(m_table, &QAbstractItemModel::rowsMoved, this, &StationWindow::refresh);
    connect(m_view->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &StationWindow::refresh);

    // As large as a bench's screen allows, up to what a dozen ports need.
    const QRect room = screen() ? screen()->availableGeometry() : QRect(0, 0, 1024, 768);
    resize(std::min(1200, room.width()), std::min(860, room.height()));
    showVerdict();
    showTotals();
    refresh();
}

StationWindow::~StationWindow()
{
    m_table->detach();
    if (m_station && !m_station->isFinished())
        m_station->interrupt(SIGTERM);
    m_station.reset();
    // A check still reading a file is let finish; its verdict goes nowhere.
    ++m_checkGeneration;
    for (const QPointer<QThread> &t : m_checks)
        if (t)
            t->wait();
}

QWidget *StationWindow::makeSetup()
{
    m_setup = new QGroupBox(QStringLiteral("Setup"), this);
    auto *grid = new QGridLayout(m_setup);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(4, 1);
    grid->setColumnMinimumWidth(3, 12);
    auto label = [this](const QString &text, QWidget *buddy) {
        auto *l = new QLabel(text, m_setup);
        l->setBuddy(buddy);
        return l;
    };

    m_file = new QLineEdit(m_setup);
    m_file->setAccessibleName(QStringLiteral("Firmware file"));
    m_file->setPlaceholderText(QStringLiteral("the Intel HEX file to send"));
    m_browseFile = new QPushButton(QStringLiteral("&Browse\u2026"), m_setup);
    m_browseFile->setAccessibleName(QStringLiteral("Browse for the firmware file"));
    grid->addWidget(label(QStringLiteral("Firmware &file:"), m_file), 0, 0);
    grid->addWidget(m_file, 0, 1, 1, 4);
    grid->addWidget(m_browseFile, 0, 5);

    m_verdictIcon = new QLabel(m_setup);
    m_verdictIcon->setFixedSize(18, 18);
    m_verdict = new QLabel(m_setup);
    m_verdict->setWordWrap(true);
    m_verdict->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_verdict->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_verdict->setFocusPolicy(Qt::TabFocus);
    m_verdict->setAccessibleName(QStringLiteral("The file's facts and check"));
    auto *verdictRow = new QHBoxLayout;
    verdictRow->addWidget(m_verdictIcon, 0, Qt::AlignTop);
    verdictRow->addWidget(m_verdict, 1);
    grid->addLayout(verdictRow, 1, 1, 1, 5);

    m_once = new QRadioButton(QStringLiteral("&Once on each port"), m_setup);
    m_repeat = new QRadioButton(QStringLiteral("One &after another"), m_setup);
    m_repeat->setToolTip(QStringLiteral("One device after another on each port, until stopped"));
    m_count = new QRadioButton(QStringLiteral("A &count:"), m_setup);
    m_once->setAccessibleName(QStringLiteral("Once on each port"));
    m_repeat->setAccessibleName(QStringLiteral("One device after another"));
    m_count->setAccessibleName(QStringLiteral("A count of units"));
    m_countValue = new QSpinBox(m_setup);
    m_countValue->setRange(1, std::numeric_limits<int>::max());
    m_countValue->setValue(10);
    m_countValue->setAccessibleName(QStringLiteral("Units to update on each port"));
    m_countValue->setSuffix(QStringLiteral(" a port"));
    m_count->setToolTip(QStringLiteral("One device after another on each port, until this many are updated on it"));
    auto *modes = new QButtonGroup(m_setup);
    for (QRadioButton *b : {m_once, m_repeat, m_count})
        modes->addButton(b);
    m_once->setChecked(true);
    auto *modeRow = new QHBoxLayout;
    modeRow->addWidget(m_once);
    modeRow->addWidget(m_repeat);
    modeRow->addWidget(m_count);
    modeRow->addWidget(m_countValue);
    modeRow->addStretch(1);
    grid->addWidget(new QLabel(QStringLiteral("Mode:"), m_setup), 2, 0);
    grid->addLayout(modeRow, 2, 1);

    m_repack = new QCheckBox(QStringLiteral("Re&pack to at most"), m_setup);
    m_repack->setAccessibleName(QStringLiteral("Repack data records"));
    m_repack->setToolTip(QStringLiteral("Send the data records merged and split into fuller records: fewer frames, "
                                        "fewer turnarounds of the line. Off: every record as the file has it."));
    m_repackData = new QSpinBox(m_setup);
    m_repackData->setRange(1, 25);
    m_repackData->setValue(25);
    m_repackData->setSuffix(QStringLiteral(" data bytes"));
    m_repackData->setAccessibleName(QStringLiteral("Data bytes a repacked record holds at most"));
    auto *repackRow = new QHBoxLayout;
    repackRow->addWidget(m_repack);
    repackRow->addWidget(m_repackData);
    repackRow->addStretch(1);
    grid->addWidget(new QLabel(QStringLiteral("Records:"), m_setup), 2, 3);
    grid->addLayout(repackRow, 2, 4, 1, 2);

    m_report = new QLineEdit(m_setup);
    m_report->setAccessibleName(QStringLiteral("Report file"));
    m_report->setPlaceholderText(QStringLiteral("none; else a record of every unit is appended to this file, one JSON "
                                                "object a line"));
    m_report->setToolTip(QStringLiteral("Each unit's record is appended as one JSON object a line, as ostra-flash "
                                        "--report writes it"));
    m_browseReport = new QPushButton(QStringLiteral("Brows&e\u2026"), m_setup);
    m_browseReport->setAccessibleName(QStringLiteral("Browse for the report file"));
    auto *reportRow = new QHBoxLayout;
    reportRow->addWidget(m_report, 1);
    reportRow->addWidget(m_browseReport);
    grid->addWidget(label(QStringLiteral("&Report file:"), m_report), 3, 0);
    grid->addLayout(reportRow, 3, 1, 1, 5);

    m_resetCommand = new QLineEdit(m_setup);
    m_resetCommand->setAccessibleName(QStringLiteral("Reset command"));
    using ostra::ShellCommand;
    const QString port = ShellCommand::VariableReference(QStringLiteral("OSTRA_PORT"));
    const QString device = ShellCommand::VariableReference(QStringLiteral("OSTRA_DEVICE"));
    m_resetCommand->setPlaceholderText(QStringLiteral("none; else run by %1 after the port opens and after each "
                                                      "unit, with %2 and %3")
                                           .arg(QLatin1String(ShellCommand::Name), port, device));
    m_resetCommand->setToolTip(QStringLiteral("Run by %1 after the port opens and after each unit, with "
                                              "%2 and %3 in its environment")
                                   .arg(QLatin1String(ShellCommand::Invocation), port, device));
    grid->addWidget(label(QStringLiteral("Reset co&mmand:"), m_resetCommand), 4, 0);
    grid->addWidget(m_resetCommand, 4, 1, 1, 5);

    connect(m_file, &QLineEdit::textEdited, m_checkSoon, qOverload<>(&QTimer::start));
    connect(m_file, &QLineEdit::returnPressed, this, &StationWindow::checkFile);
    connect(m_browseFile, &QPushButton::clicked, this, &StationWindow::browseFile);
    connect(m_browseReport, &QPushButton::clicked, this, &StationWindow::browseReport);
    connect(m_repack, &QCheckBox::toggled, this, [this] {
        refresh();
        checkFile();
    });
    connect(m_repackData, &QSpinBox::valueChanged, this, [this] {
        if (m_repack->isChecked())
            m_checkSoon->start();
    });
    connect(modes, &QButtonGroup::buttonToggled, this, &StationWindow::refresh);
    return m_setup;
}

QWidget *StationWindow::makePorts()
{
    auto *box = new QGroupBox(QStringLiteral("Ports"), this);
    m_picker = new PortPicker(box);
    m_picker->setAccessibleName(QStringLiteral("Port to add"));
    // The text is typed into the list's own field, which has the focus: it is what a screen reader names.
    m_picker->lineEdit()->setAccessibleName(QStringLiteral("Port to add"));
    auto *pickLabel = new QLabel(QStringLiteral("Por&t:"), box);
    pickLabel->setBuddy(m_picker);
    m_add = new QPushButton(QStringLiteral("A&dd"), box);
    m_add->setAccessibleName(QStringLiteral("Add the port"));
    m_remove = new QPushButton(QStringLiteral("Remo&ve"), box);
    m_remove->setAccessibleName(QStringLiteral("Remove the selected port"));
    m_up = new QPushButton(QStringLiteral("Move &up"), box);
    m_up->setAccessibleName(QStringLiteral("Move the selected port up"));
    m_down = new QPushButton(QStringLiteral("Move do&wn"), box);
    m_down->setAccessibleName(QStringLiteral("Move the selected port down"));

    m_view = new QTableView(box);
    m_view->setModel(m_table);
    m_view->setAccessibleName(QStringLiteral("Ports"));
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setTabKeyNavigation(false);
    m_view->setWordWrap(false);
    m_view->setItemDelegateForColumn(ProgressColumn, new ProgressDelegate(m_view));
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_view->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 10);
    QHeaderView *header = m_view->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(MessageColumn, QHeaderView::Stretch);
    const int w = fontMetrics().averageCharWidth();
    const int widths[ColumnCount] = {12, 11, 15, 24, 9, 7, 6, 13, 30, 8};
    for (int c = 0; c < ColumnCount; ++c)
        if (c != MessageColumn)
            m_view->setColumnWidth(c, widths[c] * w + 12);

    auto *pickRow = new QHBoxLayout;
    pickRow->addWidget(pickLabel);
    pickRow->addWidget(m_picker, 1);
    pickRow->addWidget(m_add);
    pickRow->addSpacing(16);
    pickRow->addWidget(m_remove);
    pickRow->addWidget(m_up);
    pickRow->addWidget(m_down);
    auto *layout = new QVBoxLayout(box);
    layout->addLayout(pickRow);
    layout->addWidget(m_view, 1);

    connect(m_add, &QPushButton::clicked, this, &StationWindow::addTypedPort);
    connect(m_picker->lineEdit(), &QLineEdit::returnPressed, this, &StationWindow::addTypedPort);
    connect(m_picker, &QComboBox::currentTextChanged, this, &StationWindow::refresh);
    connect(m_remove, &QPushButton::clicked, this, &StationWindow::removeSelected);
    connect(m_up, &QPushButton::clicked, this, [this] { moveSelected(-1); });
    connect(m_down, &QPushButton::clicked, this, [this] { moveSelected(1); });
    // The same from the table itself.
    auto keyOnTable = [this](const QKeySequence &keys, auto slot) {
        auto *shortcut = new QShortcut(keys, m_view);
        shortcut->setContext(Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    keyOnTable(QKeySequence::Delete, [this] { removeSelected(); });
    keyOnTable(QKeySequence(Qt::CTRL | Qt::Key_Up), [this] { moveSelected(-1); });
    keyOnTable(QKeySequence(Qt::CTRL | Qt::Key_Down), [this] { moveSelected(1); });
    return box;
}

QWidget *StationWindow::makeRun()
{
    auto *box = new QWidget(this);
    m_start = new QPushButton(QStringLiteral("&Start"), box);
    m_start->setAccessibleName(QStringLiteral("Start"));
    m_stopAfter = new QPushButton(QStringLiteral("Stop after this un&it"), box);
    m_stopAfter->setAccessibleName(QStringLiteral("Stop after this unit"));
    m_stopAfter->setToolTip(QStringLiteral("Every port finishes the unit under way, records it, and takes no other"));
    m_stopNow = new QPushButton(QStringLiteral("Stop &now"), box);
    m_stopNow->setAccessibleName(QStringLiteral("Stop now"));
    m_stopNow->setToolTip(QStringLiteral("Every port stops at once; a unit under way is recorded as interrupted and its "
                                         "device must be updated again"));
    m_totals = new QLabel(box);
    m_totals->setAccessibleName(QStringLiteral("Totals"));
    m_totals->setFocusPolicy(Qt::TabFocus);
    m_totals->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    m_status = new QLabel(box);
    m_status->setAccessibleName(QStringLiteral("Station status"));
    m_status->setWordWrap(true);
    m_status->setFocusPolicy(Qt::TabFocus);
    m_status->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_start);
    buttons->addWidget(m_stopAfter);
    buttons->addWidget(m_stopNow);
    buttons->addSpacing(24);
    buttons->addWidget(m_totals, 1);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(buttons);
    layout->addWidget(m_status);

    connect(m_start, &QPushButton::clicked, this, &StationWindow::start);
    connect(m_stopAfter, &QPushButton::clicked, this, &StationWindow::stopAfterUnit);
    connect(m_stopNow, &QPushButton::clicked, this, &StationWindow::stopNow);
    return box;
}

int StationWindow::repackData() const
{
    return m_repack->isChecked() ? m_repackData->value() : 0;
}

int StationWindow::selectedRow() const
{
    const QModelIndex current = m_view->selectionModel()->currentIndex();
    return current.isValid() && m_view->selectionModel()->isRowSelected(current.row(), {}) ? current.row() : -1;
}

// --- the setup ---------------------------------------------------------------------------------------

void StationWindow::preload(const StationSetup &s)
{
    for (const flash::StationPort &p : s.ports)
        m_table->addPort(p);
    m_file->setText(s.file);
    (s.mode == Mode::Once ? m_once : s.mode == Mode::Repeat ? m_repeat : m_count)->setChecked(true);
    if (s.mode == Mode::Count)
        m_countValue->setValue(int(std::min<long>(s.count, m_countValue->maximum())));
    m_report->setText(s.report);
    m_resetCommand->setText(s.resetCommand);
    {
        const QSignalBlocker quiet(m_repack);
        m_repack->setChecked(s.repackData > 0);
    }
    if (s.repackData > 0)
        m_repackData->setValue(s.repackData);
    m_startWhenChecked = s.start;
    checkFile();
}

StationSetup StationWindow::setup() const
{
    StationSetup s;
    s.ports = m_table->ports();
    s.file = m_file->text().trimmed();
    s.mode = m_once->isChecked() ? Mode::Once : m_repeat->isChecked() ? Mode::Repeat : Mode::Count;
    s.count = s.mode == Mode::Count ? m_countValue->value() : 0;
    s.report = m_report->text().trimmed();
    s.resetCommand = m_resetCommand->text().trimmed();
    s.repackData = repackData();
    return s;
}

void StationWindow::browseFile()
{
    const QString chosen = QFileDialog::getOpenFileName(this, QStringLiteral("Firmware file"), m_file->text(),
                                                        QStringLiteral("Intel HEX files (*.hex *.ihex *.ihx);;All files (*)"));
    if (chosen.isEmpty())
        return;
    m_file->setText(chosen);
    checkFile();
}

void StationWindow::browseReport()
{
    // The record is appended to: a file chosen is never emptied.
    const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Report file"), m_report->text(),
                                                        QStringLiteral("JSON Lines (*.jsonl);;All files (*)"), nullptr,
                                                        QFileDialog::DontConfirmOverwrite);
    if (!chosen.isEmpty())
        m_report->setText(chosen);
}

StationWindow::Verdict StationWindow::Judge(const QString &path, int repackData)
{
    Verdict v;
    v.path = path;
    v.repackData = repackData;
    try {
        v.checked = flash::CheckAndHash(path, repackData, ShownFaults);
        v.facts = v.checked->facts;
        if (!v.facts)
            v.facts = flash::ReadFileFacts(path);
    } catch (const ostra::EHexFile &e) {
        v.error = ostra::WithCode(ostra::SystemError{e.Code() > 0 ? e.Code() : 0, e.Reason()});
    }
    return v;
}

void StationWindow::checkFile()
{
    m_checkSoon->stop();
    const QString path = m_file->text().trimmed();
    const int repack = repackData();
    const int generation = ++m_checkGeneration;
    m_verdictShown = Verdict{};
    m_verdictShown.path = path;
    m_verdictShown.repackData = repack;
    m_checking = !path.isEmpty();
    showVerdict();
    refresh();
    if (path.isEmpty())
        return;
    // Read in a thread of its own: a large file takes a while, and the window stays alive meanwhile.
    auto verdict = std::make_shared<Verdict>();
    auto *worker = new Checker(this, [verdict, path, repack] { *verdict = Judge(path, repack); });
    m_checks << worker;
    connect(worker, &QThread::finished, this, [this, worker, verdict, generation] {
        m_checks.removeAll(worker);
        worker->deleteLater();
        if (generation != m_checkGeneration)
            return;
        m_checking = false;
        m_verdictShown = *verdict;
        showVerdict();
        refresh();
        Q_EMIT fileChecked();
        if (m_startWhenChecked) {
            m_startWhenChecked = false;
            if (const QString why = whyNotReady(); why.isEmpty())
                start();
            else
                say({}, flash::Severity::Error, QStringLiteral("not started: ") + why);
        }
    });
    worker->start();
}

void StationWindow::showVerdict()
{
    const Verdict &v = m_verdictShown;
    QString text;
    std::optional<flash::FlashResult> mark;
    if (v.path.isEmpty()) {
        text = QStringLiteral("No file chosen.");
    } else if (m_checking) {
        text = QStringLiteral("Checking %1\u2026").arg(QFileInfo(v.path).fileName());
    } else if (!v.error.isEmpty()) {
        text = QStringLiteral("Cannot read the file: %1").arg(v.error);
        mark = flash::FlashResult::FileError;
    } else if (v.checked) {
        const ostra::THexCheck &c = v.checked->check;
        QStringList facts;
        if (v.facts && v.facts->stamp)
            facts << QStringLiteral("%1 bytes").arg(Thousands(std::uint64_t(v.facts->stamp->size)));
        facts << QStringLiteral("%1 records").arg(Thousands(c.records));
        if (v.facts)
            facts << QStringLiteral("SHA-256 %1\u2026").arg(QString::fromLatin1(v.facts->sha256.left(16)));
        if (c.clean() && v.repackData)
            facts << QStringLiteral("repacked into %1 frames of at most %2 data bytes")
                         .arg(Thousands(c.repackedFrames))
                         .arg(v.repackData);
        if (v.checked->unsettled) {
            text = facts.join(Dot)
                + QStringLiteral(". Changed while it was checked, again and again: check it again once it is written.");
            mark = flash::FlashResult::FileError;
        } else if (c.clean()) {
            text = facts.join(Dot) + QStringLiteral(". Clean: every record can be sent.");
            mark = flash::FlashResult::Updated;
        } else {
            const ostra::THexFaultAt &first = c.faults.first();
            text = facts.join(Dot)
                + QStringLiteral(".\nFaulty, %1 fault%2: line %3: %4")
                      .arg(c.faultCount)
                      .arg(c.faultCount == 1 ? "" : "s")
                      .arg(first.line)
                      .arg(first.text);
            if (c.faultCount > 1)
                text += QStringLiteral(" (and %1 more)").arg(c.faultCount - 1);
            text += QStringLiteral(". Start is disabled.");
            mark = flash::FlashResult::Refused;
        }
    }
    m_verdict->setText(text);
    m_verdictIcon->setPixmap(mark ? ResultIcon(*mark).pixmap(16, 16) : QPixmap());
    m_verdict->setAccessibleDescription(text);
}

// --- ports ---------------------------------------------------------------------------------------------

void StationWindow::addTypedPort()
{
    const QString text = m_picker->chosen();
    if (text.isEmpty())
        return;
    const flash::NamedPort named = flash::NamePort(text);
    if (!named.problem.isEmpty()) {
        m_status->setText(QStringLiteral("\"%1\" is %2.")
                              .arg(named.network && text.contains(QLatin1Char('@')) ? QStringLiteral("this") : text,
                                   named.network ? QStringLiteral("no network port: ") + named.problem : named.problem));
        return;
    }
    if (!m_table->addPort({named.port, named.isPath})) {
        // Whatever its name there: the same device in two rows would have two runs fight over it.
        const int row = m_table->rowOfDevice({named.port, named.isPath});
        const flash::StationPort there = row >= 0 ? m_table->ports().at(row) : flash::StationPort{named.port, named.isPath};
        m_status->setText(there.port == named.port
                              ? QStringLiteral("%1 is in the table already.").arg(named.port)
                              : QStringLiteral("%1 is the same device as %2 in row %3 (%4).")
                                    .arg(named.port, there.port)
                                    .arg(row + 1)
                                    .arg(flash::DeviceOfPort(there.port, there.isPath)));
        return;
    }
    m_picker->setEditText(QString());
    m_view->selectRow(m_table->rowCount() - 1);
    refresh();
}

void StationWindow::removeSelected()
{
    const int row = selectedRow();
    if (row < 0 || running())
        return;
    m_table->removePort(row);
    if (m_table->rowCount() > 0)
        m_view->selectRow(std::min(row, m_table->rowCount() - 1));
}

void StationWindow::moveSelected(int by)
{
    const int row = selectedRow();
    const int to = row + by;
    if (row < 0 || to < 0 || to >= m_table->rowCount() || running())
        return;
    m_table->movePort(row, to);
    m_view->selectRow(to);
}

QString StationWindow::whyNotReady() const
{
    if (running())
        return QStringLiteral("the station is running.");
    if (m_table->rowCount() == 0)
        return QStringLiteral("add a port.");
    if (m_file->text().trimmed().isEmpty())
        return QStringLiteral("choose the firmware file.");
    if (m_checking || m_checkSoon->isActive() || m_verdictShown.path != m_file->text().trimmed()
        || m_verdictShown.repackData != repackData())
        return QStringLiteral("the file is being checked.");
    if (!m_verdictShown.error.isEmpty())
        return QStringLiteral("the file cannot be read.");
    if (!m_verdictShown.clean())
        return m_verdictShown.checked && m_verdictShown.checked->unsettled
            ? QStringLiteral("the file kept changing while it was checked.")
            : QStringLiteral("the file has faults.");
    return {};
}

void StationWindow::refresh()
{
    const bool run = running();
    m_setup->setEnabled(!run);
    m_countValue->setEnabled(!run && m_count->isChecked());
    m_repackData->setEnabled(!run && m_repack->isChecked());
    const int row = selectedRow();
    m_picker->setEnabled(!run);
    m_add->setEnabled(!run && !m_picker->currentText().trimmed().isEmpty());
    m_remove->setEnabled(!run && row >= 0);
    m_up->setEnabled(!run && row > 0);
    m_down->setEnabled(!run && row >= 0 && row < m_table->rowCount() - 1);
    const QString why = whyNotReady();
    m_start->setEnabled(why.isEmpty());
    m_stopAfter->setEnabled(run && !m_stopping);
    m_stopNow->setEnabled(run);
    if (run)
        m_status->setText(m_stopping ? QStringLiteral("Stopping after the units under way\u2026")
                                     : QStringLiteral("Running on %1 port%2.")
                                           .arg(m_station->size())
                                           .arg(m_station->size() == 1 ? "" : "s"));
    else if (!why.isEmpty())
        m_status->setText(QStringLiteral("To start, ") + why);
    else if (m_status->text().startsWith(QLatin1String("To start, ")) || m_status->text().startsWith(QLatin1String("Running")))
        m_status->setText(QStringLiteral("Ready to start."));
}

// --- the run -------------------------------------------------------------------------------------------

void StationWindow::start()
{
    if (!whyNotReady().isEmpty())
        return;
    Verdict &v = m_verdictShown;
    // The file may have been written again since it was checked: what is sent is checked anew.
    if (!v.checked->facts || flash::StampOf(v.path) != v.checked->facts->stamp) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        v = Judge(v.path, v.repackData);
        QApplication::restoreOverrideCursor();
        showVerdict();
        if (!whyNotReady().isEmpty()) {
            refresh();
            return;
        }
    }
    const StationSetup s = setup();
    flash::FlashSettings settings;
    settings.file = s.file;
    settings.check = v.checked->check;
    settings.facts = v.checked->facts;
    settings.repackData = s.repackData;
    settings.repeat = s.mode != Mode::Once;
    settings.count = s.count;
    settings.resetCommand = s.resetCommand;
    // One device after another: the next one comes when it comes.
    if (settings.repeat)
        settings.resetTimeout = std::chrono::milliseconds(0);

    m_table->detach();
    m_station.reset();
    auto station = std::make_unique<flash::Station>(settings, s.ports);
    if (!s.report.isEmpty()) {
        if (const QString why = station->openReport(s.report); !why.isEmpty()) {
            const QString text = QStringLiteral("Cannot open the report %1: %2. Nothing was started.").arg(s.report, why);
            say({}, flash::Severity::Error, text);
            m_status->setText(text);
            return;
        }
    }
    station->setProgressInterval(PortTable::RedrawInterval);
    connect(station.get(), &flash::Station::finished, this, &StationWindow::stationFinished);
    m_table->attach(*station);
    QStringList names;
    for (const flash::StationPort &p : s.ports)
        names << p.port;
    m_log->setPorts(names);
    say({}, flash::Severity::Info,
        QStringLiteral("started on %1: %2, %3%4%5")
            .arg(names.join(QLatin1String(", ")), QFileInfo(s.file).absoluteFilePath(),
                 s.mode == Mode::Once ? QStringLiteral("once on each port")
                 : s.mode == Mode::Repeat ? QStringLiteral("one device after another")
                                          : QStringLiteral("%1 units on each port").arg(s.count),
                 s.report.isEmpty() ? QString() : QStringLiteral(", report ") + s.report,
                 s.repackData ? QStringLiteral(", repacked to %1 data bytes").arg(s.repackData) : QString()));
    m_station = std::move(station);
    m_stopping = false;
    m_runMs = 0;
    m_runClock.start();
    m_station->start();
    refresh();
    showTotals();
    m_view->setFocus();
}

void StationWindow::stopAfterUnit()
{
    if (!running() || m_stopping)
        return;
    m_stopping = true;
    say({}, flash::Severity::Info, QStringLiteral("stopping after the units under way"));
    m_station->endBeforeNextUnit(flash::FlashResult::Interrupted, flash::ExitSignalBase + SIGINT, StoppedAfterUnit);
    refresh();
}

void StationWindow::stopNow()
{
    if (!running())
        return;
    m_stopping = true;
    say({}, flash::Severity::Info, QStringLiteral("stopping now"));
    m_station->interrupt(SIGINT);
    refresh();
}

void StationWindow::stationFinished(int)
{
    m_table->redrawNow();
    m_runMs = m_runClock.elapsed();
    m_stopping = false;
    say({}, flash::Severity::Info,
        QStringLiteral("ended: %1 updated, %2 failed").arg(m_table->totals().updated).arg(m_table->totals().notUpdated()));
    refresh();
    showTotals();
    Q_EMIT stationEnded(m_station->exitCode());
    if (m_closeWhenEnded)
        close();
}

void StationWindow::showTotals()
{
    const flash::UnitCounts totals = m_table->totals();
    const long updated = totals.updated, failed = totals.notUpdated();
    const qint64 ms = running() ? m_runClock.elapsed() : m_runMs;
    const QString perHour = ms > 0 && updated > 0
        ? QString::number(double(updated) * 3600000.0 / double(ms), 'f', 0)
        : QStringLiteral("\u2014");
    m_totals->setText(QStringLiteral("Updated: %1    Failed: %2    Per hour: %3").arg(updated).arg(failed).arg(perHour));
}

void StationWindow::say(const QString &port, flash::Severity severity, const QString &text)
{
    m_log->add(port, severity, text);
}

void StationWindow::closeEvent(QCloseEvent *event)
{
    if (!running()) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_closeWhenEnded)
        return;  // stopping already; the window goes once every port has
    const int ports = m_station->size();
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Ostra Station"),
        QStringLiteral("Units are running on %1 port%2. Stop them now and close?\n\nEvery port stops at once; a "
                       "unit under way is recorded as interrupted, and its device must be updated again.")
            .arg(ports)
            .arg(ports == 1 ? "" : "s"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (!running()) {
        close();
        return;
    }
    m_closeWhenEnded = true;
    stopNow();
}

} // namespace station
