/*
 * Shows a station's ports as a grid of tiles that can be read from a distance, with one large
 * word, a mark, a unit ID and a line of detail on each. A pure function turns a port's state into
 * these, and the widget only lays them out and paints them. A change in the set of ports throws
 * the tiles away and builds them anew, while a resize keeps them and fits them to the new room.
 * Sizing comes before filling, because the marks are drawn at the side length that the sizing step
 * leaves behind.
 */
#include "GlanceView.h"

#include "PortTable.h"
#include "Results.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace station {

namespace {

// A tile is this many times as wide as it is high: room for the word beside its mark.
constexpr double TileAspect = 2.4;

int Percent(const flash::FlashFigures &f)
{
    // Whole percent, rounded down: 150 of 400 bytes gives 15000 / 400 = 37. Without a positive
    // expected size there is nothing to divide by, so the figure's own percent is passed on as it
    // is.
    return f.expected > 0 ? int(std::clamp<std::int64_t>(f.bytes * 100 / f.expected, 0, 100)) : f.percent;
}

} // namespace

// Decides in a fixed order: a running transfer first, then the last outcome, then the bare phase.
// A finished unit's result thus stays up while the port waits for the next one, and gives way once
// bytes flow.
Glance GlanceOf(const SessionPort &p, const QString &nextId, bool scansIds)
{
    using flash::FlashResult;
    using flash::RunPhase;
    const flash::PortState &s = p.state;
    Glance g;
    // While an ID is awaited, the state's unit ID is not used; the last unit's stands in, if there
    // is one.
    g.id = flash::UnitUnderWay(s.phase) && s.phase != RunPhase::AwaitingId ? s.unitId : QString();
    if (g.id.isEmpty() && s.lastUnit)
        g.id = s.lastUnit->unitId;
    QString now = PhaseWords(s);
    // An ID already scanned wins over the request to scan, so the operator is not asked twice.
    if (s.phase == RunPhase::AwaitingId)
        now = !nextId.isEmpty() ? QStringLiteral("ID %1 scanned for the next unit").arg(nextId)
            : scansIds          ? QStringLiteral("Scan the board's ID")
                                : QStringLiteral("Awaiting its ID");
    // Returns before the last outcome is looked at, so an earlier unit's PASS cannot be taken for
    // the one now being written. The mark stays empty.
    if (s.phase == RunPhase::Transferring) {
        g.word = QStringLiteral("WORKING");
        g.detail = QStringLiteral("Transferring, %1 %").arg(Percent(p.figures));
        return g;
    }
    // A unit's own outcome goes before the run's end, which counts only when no unit has finished.
    const std::optional<flash::FlashOutcome> &last = s.lastUnit ? s.lastUnit : s.end;
    if (last) {
        const FlashResult r = last->result;
        // Tested before the result itself: an updated unit whose record is missing must not read
        // PASS. The detail line still gives the real result.
        if (p.lastUnrecorded()) {
            g.word = QStringLiteral("NOT RECORDED");
            g.mark = FlashResult::ResetTimeout;  // the mark of a unit not done with
        } else if (r == FlashResult::Updated) {
            g.word = QStringLiteral("PASS");
            g.mark = r;
        } else if (r == FlashResult::Interrupted) {
            g.word = QStringLiteral("STOPPED");
            g.mark = r;
        } else {
            // Whatever the failure, the same cross: the detail says which.
            g.word = QStringLiteral("FAIL");
            g.mark = FlashResult::PortError;
        }
        // The pass or fail is the last unit's, and so is the ID beside it; the next unit's is said under it.
        const QString nextUnit = flash::UnitUnderWay(s.phase) && s.phase != RunPhase::AwaitingId && !s.unitId.isEmpty()
            ? QStringLiteral(" (next: ID %1)").arg(s.unitId)
            : QString();
        // Replaces the ID chosen at the top. With unit A finished and B waiting for its device,
        // that was B; here the tile shows A beside A's result, and B goes into the "next" text. An
        // outcome with no unit leaves the ID empty.
        g.id = s.lastUnit ? s.lastUnit->unitId : QString();
        g.detail = ResultWords(r) + QStringLiteral(". ") + now + nextUnit;
        return g;
    }
    // A short word for what the port does, the phase's own words under it.
    switch (s.phase) {
    case RunPhase::Made: g.word = QStringLiteral("READY"); break;
    case RunPhase::AwaitingId: g.word = QStringLiteral("AWAITING ID"); break;
    case RunPhase::Opening:
    case RunPhase::AwaitingDevice: g.word = QStringLiteral("WAITING"); break;
    case RunPhase::PortGone: g.word = QStringLiteral("PORT GONE"); break;
    case RunPhase::Transferring: g.word = QStringLiteral("WORKING"); break;
    case RunPhase::Ending:
    case RunPhase::RunningResetCommand: g.word = QStringLiteral("ENDED"); break;
    case RunPhase::Finished: g.word = s.stopped ? QStringLiteral("STOPPED") : QStringLiteral("DONE"); break;
    }
    if (s.phase == RunPhase::AwaitingId && nextId.isEmpty() && scansIds) {
        g.word = QStringLiteral("SCAN ID");
        g.mark = FlashResult::ResetTimeout;  // the operator's turn
    }
    // A note about a scan takes the place of the phase's words.
    g.detail = p.scanNote.isEmpty() ? now : p.scanNote;
    return g;
}

GlanceView::GlanceView(StationSession &session, QWidget *parent) : QWidget(parent), m_session(session)
{
    setAccessibleName(QStringLiteral("Ports at a glance"));
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setSpacing(6);
    connect(&session, &StationSession::portsChanged, this, &GlanceView::rebuild);
    // The signal reports later changes only, so the first tiles are built here.
    rebuild();
}

QWidget *GlanceView::tile(int row) const
{
    // The row must be one that the last rebuild made; the pointer is good only until the next
    // rebuild.
    return m_tiles[std::size_t(row)].frame;
}

QString GlanceView::wordOf(int row) const
{
    return m_tiles[std::size_t(row)].word->text();
}

void GlanceView::rebuild()
{
    // Deleting a frame takes its labels and layouts with it and drops it from the grid. The stored
    // pointers are then dead, hence the clear.
    for (Tile &t : m_tiles)
        delete t.frame;
    m_tiles.clear();
    for (int row = 0; row < m_session.portCount(); ++row) {
        auto *frame = new QFrame(this);
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setAccessibleName(m_session.port(row).port.port);
        auto label = [frame](const QString &name) {
            auto *l = new QLabel(frame);
            l->setTextFormat(Qt::PlainText);
            l->setAccessibleName(name);
            return l;
        };
        Tile t{frame, label(QStringLiteral("Port")), label(QStringLiteral("Unit ID")), label(QStringLiteral("Mark")),
               label(QStringLiteral("Result")), label(QStringLiteral("Now"))};
        t.name->setText(m_session.port(row).port.port);
        QFont bold = t.name->font();
        bold.setBold(true);
        t.name->setFont(bold);
        t.id->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        t.detail->setWordWrap(false);
        // The tiles take the room they are given; none asks for more (a long word is made smaller).
        for (QLabel *l : {t.id, t.word, t.detail})
            l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        t.word->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        auto *top = new QHBoxLayout;
        top->addWidget(t.name);
        top->addWidget(t.id, 1);
        auto *middle = new QHBoxLayout;
        middle->addWidget(t.icon);
        middle->addWidget(t.word, 1);
        auto *layout = new QVBoxLayout(frame);
        layout->setContentsMargins(8, 4, 8, 4);
        layout->setSpacing(2);
        layout->addLayout(top);
        layout->addLayout(middle, 1);
        layout->addWidget(t.detail);
        m_tiles.push_back(t);
    }
    // No real layout has zero columns, so this forces the next step to put the new frames into the
    // grid even when the column count comes out as before.
    m_columns = 0;
    place();
    refresh();
}

void GlanceView::place()
{
    const int n = int(m_tiles.size());
    if (n == 0)
        return;
    // As many columns as make the tiles largest in the room there is.
    const QSize room = size().isEmpty() ? QSize(800, 300) : size();
    int best = 1;
    double bestHeight = 0;
    for (int c = 1; c <= n; ++c) {
        // Rows rounded up: 5 tiles in 2 columns need 3.
        const int rows = (n + c - 1) / c;
        // The tile's height is bounded by its row and by its column's width over the aspect. For 4
        // tiles in 800 x 300, one column gives 75, two give 150, three 111 and four 83, so two
        // win.
        const double h = std::min(double(room.height()) / rows, double(room.width()) / c / TileAspect);
        // The half-pixel margin lets near ties go to fewer columns.
        if (h > bestHeight + 0.5) {
            bestHeight = h;
            best = c;
        }
    }
    if (best != m_columns) {
        m_columns = best;
        for (int i = 0; i < n; ++i)
            m_grid->removeWidget(m_tiles[std::size_t(i)].frame);
        for (int i = 0; i < n; ++i)
            m_grid->addWidget(m_tiles[std::size_t(i)].frame, i / best, i % best);
        // A grid layout keeps its column count after tiles leave, so columns beyond the current
        // ones get no stretch and take no share of the width.
        for (int c = 0; c < m_grid->columnCount(); ++c)
            m_grid->setColumnStretch(c, c < best ? 1 : 0);
        for (int r = 0; r < m_grid->rowCount(); ++r)
            m_grid->setRowStretch(r, 1);
    }
    // The word and its mark grow with the tile; the name and the line under them stay readable.
    const int rows = (n + best - 1) / best;
    const int tileHeight = std::max(40, (room.height() - (rows - 1) * m_grid->spacing()) / rows);
    const int small = fontMetrics().height();
    const int tileWidth = std::max(60, (room.width() - (best - 1) * m_grid->spacing()) / best);
    // The height left after two lines of small text and 16 pixels, or a fifth of the width if
    // less. A 397 x 147 tile with 16-pixel text gives min(99, 79) = 79. In a very low tile the
    // first figure goes negative and the lower bound of 12 holds.
    const int side = std::clamp(std::min(tileHeight - 2 * small - 16, tileWidth / 5), 12, 160);
    m_side = side;
    // As large as the tile's height allows, and no wider than its room beside the mark for the
    // longest word a tile may show.
    QFont big = font();
    big.setBold(true);
    // Measured at 100 pixels, a word's width scales to other sizes by simple proportion: if the
    // widest takes 700 and 286 are free, the font may be 286 * 100 / 700 = 40 pixels high.
    big.setPixelSize(100);
    int widest = 1;
    for (const char *word : {"NOT RECORDED", "PORT GONE"})
        widest = std::max(widest, QFontMetrics(big).horizontalAdvance(QLatin1String(word)));
    const int room100 = std::max(1, tileWidth - side - 32);
    big.setPixelSize(std::clamp(std::min(side * 3 / 4, room100 * 100 / widest), 10, 200));
    for (Tile &t : m_tiles) {
        t.word->setFont(big);
        t.icon->setFixedSize(side, side);
    }
}

void GlanceView::refresh()
{
    // Bounded by both counts, since the session's ports and the tiles may differ until the next
    // rebuild.
    for (int row = 0; row < int(m_tiles.size()) && row < m_session.portCount(); ++row) {
        Tile &t = m_tiles[std::size_t(row)];
        const Glance g = GlanceOf(m_session.port(row), m_session.waitingId(row), m_session.scansIds());
        t.word->setText(g.word);
        t.id->setText(g.id.isEmpty() ? QString() : QStringLiteral("ID ") + g.id);
        t.detail->setText(g.detail);
        t.icon->setPixmap(g.mark ? ResultIcon(*g.mark).pixmap(m_side, m_side) : QPixmap());
        t.icon->setAccessibleDescription(g.mark ? g.word : QString());
        // One call with all three arguments fills the places in a single pass, so a percent sign
        // within an ID or the detail is not taken for a place marker.
        const QString said = QStringLiteral("%1%2. %3").arg(g.word, g.id.isEmpty() ? QString() : QStringLiteral(", ID ") + g.id, g.detail);
        // Set only on a change, so that repeated refreshes do not announce the same text to a
        // screen reader again.
        if (t.frame->accessibleDescription() != said) {
            t.frame->setAccessibleDescription(said);
            t.frame->setToolTip(said);
        }
    }
}

void GlanceView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
    refresh();
}

} // namespace station
