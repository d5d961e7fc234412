/*
 * Shows what the line's store holds: a readout of the line's totals and a dialog with one unit's
 * records. The pane keeps no store data of its own; refresh() reads the session's LineReader again
 * each time that signals a change. A history takes a longer way: askHistory() gets an ID,
 * showHistory() passes it to the reader and returns at once, and the answer comes back by
 * historyRead(), which makes the dialog if there is none and hands the records to present().
 */
#include "StorePane.h"

#include "Readout.h"
#include "StationSession.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace station {

namespace {

// A digest's start is enough to tell two images apart at a glance; the whole is in its tooltip.
constexpr int ShortDigest = 12;

} // namespace

HistoryDialog::HistoryDialog(QWidget *parent) : QDialog(parent)
{
    setAccessibleName(QStringLiteral("A unit's history"));
    m_said = new Readout(QStringLiteral("What the store has"), this);
    m_table = new QTableWidget(0, 5, this);
    m_table->setAccessibleName(QStringLiteral("The unit's records"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Ended"), QStringLiteral("Result"), QStringLiteral("Station"),
                                        QStringLiteral("Port"), QStringLiteral("Image SHA-256")});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Tab then leaves the table for the next control instead of stepping through its cells; the
    // arrow keys still move between them.
    m_table->setTabKeyNavigation(false);
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setStretchLastSection(true);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_said);
    layout->addWidget(m_table, 1);
    layout->addWidget(buttons);
    resize(fontMetrics().averageCharWidth() * 100, fontMetrics().height() * 18);
}

QString HistoryDialog::said() const
{
    return m_said->text();
}

void HistoryDialog::present(const QString &id, const store::History &history, const QString &fault)
{
    setWindowTitle(QStringLiteral("Unit %1").arg(id));
    // One dialog serves every answer, so the rows of the unit shown before go first and the loop
    // below fills an empty table.
    m_table->setRowCount(0);
    if (!fault.isEmpty())
        m_said->setReading(QStringLiteral("The store cannot be read now: %1").arg(fault));
    else if (history.units.isEmpty())
        m_said->setReading(QStringLiteral("The store has no unit with the ID %1.").arg(id));
    else
        m_said->setReading(QStringLiteral("The store has %1 record%2 of the unit ID %3, the newest first.")
                               .arg(history.units.size())
                               .arg(history.units.size() == 1 ? "" : "s")
                               .arg(id));
    for (const store::HistoryUnit &u : history.units) {
        const int row = m_table->rowCount();
        m_table->insertRow(row);
        // A record without a valid end is placed by its start, though the column is headed
        // "Ended".
        const QDateTime when = (u.end.isValid() ? u.end : u.start).toLocalTime();
        const QString digest = u.imageSha256.isEmpty() ? u.sha256 : u.imageSha256;
        // The cells stand in the order of the headers set in the constructor; the fixed columns
        // used below, 4 for the digest and 1 for the result, rely on that order.
        const QStringList cells = {when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), u.result, u.station, u.port,
                                   digest.left(ShortDigest)};
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            m_table->setItem(row, c, item);
        }
        // The whole digest, for the eye and for a screen reader.
        QTableWidgetItem *sha = m_table->item(row, 4);
        sha->setToolTip(digest);
        sha->setData(Qt::AccessibleTextRole, digest);
        if (!u.message.isEmpty())
            m_table->item(row, 1)->setToolTip(u.message);
    }
    m_table->resizeColumnsToContents();
    // Shows the dialog without blocking the caller. If it is open already, behind another window,
    // raise() and activateWindow() bring it forward with the new records.
    QDialog::show();
    raise();
    activateWindow();
}

StorePane::StorePane(StationSession &session, std::function<QString()> selectedUnitId, QWidget *parent)
    : QWidget(parent), m_session(session), m_selectedUnitId(std::move(selectedUnitId))
{
    m_lineTotals = new Readout(QStringLiteral("The line's totals today"), this);
    m_tip = QStringLiteral("Every station's units since midnight, as the line's store has them; read every %1 s and "
                           "after each unit")
                .arg(LineReader::TotalsInterval.count());
    // Every letter of "Unit history" is another control's already.
    m_history = new QPushButton(QStringLiteral("Unit history (&Q)\u2026"), this);
    m_history->setAccessibleName(QStringLiteral("Unit history"));
    m_history->setToolTip(QStringLiteral("Every record the line's store has of a unit ID (the selected row's unit's, "
                                         "or one typed)"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_lineTotals, 1);
    layout->addWidget(m_history);
    connect(m_history, &QPushButton::clicked, this, &StorePane::askHistory);
    LineReader &line = m_session.line();
    // The reader sends this signal when its target changes, too, so setting or removing a store
    // shows or hides the pane without another call.
    connect(&line, &LineReader::totalsChanged, this, &StorePane::refresh);
    // Made when first wanted: until then the window holds no second table.
    connect(&line, &LineReader::historyRead, this, [this](const QString &id, const store::History &h, const QString &fault) {
        if (!m_dialog)
            m_dialog = new HistoryDialog(this);
        // Two requests in a row share this dialog: the second answer replaces the first.
        m_dialog->present(id, h, fault);
    });
    refresh();
}

void StorePane::refresh()
{
    const LineReader &line = m_session.line();
    setVisible(line.active());
    // Why the store cannot be read goes with the reading for a screen reader, and in its tooltip.
    const QString why = line.away().isEmpty() ? QString() : QStringLiteral(": ") + line.away();
    m_lineTotals->setReading(line.active() ? QStringLiteral("Line today: ") + line.totalsText() + why : QString());
    m_lineTotals->setText(line.active() ? QStringLiteral("Line today: ") + line.totalsText() : QString());
    m_lineTotals->setToolTip(line.away().isEmpty() ? m_tip : line.away());
}

void StorePane::askHistory()
{
    bool ok = false;
    // The dialog opens with the ID of the selected row's unit, ready to be replaced. A cancelled
    // dialog and an ID of nothing but spaces both end here without a read.
    const QString id = QInputDialog::getText(this, QStringLiteral("Unit history"), QStringLiteral("The unit's ID:"),
                                             QLineEdit::Normal, m_selectedUnitId(), &ok)
                           .trimmed();
    if (ok && !id.isEmpty())
        showHistory(id);
}

void StorePane::showHistory(const QString &id)
{
    // Without a store set the reader returns at once and sends no answer, so no dialog appears.
    m_session.line().readHistory(id);
}

} // namespace station
