/*
 * A table model that keeps no copy of the ports: each cell is worked out from the session's port
 * when a view asks for it. Added, removed and moved rows are passed on at once, begun before the
 * session changes and ended after. Changes within a row are only noted, as a span of rows for each
 * kind of change, and flush() announces them together when the redraw timer fires or the station
 * ends. The drawing of result marks and the fitting of column widths to the model's texts are here
 * too.
 */
#include "PortTable.h"

#include "PortNames.h"
#include "ProgressDelegate.h"
#include "Readout.h"
#include "Results.h"

#include <QBrush>
#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <QTableView>

#include <algorithm>

namespace station {

using flash::FlashFigures;
using flash::FlashOutcome;
using flash::FlashResult;
using flash::Severity;

namespace {

using Mark = flash::ResultMark;

// Each mark has a shape of its own, cut out of it (a tick or a cross through a disc, "!" through a
// triangle, a square through a square), so that it reads without its colour.
QPixmap DrawMark(Mark mark, int side)
{
    // Drawn in two passes: the filled body, then the symbol erased from it. All measures are
    // fractions of the side, so the shape holds at every icon size.
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = side;
    p.setPen(Qt::NoPen);
    switch (mark) {
    case Mark::Good:
        p.setBrush(QColor(0x2e, 0x7d, 0x32));
        p.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
        break;
    case Mark::Bad:
        p.setBrush(QColor(0xc6, 0x28, 0x28));
        p.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
        break;
    case Mark::Late: {
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.04);
        triangle.lineTo(s * 0.98, s * 0.94);
        triangle.lineTo(s * 0.02, s * 0.94);
        triangle.closeSubpath();
        p.setBrush(QColor(0xd9, 0x82, 0x00));
        p.drawPath(triangle);
        break;
    }
    case Mark::Stopped:
        p.setBrush(QColor(0x54, 0x5b, 0x64));
        p.drawRoundedRect(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88), s * 0.12, s * 0.12);
        break;
    }
    // Clear mode makes whatever is painted transparent, so the black pen and brush below give only
    // the shape of the cut, and the cell's background shows through it.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    QPen cut(Qt::black, s * 0.14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(cut);
    p.setBrush(Qt::NoBrush);
    switch (mark) {
    case Mark::Good:
        p.drawPolyline(QPolygonF({QPointF(s * 0.27, s * 0.52), QPointF(s * 0.44, s * 0.70), QPointF(s * 0.74, s * 0.32)}));
        break;
    case Mark::Bad:
        p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
        p.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
        break;
    case Mark::Late:
        // The painter holds its own copy of the pen, so the narrower one has to be set again.
        cut.setWidthF(s * 0.12);
        p.setPen(cut);
        p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.60));
        p.drawPoint(QPointF(s * 0.5, s * 0.78));
        break;
    case Mark::Stopped:
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRect(QRectF(s * 0.32, s * 0.32, s * 0.36, s * 0.36));
        break;
    }
    return pm;
}

QString FirstLine(const QString &text)
{
    return text.section(QLatin1Char('\n'), 0, 0);
}

// Of what is sent, so that a whole transfer is 100 %; the window's own percentage, of the file's
// size, ends below that for a file with CR LF line ends.
int Percent(const FlashFigures &f)
{
    // Whole-number division rounds down: 999 of 1000 bytes is 99 %, and 100 appears only once
    // everything expected is sent. With no expected size the given percentage is used; either way
    // the result is held to 0 to 100.
    const std::int64_t p = f.expected > 0 ? f.bytes * 100 / f.expected : f.percent;
    return int(std::clamp<std::int64_t>(p, 0, 100));
}

QString Duration(double seconds)
{
    // Under a minute with one decimal, "42.5 s"; from there in minutes and whole seconds, the
    // fraction dropped: 75.9 gives "1:15". Hours are not split off, so 3725 gives "62:05".
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds, 0, 'f', 1);
    const long s = long(seconds);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace


QIcon ResultIcon(FlashResult result)
{
    QIcon icon;
    // One pixmap a size, so that the usual icon sizes are drawn for themselves rather than scaled.
    for (int side : {16, 24, 32, 48})
        icon.addPixmap(DrawMark(flash::InfoOf(result).mark, side));
    return icon;
}

PortTable::PortTable(StationSession &session, QObject *parent) : QAbstractTableModel(parent), m_session(session)
{
    // Single shot, and started by changed() only when idle: the first change of a batch sets when
    // it is drawn, and a steady stream of later ones cannot put it off.
    m_redraw.setSingleShot(true);
    m_redraw.setInterval(RedrawInterval);
    connect(&m_redraw, &QTimer::timeout, this, &PortTable::flush);
    m_clock.setInterval(std::chrono::milliseconds(500));
    connect(&m_clock, &QTimer::timeout, this, &PortTable::tick);
    // The icons are drawn once here and kept by mark, not by result, so data() only looks them up
    // while painting.
    for (FlashResult r : {FlashResult::Updated, FlashResult::PortError, FlashResult::Timeout, FlashResult::Interrupted})
        m_icons[std::size_t(flash::InfoOf(r).mark)] = ResultIcon(r);

    using PortsChange = StationSession::PortsChange;
    // rowCount() reads the session directly, so the views must be told before its rows change. For
    // a move, c.to is the row's place afterwards, while Qt wants the row it goes in front of: from
    // 1 to 3 passes 4, from 3 to 1 passes 1.
    connect(&session, &StationSession::portsAboutToChange, this, [this](const PortsChange &c) {
        switch (c.kind) {
        case PortsChange::Add: beginInsertRows({}, c.row, c.row); break;
        case PortsChange::Remove: beginRemoveRows({}, c.row, c.row); break;
        // A model counts the destination before the move.
        case PortsChange::Move: beginMoveRows({}, c.row, c.row, {}, c.to > c.row ? c.to + 1 : c.to); break;
        }
    });
    // Each begin above needs its matching end, once the session holds the new rows; the session
    // has to send the two signals as a pair with the same kind.
    connect(&session, &StationSession::portsChanged, this, [this](const PortsChange &c) {
        switch (c.kind) {
        case PortsChange::Add: endInsertRows(); break;
        case PortsChange::Remove: endRemoveRows(); break;
        case PortsChange::Move: endMoveRows(); break;
        }
    });
    connect(&session, &StationSession::portChanged, this, &PortTable::changed);
    // The clock ticks only while the station runs. Comparing with isActive() first keeps a change
    // that leaves the running state alone from restarting the interval.
    connect(&session, &StationSession::changed, this, [this] {
        if (m_session.running() != m_clock.isActive())
            m_session.running() ? m_clock.start() : m_clock.stop();
    });
    // The last words of a station are drawn at once.
    connect(&session, &StationSession::ended, this, &PortTable::redrawNow);
}

void PortTable::Span::add(int row)
{
    // A negative first marks an empty span. Adding rows 5 and then 2 gives 2 to 5: the rows
    // between are repainted too, which costs little and keeps it to one signal.
    first = first < 0 ? row : std::min(first, row);
    last = std::max(last, row);
}

void PortTable::changed(int row, Change change)
{
    // Nothing is announced here; the row joins the span of its kind of change and waits for
    // flush().
    m_dirty[int(change)].add(row);
    if (!m_redraw.isActive())
        m_redraw.start();
}

void PortTable::tick()
{
    // Elapsed time moves on without any event from the session, so rows with a running unit clock
    // are marked by hand; the others keep their text.
    for (int i = 0; i < m_session.portCount(); ++i)
        if (m_session.port(i).unitClock.isValid())
            changed(i, Change::Clock);
}

void PortTable::redrawNow()
{
    // The pending timer is stopped since flush() takes everything noted so far, leaving it nothing
    // to draw.
    m_redraw.stop();
    flush();
}

// Both Columns and m_dirty are indexed by the number of the Change, so the pairs must stay in the
// order of that enum, and a new kind needs a pair here and a higher loop bound.
void PortTable::flush()
{
    // Each change repaints the cells it touches: a transfer's words, the bar and the rate alone.
    static constexpr std::pair<int, int> Columns[] = {{0, ColumnCount - 1}, {ProgressColumn, RateColumn},
                                                      {TimeColumn, TimeColumn}};
    bool any = false;
    for (int c = 0; c < 3; ++c) {
        Span &span = m_dirty[c];
        // Rows may have gone since they were marked: a span of 2 to 5 in a table now of 4 rows is
        // cut to 2 to 3, and one starting at 4 is skipped. The span is emptied before the signal,
        // so a change noted by a receiver starts a new one and is not lost.
        const int first = span.first, last = std::min(span.last, rowCount() - 1);
        span = Span{};
        if (first < 0 || first > last)
            continue;
        any = true;
        Q_EMIT dataChanged(index(first, Columns[c].first), index(last, Columns[c].second));
    }
    if (any)
        Q_EMIT redrawn();
}

int PortTable::rowCount(const QModelIndex &parent) const
{
    // Only the invisible root has rows; a cell has no children, as Qt expects of a flat table.
    return parent.isValid() ? 0 : m_session.portCount();
}

int PortTable::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString PortTable::recordNote(const SessionPort &p) const
{
    // Empty unless the report has failed and this port's last unit is the one left out. lastUnit
    // is read below without a test, so lastUnrecorded() must imply that there is one.
    const std::optional<ReportFault> &fault = m_session.reportFault();
    if (!fault || !p.lastUnrecorded())
        return {};
    // Path and reason go in with a single arg() call, so that a "%3" within the path is not taken
    // for a placeholder.
    return QStringLiteral("Unit %1 not recorded: the report %2 cannot be written: %3; the station stopped.")
        .arg(p.state.lastUnit->unit)
        .arg(fault->path, fault->why);
}

void PortTable::setTyping(int row, const QString &text)
{
    // The row typed in before is repainted along with the new one, or it would keep showing the
    // half-typed text. Empty text ends the typing. The signal goes out directly, not through the
    // redraw timer, so each key shows at once.
    const int was = m_typingRow;
    m_typingRow = text.isEmpty() ? -1 : row;
    m_typing = text;
    for (int r : {was, m_typingRow})
        if (r >= 0 && r < rowCount())
            Q_EMIT dataChanged(index(r, IdColumn), index(r, IdColumn));
}

QString PortTable::idText(int row, const SessionPort &p) const
{
    // Text being typed hides every other ID of the row; the ellipsis tells it from a finished one.
    if (row == m_typingRow)
        return m_typing + QStringLiteral("\u2026");
    const flash::PortState &s = p.state;
    // The ID of the unit on the port, else of the last one; a code scanned for the next unit once
    // that one is done with.
    QString id = flash::UnitUnderWay(s.phase) && s.phase != flash::RunPhase::AwaitingId ? s.unitId : QString();
    if (id.isEmpty() && !flash::UnitUnderWay(s.phase) && s.lastUnit)
        id = s.lastUnit->unitId;
    const QString next = m_session.waitingId(row);
    // A waiting code never hides the ID of a unit being worked on: with A1 on the port and A2
    // scanned, the cell reads "A1" until that unit is done with, then "next: A2".
    if (!next.isEmpty() && (id.isEmpty() || s.phase == flash::RunPhase::AwaitingId || !flash::UnitUnderWay(s.phase)))
        return QStringLiteral("next: ") + next;
    if (id.isEmpty() && s.phase == flash::RunPhase::AwaitingId && m_session.scansIds())
        return QStringLiteral("scan");
    // Where IDs are not scanned, the last unit's ID stays in view while the port waits for the
    // next.
    if (id.isEmpty() && s.lastUnit && s.phase == flash::RunPhase::AwaitingId)
        return s.lastUnit->unitId;
    return id;
}

// The order of the tests is the order of importance: the first that applies is the whole cell. The
// tooltip in data() can show several of these together.
QString PortTable::messageText(const SessionPort &p) const
{
    const flash::PortState &s = p.state;
    // A scan refused is said where the operator looks, until the row is scanned again.
    if (!p.scanNote.isEmpty())
        return p.scanNote;
    // What the port does now, when it waits for something; why it stopped, when it was stopped.
    if (s.phase == flash::RunPhase::AwaitingId && !s.waiting.isEmpty())
        return FirstLine(s.waiting);
    if (s.phase == flash::RunPhase::PortGone)
        return QStringLiteral("%1 has gone; awaited back").arg(s.device);
    // Comes before the general sentence below, so the port whose unit is missing from the report
    // names that unit, and the other finished ports say only why the station stopped.
    if (const QString note = recordNote(p); !note.isEmpty())
        return note;
    if (s.phase == flash::RunPhase::Finished && m_session.reportFault())
        return QStringLiteral("The station stopped: the report %1 cannot be written: %2.")
            .arg(m_session.reportFault()->path, m_session.reportFault()->why);
    if (s.phase == flash::RunPhase::Finished && s.stopped && s.end)
        return FirstLine(s.end->message);
    // With nothing to wait for or explain, the last unit's message stands, cut to its first line
    // to fit the row.
    return s.lastUnit ? FirstLine(s.lastUnit->message) : QString();
}

QString PortTable::cellText(int row, const SessionPort &p, int column) const
{
    const FlashFigures &f = p.figures;
    const flash::PortState &s = p.state;
    const std::optional<FlashOutcome> &last = s.lastUnit;
    switch (column) {
    case PortColumn:
        return p.port.port;
    case DeviceColumn:
        // Left blank when it would only repeat the port's name.
        return s.device == p.port.port ? QString() : s.device;
    case IdColumn:
        return idText(row, p);
    case StateColumn:
        // A port that ended by itself under a station that stopped for its report stopped with it.
        if (s.phase == flash::RunPhase::Finished && m_session.reportFault())
            return QStringLiteral("Stopped");
        return PhaseWords(s);
    case ProgressColumn:
        return p.progressed() ? QStringLiteral("%1 B (%2%)").arg(f.bytes).arg(Percent(f)) : QString();
    case RateColumn:
        // The rate is the average over the transfer so far, in units of 1000 bytes: 96000 bytes in
        // 10 s reads "9.6 kB/s". The test for seconds avoids dividing by zero at the start.
        return p.progressed() && f.seconds > 0
            ? QStringLiteral("%1 kB/s").arg(double(f.bytes) / f.seconds / 1000.0, 0, 'f', 1)
            : QString();
    case UpdatedColumn:
        return QString::number(p.counts.updated);
    case FailedColumn:
        return QString::number(p.counts.failed);
    case ResultColumn:
        if (!last)
            return {};
        return p.lastUnrecorded() ? ResultWords(last->result) + QStringLiteral(", not recorded") : ResultWords(last->result);
    case MessageColumn:
        return messageText(p);
    case TimeColumn:
        // A running clock gives the time of the unit on the port, otherwise the last unit's start
        // and end do. Both are in milliseconds: 83500 becomes "1:23".
        if (p.unitClock.isValid())
            return Duration(double(p.unitClock.elapsed()) / 1000.0);
        if (last && last->started.isValid() && last->ended.isValid())
            return Duration(double(last->started.msecsTo(last->ended)) / 1000.0);
        return {};
    }
    return {};
}

// Sample texts for FitColumns(), so that a column has room for long values before any appear and
// does not have to grow during a run. They are no limit, as the actual texts are measured too;
// columns without samples rely on those and the header.
QStringList PortTable::Widest(int column)
{
    switch (column) {
    case StateColumn: {
        QStringList out;
        flash::PortState s;
        for (flash::RunPhase phase : {flash::RunPhase::AwaitingDevice, flash::RunPhase::PortGone, flash::RunPhase::Transferring}) {
            s.phase = phase;
            out << PhaseWords(s);
        }
        return out;
    }
    case ProgressColumn: return {QStringLiteral("1048576 B (100%)")};
    case RateColumn: return {QStringLiteral("999.9 kB/s")};
    case UpdatedColumn:
    case FailedColumn: return {QStringLiteral("99999")};
    case ResultColumn:
        return {ResultWords(FlashResult::Interrupted), ResultWords(FlashResult::Updated) + QStringLiteral(", not recorded"),
                ResultWords(FlashResult::ResetTimeout)};
    case TimeColumn: return {QStringLiteral("99:59"), QStringLiteral("59.9 s")};
    case IdColumn: return {QStringLiteral("next: 2400000001")};
    default: return {};
    }
}

QVariant PortTable::data(const QModelIndex &index, int role) const
{
    // A view may still ask for a row that has gone, and port() is called with the row right after
    // this.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const SessionPort &p = m_session.port(index.row());
    const flash::PortState &s = p.state;
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return cellText(index.row(), p, column);
    case PercentRole:
        // Only the progress column answers, and only once there is progress; an invalid value
        // keeps "no transfer" apart from 0 %.
        return column == ProgressColumn && p.progressed() ? QVariant(Percent(p.figures)) : QVariant();
    case Qt::DecorationRole:
        // A refused scan is marked in the ID column, so it has to be tested before the line that
        // turns away all columns but the result's.
        if (column == IdColumn && p.scanRefused)
            return m_icons[std::size_t(flash::ResultMark::Bad)];
        if (column != ResultColumn || !s.lastUnit)
            return {};
        // Updated, but not on record: not the mark of a unit that is done with.
        if (p.lastUnrecorded())
            return m_icons[std::size_t(flash::ResultMark::Late)];
        return m_icons[std::size_t(flash::InfoOf(s.lastUnit->result).mark)];
    case Qt::TextAlignmentRole:
        // Figures are set to the right, so that their digits line up from row to row.
        if (column == RateColumn || column == UpdatedColumn || column == FailedColumn || column == TimeColumn)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ToolTipRole:
        switch (column) {
        case PortColumn:
            return p.port.isPath ? p.port.port : ostra::DescribePort(p.port.port);
        case DeviceColumn: {
            const std::optional<FlashOutcome> &last = s.lastUnit;
            if (last && !last->usbId.isEmpty())
                return QStringLiteral("%1, USB %2%3")
                    .arg(s.device, last->usbId,
                         last->serialNumber.isEmpty() ? QString() : QStringLiteral(", serial ") + last->serialNumber);
            return s.device;
        }
        case ProgressColumn:
            return p.progressed()
                ? QStringLiteral("frame %1 of %2, %3 resends").arg(p.figures.frame).arg(p.figures.frames).arg(p.figures.resends)
                : QVariant();
        case FailedColumn:
            return QStringLiteral("%1 failed, %2 interrupted").arg(p.counts.failed).arg(p.counts.interrupted);
        case ResultColumn:
        // Both columns share one tooltip. It gathers what the message cell has to choose between,
        // and gives the unit's or the stop's message in full where the cell shows its first line.
        case MessageColumn: {
            QStringList lines;
            if (!p.scanNote.isEmpty())
                lines << p.scanNote;
            if (s.phase == flash::RunPhase::PortGone)
                lines << QStringLiteral("%1 has gone; awaited back").arg(s.device);
            else if (s.phase == flash::RunPhase::AwaitingId && !s.waiting.isEmpty())
                lines << FirstLine(s.waiting);
            if (s.phase == flash::RunPhase::Finished && s.stopped && s.end)
                lines << s.end->message;
            else if (s.lastUnit)
                lines << QStringLiteral("Unit %1: %2").arg(s.lastUnit->unit).arg(s.lastUnit->message);
            if (const QString note = recordNote(p); !note.isEmpty())
                lines << note;
            return lines.isEmpty() ? QVariant() : QVariant(lines.join(QLatin1Char('\n')));
        }
        default:
            return {};
        }
    default:
        return {};
    }
}

QVariant PortTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Rows are numbered from 1 for the reader, while the model counts from 0.
    if (orientation == Qt::Vertical)
        return role == Qt::DisplayRole ? QVariant(section + 1) : QVariant();
    if (role != Qt::DisplayRole)
        return {};
    switch (section) {
    case PortColumn: return QStringLiteral("Port");
    case DeviceColumn: return QStringLiteral("Device");
    case IdColumn: return QStringLiteral("Unit ID");
    case StateColumn: return QStringLiteral("State");
    case ProgressColumn: return QStringLiteral("Progress");
    case RateColumn: return QStringLiteral("Rate");
    case UpdatedColumn: return QStringLiteral("Updated");
    case FailedColumn: return QStringLiteral("Failed");
    case ResultColumn: return QStringLiteral("Last result");
    case MessageColumn: return QStringLiteral("Message");
    case TimeColumn: return QStringLiteral("Unit time");
    }
    return {};
}

void FitColumns(QTableView *view, const PortTable &table)
{
    // Sets every width but the message column's, which is left as it is because its texts have no
    // useful widest. The widths fit the texts at the time of the call; longer ones that come later
    // need another call.
    const QFontMetrics metrics = view->fontMetrics();
    QHeaderView *header = view->horizontalHeader();
    // The text's margins in a cell, as the style draws them, and an icon's room.
    const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) + 8;
    for (int c = 0; c < ColumnCount; ++c) {
        if (c == MessageColumn)
            continue;
        // Starts from the header's own width, so a title is not cut off when all the texts under
        // it are shorter.
        int width = header->sectionSizeHint(c);
        QStringList texts = PortTable::Widest(c);
        for (int row = 0; row < table.rowCount(); ++row)
            texts << table.data(table.index(row, c), Qt::DisplayRole).toString();
        for (const QString &t : texts) {
            // Text alone is not the whole cell: the result column also holds its icon and the
            // progress column its bar, so their room is added to each text before the widest is
            // taken.
            int w = metrics.horizontalAdvance(t) + margins;
            if (c == ResultColumn)
                w += Readout::IconSide + 4;
            if (c == ProgressColumn)
                w += ProgressDelegate::BarWidth(metrics) + 6;
            width = std::max(width, w);
        }
        view->setColumnWidth(c, width);
    }
}

} // namespace station
