#include "PortTable.h"

#include "PortNames.h"
#include "PortReport.h"
#include "Results.h"

#include <QBrush>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

namespace station {

using flash::FlashFigures;
using flash::FlashOutcome;
using flash::FlashResult;
using flash::Severity;

QString PhaseWords(const flash::PortState &s)
{
    using flash::RunPhase;
    switch (s.phase) {
    case RunPhase::Made: return QStringLiteral("Ready");
    case RunPhase::AwaitingId: return QStringLiteral("Awaiting ID");
    case RunPhase::Opening: return QStringLiteral("Opening");
    case RunPhase::AwaitingDevice: return QStringLiteral("Awaiting device");
    case RunPhase::Transferring: return QStringLiteral("Transferring");
    case RunPhase::Ending:
    case RunPhase::RunningResetCommand: return QStringLiteral("Unit ended");
    case RunPhase::PortGone: return QStringLiteral("Port gone, awaited");
    case RunPhase::Finished: return s.stopped ? QStringLiteral("Stopped") : QStringLiteral("Done");
    }
    return {};
}

QString ResultWords(FlashResult result)
{
    return QString::fromLatin1(flash::InfoOf(result).words);
}

namespace {

using Mark = flash::ResultMark;

// Each mark has a shape of its own, cut out of it (a tick or a cross through a disc, "!" through a
// triangle, a square through a square), so that it reads without its colour.
QPixmap DrawMark(Mark mark, int side)
{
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
    const std::int64_t p = f.expected > 0 ? f.bytes * 100 / f.expected : f.percent;
    return int(std::clamp<std::int64_t>(p, 0, 100));
}

QString Duration(double seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds, 0, 'f', 1);
    const long s = long(seconds);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

QIcon ResultIcon(FlashResult result)
{
    QIcon icon;
    for (int side : {16, 24, 32, 48})
        icon.addPixmap(DrawMark(flash::InfoOf(result).mark, side));
    return icon;
}

// One port's run, told to its row.
class PortTable::RowListener : public flash::FlashListener {
public:
    RowListener(PortTable &table, int row) : m_table(table), m_row(row) {}

    void portState(const flash::PortState &s) override
    {
        Row &r = row();
        const bool newUnit = s.counts.units != r.state.counts.units || s.phase != r.state.phase;
        r.state = s;
        if (newUnit)
            r.f = s.figures;
        if (s.phase == flash::RunPhase::Transferring) {
            if (!r.unitClock.isValid())
                r.unitClock.start();
        } else {
            r.unitClock.invalidate();
        }
        m_table.changed(m_row);
    }
    // The window names no program: a remark is shown as it stands, whoever makes it.
    void message(Severity severity, const QString &text, bool) override { Q_EMIT m_table.said(m_row, severity, text); }
    void progress(const QString &, const FlashFigures &f) override
    {
        row().f = f;
        m_table.changed(m_row, Change::Figures);
    }
    void resent(const FlashFigures &f) override
    {
        row().f = f;
        m_table.changed(m_row, Change::Figures);
    }
    void commandOutput(const QString &line, bool isError) override
    {
        Q_EMIT m_table.said(m_row, isError ? Severity::Error : Severity::Info, line);
    }
    void unitEnded(const FlashOutcome &o) override { Q_EMIT m_table.unitEnded(m_row, o); }
    void ended(const FlashOutcome &o) override { Q_EMIT m_table.portEnded(m_row, o); }

private:
    Row &row() { return m_table.m_rows[std::size_t(m_row)]; }

    PortTable &m_table;
    int m_row;
};

PortTable::PortTable(QObject *parent) : QAbstractTableModel(parent)
{
    m_redraw.setSingleShot(true);
    m_redraw.setInterval(RedrawInterval);
    connect(&m_redraw, &QTimer::timeout, this, &PortTable::flush);
    m_clock.setInterval(std::chrono::milliseconds(500));
    connect(&m_clock, &QTimer::timeout, this, &PortTable::tick);
    for (FlashResult r : {FlashResult::Updated, FlashResult::PortError, FlashResult::Timeout, FlashResult::Interrupted})
        m_icons[std::size_t(flash::InfoOf(r).mark)] = ResultIcon(r);
}

PortTable::~PortTable()
{
    detach();
}

QString PortTable::DeviceBefore(const flash::StationPort &port)
{
    if (port.isPath)
        return port.port;
    const auto target = ostra::ResolvePortName(port.port);
    return target ? target->device : QString();
}

bool PortTable::addPort(const flash::StationPort &port)
{
    if (m_station || rowOfDevice(port) >= 0)
        return false;
    const int at = int(m_rows.size());
    beginInsertRows({}, at, at);
    Row r;
    r.port = port;
    r.deviceBefore = DeviceBefore(port);
    r.state.port = port.port;
    r.state.device = r.deviceBefore;
    m_rows.push_back(std::move(r));
    endInsertRows();
    return true;
}

int PortTable::rowOfDevice(const flash::StationPort &port) const
{
    // Two runs on one device would fight over it, whatever the names they came by.
    const QString key = flash::DeviceKey(port.port, port.isPath);
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].port.port == port.port || flash::DeviceKey(m_rows[i].port.port, m_rows[i].port.isPath) == key)
            return int(i);
    return -1;
}

void PortTable::removePort(int row)
{
    if (m_station || row < 0 || row >= int(m_rows.size()))
        return;
    beginRemoveRows({}, row, row);
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
}

void PortTable::movePort(int from, int to)
{
    const int n = int(m_rows.size());
    if (m_station || from < 0 || from >= n || to < 0 || to >= n || from == to)
        return;
    // beginMoveRows counts the destination before the move.
    beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
    Row r = std::move(m_rows[std::size_t(from)]);
    m_rows.erase(m_rows.begin() + from);
    m_rows.insert(m_rows.begin() + to, std::move(r));
    endMoveRows();
}

QList<flash::StationPort> PortTable::ports() const
{
    QList<flash::StationPort> out;
    for (const Row &r : m_rows)
        out << r.port;
    return out;
}

void PortTable::attach(flash::Station &station)
{
    detach();
    m_station = &station;
    for (int i = 0; i < int(m_rows.size()); ++i) {
        Row &r = m_rows[std::size_t(i)];
        r.state = station.stateOf(i);
        r.state.phase = flash::RunPhase::Opening;
        r.f = {};
        r.unitClock.invalidate();
        m_listeners.push_back(std::make_unique<RowListener>(*this, i));
        station.setRunListener(i, m_listeners.back().get());
    }
    station.setListener(this);
    m_clock.start();
    if (!m_rows.empty()) {
        changed(0);
        changed(int(m_rows.size()) - 1);
    }
}

void PortTable::detach()
{
    if (!m_station)
        return;
    for (int i = 0; i < m_station->size(); ++i)
        m_station->setRunListener(i, nullptr);
    m_station->setListener(nullptr);
    m_station = nullptr;
    m_listeners.clear();
    m_clock.stop();
    redrawNow();
}

flash::FlashListener &PortTable::listenerOf(int row) const
{
    return *m_listeners[std::size_t(row)];
}

flash::UnitCounts PortTable::totals() const
{
    flash::UnitCounts n;
    for (const Row &r : m_rows) {
        const flash::UnitCounts &c = r.state.counts;
        n.units += c.units;
        n.updated += c.updated;
        n.failed += c.failed;
        n.interrupted += c.interrupted;
        n.frames += c.frames;
        n.resends += c.resends;
    }
    return n;
}

void PortTable::message(Severity severity, const QString &text)
{
    Q_EMIT said(-1, severity, text);
}

void PortTable::Span::add(int row)
{
    first = first < 0 ? row : std::min(first, row);
    last = std::max(last, row);
}

void PortTable::changed(int row, Change change)
{
    m_dirty[int(change)].add(row);
    if (!m_redraw.isActive())
        m_redraw.start();
}

void PortTable::tick()
{
    for (int i = 0; i < int(m_rows.size()); ++i)
        if (m_rows[std::size_t(i)].unitClock.isValid())
            changed(i, Change::Clock);
}

void PortTable::redrawNow()
{
    m_redraw.stop();
    flush();
}

void PortTable::flush()
{
    // Each change repaints the cells it touches: a transfer's words, the bar and the rate alone.
    static constexpr std::pair<int, int> Columns[] = {{0, ColumnCount - 1}, {ProgressColumn, RateColumn},
                                                      {TimeColumn, TimeColumn}};
    bool any = false;
    for (int c = 0; c < 3; ++c) {
        Span &span = m_dirty[c];
        const int first = span.first, last = std::min(span.last, int(m_rows.size()) - 1);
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
    return parent.isValid() ? 0 : int(m_rows.size());
}

int PortTable::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString PortTable::cellText(const Row &r, int column) const
{
    const FlashFigures &f = r.f;
    const flash::PortState &s = r.state;
    const std::optional<FlashOutcome> &last = s.lastUnit;
    switch (column) {
    case PortColumn:
        return r.port.port;
    case DeviceColumn:
        return s.device == r.port.port ? QString() : s.device;
    case StateColumn:
        return PhaseWords(s);
    case ProgressColumn:
        return r.progressed() ? QStringLiteral("%1 B (%2%)").arg(f.bytes).arg(Percent(f)) : QString();
    case RateColumn:
        return r.progressed() && f.seconds > 0
            ? QStringLiteral("%1 kB/s").arg(double(f.bytes) / f.seconds / 1000.0, 0, 'f', 1)
            : QString();
    case UpdatedColumn:
        return QString::number(s.counts.updated);
    case FailedColumn:
        return QString::number(s.counts.failed);
    case ResultColumn:
        return last ? ResultWords(last->result) : QString();
    case MessageColumn:
        // What the port does now, when it waits for something; why it stopped, when it was stopped.
        if (s.phase == flash::RunPhase::AwaitingId && !s.waiting.isEmpty())
            return FirstLine(s.waiting);
        if (s.phase == flash::RunPhase::Finished && s.stopped && s.end)
            return FirstLine(s.end->message);
        return last ? FirstLine(last->message) : QString();
    case TimeColumn:
        if (r.unitClock.isValid())
            return Duration(double(r.unitClock.elapsed()) / 1000.0);
        if (last && last->started.isValid() && last->ended.isValid())
            return Duration(double(last->started.msecsTo(last->ended)) / 1000.0);
        return {};
    }
    return {};
}

QVariant PortTable::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Row &r = m_rows[std::size_t(index.row())];
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return cellText(r, column);
    case PercentRole:
        return column == ProgressColumn && r.progressed() ? QVariant(Percent(r.f)) : QVariant();
    case Qt::DecorationRole:
        if (column == ResultColumn && r.state.lastUnit)
            return m_icons[std::size_t(flash::InfoOf(r.state.lastUnit->result).mark)];
        return {};
    case Qt::TextAlignmentRole:
        if (column == RateColumn || column == UpdatedColumn || column == FailedColumn || column == TimeColumn)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ToolTipRole:
        switch (column) {
        case PortColumn:
            return r.port.isPath ? r.port.port : ostra::DescribePort(r.port.port);
        case DeviceColumn: {
            const std::optional<FlashOutcome> &last = r.state.lastUnit;
            if (last && !last->usbId.isEmpty())
                return QStringLiteral("%1, USB %2%3")
                    .arg(r.state.device, last->usbId,
                         last->serialNumber.isEmpty() ? QString() : QStringLiteral(", serial ") + last->serialNumber);
            return r.state.device;
        }
        case ProgressColumn:
            return r.progressed() ? QStringLiteral("frame %1 of %2, %3 resends").arg(r.f.frame).arg(r.f.frames).arg(r.f.resends)
                                  : QVariant();
        case FailedColumn:
            return QStringLiteral("%1 failed, %2 interrupted").arg(r.state.counts.failed).arg(r.state.counts.interrupted);
        case ResultColumn:
        case MessageColumn:
            if (r.state.phase == flash::RunPhase::Finished && r.state.stopped && r.state.end)
                return r.state.end->message;
            return r.state.lastUnit
                ? QStringLiteral("Unit %1: %2").arg(r.state.lastUnit->unit).arg(r.state.lastUnit->message)
                : QVariant();
        default:
            return {};
        }
    default:
        return {};
    }
}

QVariant PortTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Vertical)
        return role == Qt::DisplayRole ? QVariant(section + 1) : QVariant();
    if (role != Qt::DisplayRole)
        return {};
    switch (section) {
    case PortColumn: return QStringLiteral("Port");
    case DeviceColumn: return QStringLiteral("Device");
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

} // namespace station
