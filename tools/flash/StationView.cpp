/*
 * Shows the runs of a station on standard error and as JSON events. A listener for each port
 * copies what its run reports into that port's row, writes the JSON event where there is one, and
 * asks for a redraw. Printed lines and redraws share m_drawn, the number of rows above the cursor:
 * both move up by it before writing, so it must match the screen whenever control returns to the
 * event loop. After the station has ended, finish() leaves the rows standing and puts the table
 * under them.
 */
#include "StationView.h"

#include "Terminal.h"

#include "ConsoleText.h"
#include "UpdateController.h"

#include <algorithm>
#include <cmath>

namespace flash {

namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);
constexpr int BarWidth = 16;
// Fits the longest of the fixed state words, "transferring", at exactly 12 characters, so the bars
// line up.
constexpr int StateWidth = 12;

void Put(const QByteArray &bytes)
{
    ostra::WriteStream(ostra::StdStream::Err, bytes);
}

QString FirstLine(const QString &text)
{
    return text.section(QLatin1Char('\n'), 0, 0);
}

QString Units(long updated, long failed)
{
    return QStringLiteral("%1 updated, %2 failed").arg(updated).arg(failed);
}

// A kB is 1000 bytes here: 11520 bytes per second reads "11.5 kB/s".
QString Rate(double bytesPerSecond)
{
    return QStringLiteral("%1 kB/s").arg(bytesPerSecond / 1000.0, 0, 'f', 1);
}

} // namespace

// One port's run, told to its row.
class StationView::PortListener : public FlashListener {
public:
    PortListener(StationView &view, int index) : m_view(view), m_i(index) {}

    // Looked up by index on each call, because the constructor makes listeners while m_rows is
    // still growing and a stored reference could be left dangling.
    Row &row() { return m_view.m_rows[std::size_t(m_i)]; }

    void portState(const PortState &s) override
    {
        Row &r = row();
        // The figures are replaced only when a unit was counted or the phase moved on. Any other
        // state report leaves those of the last progress in place.
        if (s.counts.units != r.state.counts.units || s.phase != r.state.phase)
            r.f = s.figures;
        r.state = s;
        m_view.changed();
    }
    void stateChanged(const FlashFigures &f) override
    {
        Row &r = row();
        r.f = f;
        m_view.m_json.write("state", r.port, r.f);
        m_view.changed();
    }
    void message(Severity severity, const QString &text, bool own) override
    {
        m_view.print(m_i, severity, own ? OwnRemark(text) : text);
    }
    void progress(const QString &text, const FlashFigures &f) override
    {
        Row &r = row();
        r.f = f;
        m_view.m_json.write("progress", r.port, r.f);
        // With the step starting at -1, the first report is told even at 0%. After that 37%
        // belongs to step 3, and the next line comes when the percentage reaches 40.
        if (!m_view.m_live && !m_view.m_quiet && f.percent / 10 != r.plainStep) {
            // Without a terminal, every tenth of the file: several ports' lines would bury each other.
            r.plainStep = f.percent / 10;
            m_view.print(m_i, Severity::Info, text);
        }
        m_view.changed();
    }
    void resent(const FlashFigures &f) override
    {
        Row &r = row();
        r.f = f;
        m_view.m_json.write("resend", r.port, r.f);
        m_view.changed();
    }
    void portGone(const QString &, const FlashFigures &f) override
    {
        Row &r = row();
        r.f = f;
        m_view.m_json.write("port-gone", r.port, r.f);
        m_view.changed();
    }
    void portBack(const QString &, const FlashFigures &f) override
    {
        Row &r = row();
        r.f = f;
        m_view.m_json.write("port-back", r.port, r.f);
        m_view.changed();
    }
    void commandOutput(const QString &line, bool isError) override
    {
        m_view.print(m_i, isError ? Severity::Error : Severity::Info, line);
    }
    void unitEnded(const FlashOutcome &o) override
    {
        Row &r = row();
        // The next unit on this port starts its tenths afresh; otherwise a first report in the
        // same tenth as the last would go untold.
        r.plainStep = -1;
        if (!m_view.m_repeat)
            return;  // the port's end tells it
        r.f = o.figures;
        // The totals are those of the last portState(), not part of the outcome, so they are only
        // as recent as that call.
        const UnitCounts &c = r.state.counts;
        m_view.m_json.writeResult("unit", r.port, r.f, RecordResultName(o.result), o.exitCode, Told(o),
                                  {{"unit", o.unit}});
        const FlashFigures &f = o.figures;
        m_view.print(m_i, Severity::Info,
                     QStringLiteral("unit %1 %2: %3 frames, %4 bytes in %5 s, %6 resends (%7)")
                         .arg(o.unit)
                         .arg(QLatin1String(RecordResultName(o.result)))
                         .arg(f.frame)
                         .arg(f.bytes)
                         .arg(f.seconds, 0, 'f', 2)
                         .arg(f.resends)
                         .arg(Units(c.updated, c.notUpdated())));
    }
    void ended(const FlashOutcome &o) override
    {
        Row &r = row();
        r.f = o.figures;
        const UnitCounts &c = r.state.counts;
        // A repeating run has no single unit to stand for it, so its end event also carries how
        // many were updated and how many failed.
        if (m_view.m_repeat)
            m_view.m_json.writeResult("end", r.port, r.f, ResultName(o.result), o.exitCode, Told(o),
                                      {{"updated", c.updated}, {"failed", c.notUpdated()}});
        else
            m_view.m_json.writeResult("end", r.port, r.f, ResultName(o.result), o.exitCode, Told(o));
        m_view.changed();
    }

private:
    StationView &m_view;
    int m_i;
};

// Quiet rules out live rows from the start. The size test comes first so that an empty station is
// not asked for its common settings.
StationView::StationView(Station &station, bool live, bool quiet, JsonEvents &json)
    : m_station(station), m_live(live && !quiet), m_quiet(quiet),
      m_repeat(station.size() > 0 && station.common().repeat), m_json(json)
{
    m_redraw.setSingleShot(true);
    m_redraw.setInterval(RedrawInterval);
    connect(&m_redraw, &QTimer::timeout, this, &StationView::draw);
    for (int i = 0; i < station.size(); ++i) {
        Row r;
        r.port = station.portOf(i);
        r.state = station.stateOf(i);
        m_portWidth = std::max(m_portWidth, int(Printable(r.port).size()));
        m_rows.push_back(std::move(r));
        // The view owns the listeners and the station is handed plain pointers, which the
        // destructor takes back.
        m_listeners.push_back(std::make_unique<PortListener>(*this, i));
        station.setRunListener(i, m_listeners.back().get());
    }
    // Rows that do not fit on the screen could not be redrawn in place.
    if (m_live && int(m_rows.size()) >= Console::Lines())
        m_live = false;
}

// Runs before the members are destroyed, so the station lets go of the listeners while they still
// exist.
StationView::~StationView()
{
    for (int i = 0; i < m_station.size(); ++i)
        m_station.setRunListener(i, nullptr);
}

void StationView::message(Severity severity, const QString &text)
{
    // Row -1 means the text belongs to no port: it gets no prefix, and the names of all the rows
    // are passed along for escaping.
    print(-1, severity, OwnRemark(text));
}

void StationView::storeState(const store::SinkState &state)
{
    m_json.writeStore(state);
    // Every change goes to JSON, but a line is printed only when m_store has something to say. It
    // counts as an error, and so shows even in quiet mode, if the store is unreachable or full.
    if (const QString line = m_store.said(state); !line.isEmpty())
        message(state.reachable && !state.full() ? Severity::Info : Severity::Error, line);
}

void StationView::print(int row, Severity severity, const QString &text)
{
    if (m_quiet && severity != Severity::Error)
        return;
    QByteArray lines;
    const QString prefix = row >= 0 ? Printable(m_rows[std::size_t(row)].port) + QLatin1String(": ") : QString();
    // Each line of a longer text gets the prefix, so that a two-line message stays attributable
    // when other ports print in between.
    for (const QString &line : PrintableLines(text, names(row)).split(QLatin1Char('\n')))
        lines += ostra::StreamBytes(prefix + line) + '\n';
    printLines(lines);
}

QStringList StationView::names(int row) const
{
    QStringList out;
    for (int i = 0; i < int(m_rows.size()); ++i)
        if (row < 0 || i == row)
            out << m_rows[std::size_t(i)].port << m_rows[std::size_t(i)].state.device;
    return out;
}

QString StationView::endText(int row) const
{
    const Row &r = m_rows[std::size_t(row)];
    // Cut to the first line because both users, the live row and the table cell, have room for
    // only one.
    return r.state.end ? FirstLine(PrintableLines(Told(*r.state.end), names(row))) : QString();
}

void StationView::printLines(const QByteArray &lines)
{
    if (!m_live) {
        Put(lines);
        return;
    }
    // Above the rows: they are taken away, the lines printed, and the rows drawn again below them.
    QByteArray out;
    // With three rows drawn this sends "up 3", carriage return and "clear to the end of the
    // screen", which leaves the cursor where the first row was.
    if (m_drawn > 0)
        out += "\033[" + QByteArray::number(m_drawn) + "A\r\033[J";
    // Must be zero before draw(), which would otherwise move up and write the rows over the lines
    // just printed.
    m_drawn = 0;
    out += lines;
    Put(out);
    draw();
}

void StationView::changed()
{
    // A timer already running is left alone. Restarting it on each change would let a steady
    // stream of progress put the redraw off again and again.
    if (m_live && !m_redraw.isActive())
        m_redraw.start();
}

QString StationView::deviceShown(const Row &r)
{
    // A device that is the same as the port is not repeated. When that holds for all rows the
    // width comes out as 0 and rowText() drops the column.
    return r.state.device == r.port ? QString() : Printable(r.state.device);
}

QString StationView::StateWord(const Row &r)
{
    switch (r.state.phase) {
    case RunPhase::Made:
    case RunPhase::Opening: return QStringLiteral("opening");
    case RunPhase::AwaitingId: return QStringLiteral("awaiting ID");
    case RunPhase::AwaitingDevice: return QStringLiteral("waiting");
    case RunPhase::Transferring: return QStringLiteral("transferring");
    case RunPhase::PortGone: return QStringLiteral("port gone");
    case RunPhase::Ending:
    case RunPhase::RunningResetCommand:
    // From here on the phase says less than the protocol state, so the word is taken from the last
    // figures.
    case RunPhase::Finished: break;
    }
    return QString::fromLatin1(ostra::StateName(r.f.state));
}

QString StationView::rowText(int row, int deviceWidth) const
{
    const Row &r = m_rows[std::size_t(row)];
    QString text = Printable(r.port).leftJustified(m_portWidth) + QLatin1String("  ");
    if (deviceWidth > 0)
        text += deviceShown(r).leftJustified(deviceWidth) + QLatin1String("  ");
    const FlashFigures &f = r.f;
    if (r.state.end) {
        const FlashOutcome &o = *r.state.end;
        text += QString::fromLatin1(RecordResultName(o.result)).leftJustified(StateWidth) + QLatin1Char(' ');
        if (o.result == FlashResult::Updated && !m_repeat)
            text += QStringLiteral("%1 bytes in %2 s, %3 resends").arg(f.bytes).arg(f.seconds, 0, 'f', 2).arg(f.resends);
        else
            text += endText(row);
    } else {
        // The bar follows the bytes when the expected size is known, else the percentage. 3000 of
        // 12000 bytes gives 0.25 and 4 of 16 marks. The clamp keeps the unfilled part from getting
        // a negative length if more bytes are counted than expected.
        const double fraction = std::clamp(
            f.expected > 0 ? double(f.bytes) / double(f.expected) : f.percent / 100.0, 0.0, 1.0);
        const int filled = int(std::lround(fraction * BarWidth));
        // The average over the time so far; zero before any time has passed, which avoids a
        // division by zero.
        const double rate = f.seconds > 0 ? double(f.bytes) / f.seconds : 0;
        text += StateWord(r).leftJustified(StateWidth) + QLatin1String(" [") + QString(filled, QLatin1Char('#'))
            + QString(BarWidth - filled, QLatin1Char('-')) + QLatin1String("] ")
            + QStringLiteral("%1 B %2% %3, %4 resends").arg(f.bytes).arg(f.percent, 3).arg(Rate(rate)).arg(f.resends);
    }
    if (m_repeat)
        text += QLatin1String("  ") + Units(r.state.counts.updated, r.state.counts.notUpdated());
    return text;
}

void StationView::draw()
{
    // This draw already shows the latest state, so a redraw still pending would be wasted.
    m_redraw.stop();
    if (!m_live)
        return;
    // One physical line a row: a wrapped row could not be redrawn in place.
    const int room = std::max(Console::Columns() - 1, 10);
    // Measured anew for each draw, since a row's device can change with any portState().
    int deviceWidth = 0;
    for (const Row &r : m_rows)
        deviceWidth = std::max(deviceWidth, int(deviceShown(r).size()));
    QByteArray out;
    if (m_drawn > 0)
        out += "\033[" + QByteArray::number(m_drawn) + "A";
    // The old rows are overwritten rather than cleared first. The "\033[K" after each removes what
    // is left of a longer earlier text.
    for (int i = 0; i < int(m_rows.size()); ++i)
        out += '\r' + ostra::StreamBytes(rowText(i, deviceWidth).left(room)) + "\033[K\n";
    m_drawn = int(m_rows.size());
    Put(out);
}

void StationView::finish()
{
    // The rows stay as they ended, the table below them.
    draw();
    // The rows are given up to the screen: whatever is printed later goes below them instead of
    // moving up over them.
    m_drawn = 0;
    if (m_quiet)
        return;
    QStringList header{QStringLiteral("PORT"), QStringLiteral("RESULT")};
    if (m_repeat)
        header << QStringLiteral("UNITS");
    header << QStringLiteral("TIME") << QStringLiteral("FRAMES") << QStringLiteral("RESENDS") << QStringLiteral("MESSAGE");
    QList<QStringList> table{header};
    for (int i = 0; i < int(m_rows.size()); ++i) {
        const Row &r = m_rows[std::size_t(i)];
        const UnitCounts &c = r.state.counts;
        QStringList cells{Printable(r.port),
                          r.state.end ? QString::fromLatin1(RecordResultName(r.state.end->result)) : QStringLiteral("-")};
        if (m_repeat)
            cells << Units(c.updated, c.notUpdated());
        cells << QStringLiteral("%1 s").arg(r.f.elapsed, 0, 'f', 2) << QString::number(c.frames)
              << QString::number(c.resends) << endText(i);
        table << cells;
    }
    // The header is the first line of the table, so it counts towards the widths too.
    QList<int> widths(header.size(), 0);
    for (const QStringList &cells : table)
        for (int c = 0; c < cells.size(); ++c)
            widths[c] = std::max(widths[c], int(cells[c].size()));
    QByteArray out;
    for (const QStringList &cells : table) {
        QString line;
        for (int c = 0; c < cells.size(); ++c) {
            // Figures are set to the right: under RESENDS, seven wide, a "3" gets six spaces
            // before it. Comparing a cell with its header keeps the header line itself on the
            // left.
            const bool number = c > 1 && c < cells.size() - 1 && cells[c] != header[c] && header[c] != QLatin1String("UNITS");
            // The message is last and goes unpadded, so one long message does not widen the other
            // lines.
            const QString cell = c == cells.size() - 1 ? cells[c]
                : number ? cells[c].rightJustified(widths[c])
                         : cells[c].leftJustified(widths[c]);
            line += (c ? QLatin1String("  ") : QLatin1String("")) + cell;
        }
        out += ostra::StreamBytes(line.trimmed()) + '\n';
    }
    Put(out);
}

} // namespace flash
