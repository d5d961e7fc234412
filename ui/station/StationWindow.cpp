/*
 * Builds a bench window in which an operator sets up a station, lists its ports, runs them and
 * watches totals, status and log. The state lives in one StationSession: clicks and keys call its
 * methods, its signals come back here, and refresh() reads the session again to set what is
 * enabled and shown. The constructor makes the session and the table model first, then the two
 * boxes that use them, and connects signals last, once their widgets exist. Sizing works from the
 * rows: the log gets what the ports leave. While ports run, edits are refused and closing asks
 * first.
 */
#include "StationWindow.h"

#include "GlanceView.h"
#include "LogPane.h"
#include "PortPicker.h"
#include "PortTable.h"
#include "ProgressDelegate.h"
#include "Readout.h"
#include "ProfileDialogs.h"
#include "ScanEntry.h"
#include "SetupPane.h"
#include "StorePane.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QTableView>
#include <QVBoxLayout>

#include <limits>
#include <utility>

namespace station {

namespace {

constexpr int IconSide = Readout::IconSide;

} // namespace

// The order matters: the panes and the table model take the session by reference, and makePorts()
// needs the model and makeRun() the session. The connections that use the table view, tiles,
// totals, store pane or scan entry come after both, because those pointers are unset until then.
StationWindow::StationWindow(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Ostra Station"));
    setAccessibleName(QStringLiteral("Ostra Station"));
    m_session = new StationSession(this);
    m_table = new PortTable(*m_session, this);
    m_log = new LogPane(this);

    m_setup = new SetupPane(*m_session, this);
    QWidget *portsBox = makePorts();
    QWidget *runBox = makeRun();
    // Extra height is shared three to one between ports and log, and neither can be dragged shut.
    m_split = new QSplitter(Qt::Vertical, this);
    m_split->addWidget(portsBox);
    m_split->addWidget(m_log);
    m_split->setStretchFactor(0, 3);
    m_split->setStretchFactor(1, 1);
    m_split->setChildrenCollapsible(false);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_setup);
    layout->addWidget(m_split, 1);
    layout->addWidget(runBox);

    StationSession *s = m_session;
    connect(s, &StationSession::logged, m_log, &LogPane::add);
    connect(s, &StationSession::changed, this, &StationWindow::refresh);
    connect(s, &StationSession::totalsChanged, this, [this] { m_totals->setReading(m_session->totalsText()); });
    connect(m_table, &PortTable::redrawn, this, [this] { m_totals->setReading(m_session->totalsText()); });
    connect(s, &StationSession::fileChecked, this, &StationWindow::fileChecked);
    connect(s, &StationSession::ended, this, &StationWindow::stationEnded);
    connect(s, &StationSession::closeNow, this, &QWidget::close);
    // The log gets the whole list of names afresh after each change, in the setup's order, so a
    // move or removal needs no case of its own. An added port also refits the columns and, once
    // the window is shown, gives its row space from the log; before that the splitter has no real
    // height to divide.
    connect(s, &StationSession::portsChanged, this, [this](const StationSession::PortsChange &c) {
        QStringList names;
        for (const flash::StationPort &p : m_session->setup().ports)
            names << p.port;
        m_log->setPorts(names);
        if (c.kind == StationSession::PortsChange::Add) {
            fitColumns();
            if (isVisible())
                splitForRows();
        }
        refresh();
    });
    // setModel() made this selection model. A later setModel() on the view would bring a new one,
    // and this connection would have to be made again or Remove and the Move buttons would stop
    // following the selection.
    connect(m_view->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &StationWindow::refresh);
    connect(m_table, &PortTable::redrawn, m_glance, &GlanceView::refresh);
    connect(s, &StationSession::ended, m_glance, &GlanceView::refresh);
    connect(s, &StationSession::unitFinished, this, &StationWindow::unitFinished);
    connect(m_setup, &SetupPane::unlockAsked, this, [this] { AskUnlock(this, *m_session); });
    connect(m_setup, &SetupPane::saveProfileAsked, this, [this] { AskSaveProfile(this, *m_session); });
    // The line's totals and the store's pane come and go with the setup's store.
    connect(s, &StationSession::changed, m_store, &StorePane::refresh);
    // A refused scan goes straight to sound(), past the two check boxes that unitFinished()
    // consults.
    connect(m_scan, &ScanEntry::refused, this, [this] { sound(Sound::Refused); });

    // Columns first, because fitHeight() adds up their widths. The window is still hidden here, so
    // fitHeight() estimates the frame and leaves the splitter to showEvent().
    fitColumns();
    fitHeight();
    m_totals->setReading(s->totalsText());
    refresh();
}

StationWindow::~StationWindow() = default;

QWidget *StationWindow::makePorts()
{
    // No frame or title of its own: the rows of sixteen ports and the setup share a bench's screen,
    // and the table is named "Ports" already.
    auto *box = new QWidget(this);
    m_picker = new PortPicker(box);
    m_picker->setAccessibleName(QStringLiteral("Port to add"));
    // The text is typed into the list's own field, which has the focus: it is what a screen reader names.
    m_picker->lineEdit()->setAccessibleName(QStringLiteral("Port to add"));
    // The buddy lets Alt+T put the focus in the picker. The letters marked with & differ across
    // both rows of buttons and this label (t, d, v, u, w, s, i, n, k); one used twice would no
    // longer press its button directly.
    auto *pickLabel = new QLabel(QStringLiteral("Por&t:"), box);
    pickLabel->setBuddy(m_picker);
    auto button = [box](const QString &text, const QString &name) {
        auto *b = new QPushButton(text, box);
        b->setAccessibleName(name);
        return b;
    };
    m_add = button(QStringLiteral("A&dd"), QStringLiteral("Add the port"));
    m_remove = button(QStringLiteral("Remo&ve"), QStringLiteral("Remove the selected port"));
    m_up = button(QStringLiteral("Move &up"), QStringLiteral("Move the selected port up"));
    m_down = button(QStringLiteral("Move do&wn"), QStringLiteral("Move the selected port down"));
    m_bigView = new QCheckBox(QStringLiteral("Big view"), box);
    m_bigView->setAccessibleName(QStringLiteral("Big view"));
    m_bigView->setToolTip(QStringLiteral("Each port as a large tile: pass or fail, read from a step away"));

    m_view = new QTableView(box);
    m_view->setModel(m_table);
    m_view->setAccessibleName(QStringLiteral("Ports"));
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table for the next widget instead of walking through its cells.
    m_view->setTabKeyNavigation(false);
    m_view->setWordWrap(false);
    m_view->setItemDelegateForColumn(ProgressColumn, new ProgressDelegate(m_view));
    // Every row has this one height. tableHeight() multiplies it by the row count, so rows sized
    // to their contents would make the window and the splitter come out wrong.
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_view->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    QHeaderView *header = m_view->horizontalHeader();
    // A selected row would set every header in bold, wider than the widths are made for.
    header->setHighlightSections(false);
    // The message column takes up the slack, not whichever column is last. Its width therefore
    // says nothing about its need, and fitHeight() leaves it out of the sum.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(MessageColumn, QHeaderView::Stretch);
    header->setMinimumSectionSize(fontMetrics().averageCharWidth() * 4);

    auto *pickRow = new QHBoxLayout;
    pickRow->addWidget(pickLabel);
    pickRow->addWidget(m_picker, 1);
    pickRow->addWidget(m_add);
    pickRow->addSpacing(16);
    for (QPushButton *b : {m_remove, m_up, m_down})
        pickRow->addWidget(b);
    pickRow->addSpacing(16);
    pickRow->addWidget(m_bigView);
    m_glance = new GlanceView(*m_session, box);
    // The table is added first and so is the page shown at the start, matching the unchecked box.
    m_portsStack = new QStackedWidget(box);
    m_portsStack->addWidget(m_view);
    m_portsStack->addWidget(m_glance);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(pickRow);
    layout->addWidget(m_portsStack, 1);
    // Click and Tab reach the tiles as they do the table, so the keyboard works in either view.
    m_glance->setFocusPolicy(Qt::StrongFocus);
    // Needs the table, the view and the tiles, so it is made after all three.
    m_scan = new ScanEntry(*m_session, m_table, m_view, m_glance, this);
    connect(m_bigView, &QCheckBox::toggled, this, &StationWindow::showGlance);

    connect(m_add, &QPushButton::clicked, this, &StationWindow::addTypedPort);
    // Enter gets here even while Add is greyed for an empty field; addPort()'s answer then
    // decides.
    connect(m_picker->lineEdit(), &QLineEdit::returnPressed, this, &StationWindow::addTypedPort);
    // Add is enabled by the text in the field, so each edit has to pass through refresh().
    connect(m_picker, &QComboBox::currentTextChanged, this, &StationWindow::refresh);
    connect(m_remove, &QPushButton::clicked, this, &StationWindow::removeSelected);
    connect(m_up, &QPushButton::clicked, this, [this] { moveSelected(-1); });
    connect(m_down, &QPushButton::clicked, this, [this] { moveSelected(1); });
    // The same from the table itself.
    auto keyOnTable = [this](const QKeySequence &keys, auto slot) {
        auto *shortcut = new QShortcut(keys, m_view);
        // The keys act only while the table itself has the focus, so Delete in the picker's field
        // still deletes text. They also bypass the buttons' enabled state, which is why
        // removeSelected() and moveSelected() check the row and the run themselves.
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
    auto button = [box](const QString &text, const QString &name, const QString &tip) {
        auto *b = new QPushButton(text, box);
        b->setAccessibleName(name);
        b->setToolTip(tip);
        return b;
    };
    m_start = button(QStringLiteral("&Start"), QStringLiteral("Start"), {});
    m_stopAfter = button(QStringLiteral("Stop after this un&it"), QStringLiteral("Stop after this unit"),
                         QStringLiteral("Every port finishes the unit under way, records it, and takes no other"));
    m_stopNow = button(QStringLiteral("Stop &now"), QStringLiteral("Stop now"),
                       QStringLiteral("Every port stops at once; a unit under way is recorded as interrupted and its "
                                      "device must be updated again"));
    m_totals = new Readout(QStringLiteral("Totals"), box);
    m_resetTotals = button(QStringLiteral("Reset totals"), QStringLiteral("Reset the totals"),
                           QStringLiteral("The totals count every station since they were last reset"));
    m_statusIcon = new QLabel(box);
    // The label keeps its size when refresh() clears the icon, so the status text does not shift
    // sideways.
    m_statusIcon->setFixedSize(IconSide + 2, IconSide + 2);
    m_status = new Readout(QStringLiteral("Station status"), box);
    // The pane gets a function, not an ID: the selected row is looked up each time it asks.
    m_store = new StorePane(*m_session, [this] { return unitIdOf(selectedRow()); }, box);
    m_soundPass = new QCheckBox(QStringLiteral("Sound on pass"), box);
    m_soundPass->setAccessibleName(QStringLiteral("Sound on pass"));
    m_soundFail = new QCheckBox(QStringLiteral("Sound on fail"), box);
    m_soundFail->setAccessibleName(QStringLiteral("Sound on fail"));
    m_soundFail->setToolTip(QStringLiteral("A unit that fails beeps three times, one that passes once; a scan refused "
                                           "always beeps"));
    m_restart = button(QStringLiteral("Chec&k the new file and start"), QStringLiteral("Check the new file and start"),
                       QStringLiteral("The firmware file changed on disk: check it, and start again once it is clean"));

    auto *buttons = new QHBoxLayout;
    for (QPushButton *b : {m_start, m_stopAfter, m_stopNow})
        buttons->addWidget(b);
    buttons->addSpacing(24);
    buttons->addWidget(m_totals, 1, Qt::AlignVCenter);
    buttons->addWidget(m_store, 1, Qt::AlignVCenter);
    buttons->addWidget(m_resetTotals);
    buttons->addWidget(m_soundPass);
    buttons->addWidget(m_soundFail);
    auto *statusRow = new QHBoxLayout;
    statusRow->addWidget(m_statusIcon, 0, Qt::AlignTop);
    statusRow->addWidget(m_status, 1);
    statusRow->addWidget(m_restart, 0, Qt::AlignTop);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(buttons);
    layout->addLayout(statusRow);

    StationSession *s = m_session;
    connect(m_start, &QPushButton::clicked, s, [this] {
        m_session->start();
    });
    connect(m_stopAfter, &QPushButton::clicked, s, &StationSession::stopAfterUnit);
    connect(m_stopNow, &QPushButton::clicked, s, &StationSession::stopNow);
    connect(m_resetTotals, &QPushButton::clicked, s, &StationSession::resetTotals);
    connect(m_restart, &QPushButton::clicked, s, &StationSession::checkNewFileAndStart);
    return box;
}

// Returns -1 when no row is selected. The current index alone is not enough, since a row can stay
// current after it is deselected; the callers test for the negative value before they use the row.
int StationWindow::selectedRow() const
{
    const QModelIndex current = m_view->selectionModel()->currentIndex();
    return current.isValid() && m_view->selectionModel()->isRowSelected(current.row(), {}) ? current.row() : -1;
}

// --- the setup -----------------------------------------------------------------------------------

void StationWindow::preload(const StationSetup &setup)
{
    // The session takes the setup first, then the pane shows what the session holds, and the
    // height is fitted last because both may have changed the room needed.
    m_session->preload(setup);
    m_setup->showSetup();
    fitHeight();
}

// --- ports ---------------------------------------------------------------------------------------

void StationWindow::addTypedPort()
{
    // A refused port leaves its text in the field to be corrected.
    if (!m_session->addPort(m_picker->chosen()))
        return;
    m_picker->setEditText(QString());
    // Takes the new port to be the last row, already in the table when addPort() returns.
    m_view->selectRow(m_table->rowCount() - 1);
}

void StationWindow::removeSelected()
{
    const int row = selectedRow();
    if (row < 0 || running())
        return;
    m_session->removePort(row);
    // The selection stays at the same place, so Delete can be pressed again. Of five rows,
    // removing row 2 selects the new row 2, and removing row 4 selects min(4, 3) = 3. An emptied
    // table selects nothing.
    if (m_table->rowCount() > 0)
        m_view->selectRow(std::min(row, m_table->rowCount() - 1));
}

void StationWindow::moveSelected(int by)
{
    const int row = selectedRow();
    const int to = row + by;
    // The row needs its own test: with nothing selected, moving down gives -1 + 1 = 0, which is a
    // valid target.
    if (row < 0 || to < 0 || to >= m_table->rowCount() || running())
        return;
    m_session->movePort(row, to);
    // The selection follows the port, so repeated presses keep moving the same one.
    m_view->selectRow(to);
}

void StationWindow::fitColumns()
{
    FitColumns(m_view, *m_table);
}

// Counts at least eight rows, so that a short list still gets a table of useful size: 3 ports give
// max(3, 8) = 8 rows, 16 give 16. The frame counts twice, for top and bottom.
int StationWindow::tableHeight() const
{
    return m_view->horizontalHeader()->sizeHint().height()
        + std::max(m_table->rowCount(), 8) * m_view->verticalHeader()->defaultSectionSize() + 2 * m_view->frameWidth();
}

void StationWindow::fitHeight()
{
    // As tall as every row and a few lines of the log need, as far as a bench's screen allows; as
    // wide as the columns.
    const QRect room = screen() ? screen()->availableGeometry() : QRect(0, 0, 1280, 800);
    // Brings the layout up to date, so that the size hints below count the present contents.
    layout()->activate();
    // What stands outside the splitter: the setup, the run box, margins and spacing.
    const int others = sizeHint().height() - m_split->sizeHint().height();
    // The table's own size hint is swapped for the height its rows need. With a box hint of 240, a
    // table hint of 192 and rows needing 400, this gives 448.
    const int ports = m_split->widget(0)->sizeHint().height() - m_view->sizeHint().height() + tableHeight();
    const int log = m_log->minimumSizeHint().height() + 8 * m_log->fontMetrics().height();
    const int height = others + ports + m_split->handleWidth() + log;
    QHeaderView *header = m_view->horizontalHeader();
    // The message has room for a sentence of its own.
    const int message = 60 * fontMetrics().averageCharWidth();
    // The message column is stretched, so its present width is taken out and the room for a
    // sentence put in instead.
    const int width = m_view->verticalHeader()->sizeHint().width() + header->length() - header->sectionSize(MessageColumn)
        + message + 2 * m_view->frameWidth() + 4 * style()->pixelMetric(QStyle::PM_LayoutLeftMargin)
        + m_view->verticalScrollBar()->sizeHint().width();
    // Room for the frame and title the window system adds, known once the window is shown.
    const QSize frame = isVisible() && frameGeometry().size() != size()
        ? frameGeometry().size() - size()
        : QSize(8, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this) + 8);
    // The screen has the last word: a window wider or taller than its free area is cut to fit,
    // frame included, and the table scrolls.
    resize(std::min(std::max(width, sizeHint().width()), room.width() - frame.width()),
           std::min(height, room.height() - frame.height()));
    if (isVisible())
        splitForRows();
}

void StationWindow::splitForRows()
{
    // The rows first; the log has the rest, down to its least.
    const int total = m_split->height() - m_split->handleWidth();
    // The box less the table is the picker row and its spacing, and the rows' full height goes on
    // top. With 600 to share, 448 for the ports and a least log of 80, the log gets 152. With 500
    // it would get 52, so it keeps 80 and the ports get 420.
    const int ports = m_split->widget(0)->height() - m_view->height() + tableHeight();
    const int log = std::max(total - ports, m_log->minimumSizeHint().height());
    m_split->setSizes({total - log, log});
}

void StationWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first showing places the splitter, as its height is real by then. Hiding and
    // showing the window again leaves the handle where the operator dragged it.
    if (!std::exchange(m_splitPlaced, true))
        splitForRows();
}

// --- the run -------------------------------------------------------------------------------------

void StationWindow::refresh()
{
    // Can be called at any time and as often as wanted: it derives everything from the session and
    // the selection, and remembers only whether a run was on and how tall the status was.
    const StationSession &s = *m_session;
    const bool run = s.running();
    // True once per run. The flag is set before the block is entered, because setCurrentIndex()
    // can emit currentRowChanged, which calls refresh() again; the inner call must not enter the
    // block too.
    if (run && !std::exchange(m_wasRunning, true)) {
        // Started (by Start, or preloaded): the ports have the keys, the first row the first scan.
        if (m_table->rowCount() > 0)
            m_view->setCurrentIndex(m_table->index(0, PortColumn));
        m_portsStack->currentWidget()->setFocus();
    }
    // Falls back to false when the run is over, so that the next start is noticed again.
    m_wasRunning = run;
    const RunState state = s.state();
    m_setup->refresh();
    const int row = selectedRow();
    m_view->setColumnHidden(IdColumn, s.setup().identity.from == flash::IdFrom::None);
    m_picker->setEnabled(!run);
    // Text of nothing but spaces counts as empty.
    m_add->setEnabled(!run && !m_picker->currentText().trimmed().isEmpty());
    m_remove->setEnabled(!run && row >= 0);
    m_up->setEnabled(!run && row > 0);
    // Down needs both tests: with no selection, -1 would pass the second whenever there is a row.
    // Of four rows, row 3 fails it, as 3 < 3 is false.
    m_down->setEnabled(!run && row >= 0 && row < m_table->rowCount() - 1);
    m_start->setEnabled(s.readiness() == Readiness::Ready);
    m_stopAfter->setEnabled(state == RunState::Running);
    // Still offered after the gentler stop was asked for, so the operator need not wait for the
    // units to finish.
    m_stopNow->setEnabled(state == RunState::Running || state == RunState::StoppingAfterUnit);
    m_restart->setVisible(s.offersRestart());
    const Status status = s.status();
    // Set before the height is measured, since the new text decides it. The new height is stored
    // even while the window is hidden; a shown window divides the splitter again only when it
    // differs, and by a zero timer, after the layout has had its turn.
    m_status->setReading(status.text);
    // A status that takes another line (a store away and why) takes it from the log, not the rows.
    if (const int h = m_status->heightForWidth(m_status->width()); h != std::exchange(m_statusHeight, h) && isVisible())
        QTimer::singleShot(0, this, &StationWindow::splitForRows);
    // Only an error has an icon; any other severity clears the one before.
    m_statusIcon->setPixmap(status.severity == flash::Severity::Error
                                ? ResultIcon(flash::FlashResult::Refused).pixmap(IconSide, IconSide)
                                : QPixmap());
}

// --- at a glance, sounds, scans ------------------------------------------------------------------

void StationWindow::showGlance(bool on)
{
    // When called from code, setChecked() emits toggled and so runs this function once more inside
    // itself. That inner call finds the box already right and does the switch, and the outer one
    // then repeats it without effect. The box and the page shown thus stay in step whichever
    // changed first.
    if (m_bigView->isChecked() != on)
        m_bigView->setChecked(on);
    // Read before the switch, because the page being hidden loses the focus. It is handed on only
    // if the page had it, so someone typing in another field is not interrupted.
    const bool focused = m_portsStack->currentWidget()->hasFocus();
    // The cast gives both branches one type; the two widget classes do not convert to each other.
    m_portsStack->setCurrentWidget(on ? static_cast<QWidget *>(m_glance) : m_view);
    m_glance->refresh();
    if (focused)
        m_portsStack->currentWidget()->setFocus();
}

void StationWindow::sound(Sound what)
{
    // The system's own beep: once for a pass, three times for a fail or a refused scan, so that the
    // two are told apart without looking.
    const int times = what == Sound::Pass ? 1 : 3;
    QApplication::beep();
    // The later beeps come 180 and 360 ms after the first, without blocking the window. With the
    // window as context, they are dropped if it is destroyed before then. The signal below is sent
    // once per sound, not per beep.
    for (int i = 1; i < times; ++i)
        QTimer::singleShot(i * 180, this, [] { QApplication::beep(); });
    Q_EMIT sounded(what);
}

void StationWindow::unitFinished(int, flash::FlashResult result)
{
    // Only Updated is a pass. Any other result counts as a fail and follows the fail box.
    if (result == flash::FlashResult::Updated ? m_soundPass->isChecked() : m_soundFail->isChecked())
        sound(result == flash::FlashResult::Updated ? Sound::Pass : Sound::Fail);
}

bool StationWindow::scanInto(int row, const QString &code)
{
    return m_scan->scanInto(row, code);
}

// Empty when no row is selected, or when the row has neither a unit under way with an ID nor an
// earlier unit. While a port is waiting for an ID the previous unit's is given, so its history can
// still be looked up between two units.
QString StationWindow::unitIdOf(int row) const
{
    if (row < 0)
        return {};
    const flash::PortState &s = m_table->state(row);
    if (!s.unitId.isEmpty() && flash::UnitUnderWay(s.phase) && s.phase != flash::RunPhase::AwaitingId)
        return s.unitId;
    return s.lastUnit ? s.lastUnit->unitId : QString();
}

void StationWindow::closeEvent(QCloseEvent *event)
{
    if (!running()) {
        event->accept();
        return;
    }
    // Refused before anything is asked, so that a No, or ports that are still stopping, leave the
    // window open. A second attempt to close during the stop asks no second question.
    event->ignore();
    if (m_session->state() == RunState::Closing)
        return;  // stopping already; the window goes once every port has
    const int ports = m_session->portCount();
    // No is the default, so a stray Enter interrupts no unit.
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Ostra Station"),
        QStringLiteral("Units are running on %1 port%2. Stop them now and close?\n\nEvery port stops at once; a "
                       "unit under way is recorded as interrupted, and its device must be updated again.")
            .arg(ports)
            .arg(ports == 1 ? "" : "s"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (m_session->closeWhenStopped())
        close();
}

} // namespace station
