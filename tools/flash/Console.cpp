/*
 * Writes to the terminal and to programs that read stdout. Progress texts are stored with their
 * figures and drawn at a limited rate, while an ordinary message first settles the stored text, so
 * the last progress stands above it. JSON events are built in one reused buffer and handed to
 * StdoutLines, and nothing is built when that output is disabled. Console escapes control
 * characters in its texts before they reach stderr; Out and Err write their text as given.
 */
#include "Console.h"

#include "ConsoleScreen.h"
#include "ConsoleText.h"
#include "UpdateController.h"

#include <QByteArray>

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstring>
#include <vector>

namespace flash {

namespace {

constexpr auto DrawInterval = std::chrono::milliseconds(100);
constexpr auto PlainInterval = std::chrono::seconds(1);
constexpr int BarWidth = 20;

void Put(const QByteArray &bytes)
{
    ostra::WriteStream(ostra::StdStream::Err, bytes);
}

} // namespace

int Console::Columns()
{
    const int columns = ostra::StderrScreenSize().columns;
    return columns > 0 ? columns : 80;
}

int Console::Lines()
{
    const int lines = ostra::StderrScreenSize().lines;
    return lines > 0 ? lines : 24;
}

bool Console::StderrIsTerminal()
{
    return ostra::StderrTakesEscapes();
}

void Console::say(const QString &text, const QStringList &names)
{
    if (!m_quiet)
        print(text, names);
}

void Console::error(const QString &text, const QStringList &names) { print(text, names); }

void Console::print(const QString &text, const QStringList &names)
{
    // Without this the message would be appended to the unfinished bar line, and the last
    // throttled progress text would come after it.
    settle();
    Put(ostra::StreamBytes(PrintableLines(text, names)) + '\n');
}

void Console::progress(const QString &text, const FlashFigures &figures)
{
    if (m_quiet)
        return;
    // Shares the text's storage: no copy on the per-frame path.
    m_text = text;
    m_figures = figures;
    // Set before the rate test, so a text that is not drawn now is still drawn by settle().
    m_pending = true;
    const auto now = Clock::now();
    // The bar is redrawn by time alone. A plain line is added when the percentage changes, or once
    // a second has passed since the last one, which keeps a log short.
    if (m_style == Style::Bar) {
        if (now - m_lastDraw >= DrawInterval)
            draw();
    } else if (figures.percent != m_printedPercent || now - m_lastDraw >= PlainInterval) {
        draw();
    }
}

void Console::settle()
{
    // The pending text is drawn first because in bar style draw() sets m_liveShown, and the
    // newline below must then close that line.
    if (m_pending)
        draw();
    if (m_liveShown) {
        Put("\n");
        m_liveShown = false;
    }
}

void Console::draw()
{
    m_pending = false;
    m_lastDraw = Clock::now();
    m_printedPercent = m_figures.percent;
    const QByteArray text = ostra::StreamBytes(Printable(m_text));
    if (m_style == Style::Plain) {
        Put(text + '\n');
        return;
    }
    const FlashFigures &f = m_figures;
    const double rate = f.seconds > 0 ? double(f.bytes) / f.seconds : 0;
    const std::int64_t whole = f.expected > 0 ? f.expected : f.fileSize;
    char left[32] = "-:--";
    // Time left is the remaining bytes over the average rate: 60000 of 300000 bytes in 20 s is
    // 3000 bytes/s, so 240000 bytes take 80 s, shown as 1:20. With no rate yet, or more bytes sent
    // than the total, "-:--" stays.
    if (rate > 0 && whole >= f.bytes) {
        const long secs = std::lround(double(whole - f.bytes) / rate);
        std::snprintf(left, sizeof left, "%ld:%02ld", secs / 60, secs % 60);
    }
    char tail[96];
    const int tailLen = std::snprintf(tail, sizeof tail, " %.1f kB/s, %s left, %ld resend%s", rate / 1000.0, left,
                                      f.resends, f.resends == 1 ? "" : "s");
    // One physical line: a wrapped line could not be redrawn in place. The bar gives way first.
    const int room = Columns() - 1;
    // The 3 is the space and two brackets around the cells. With 80 columns, a text of 30 bytes
    // and a tail of 35, 79 - 30 - 35 - 3 leaves 11 cells; fewer than 5 drop the bar.
    int barWidth = std::min(BarWidth, room - int(text.size()) - tailLen - 3);
    if (barWidth < 5)
        barWidth = 0;
    char bar[BarWidth + 4] = "";
    if (barWidth > 0) {
        double fraction = f.expected > 0 ? double(f.bytes) / double(f.expected) : f.percent / 100.0;
        fraction = std::clamp(fraction, 0.0, 1.0);
        const int filled = int(std::lround(fraction * barWidth));
        bar[0] = ' ';
        bar[1] = '[';
        for (int i = 0; i < barWidth; ++i)
            bar[2 + i] = i < filled ? '#' : '-';
        bar[2 + barWidth] = ']';
        bar[3 + barWidth] = 0;
    }
    char line[512];
    int n = std::snprintf(line, sizeof line, "\r%s%s%s", text.constData(), bar, tail);
    // snprintf returns the length it wanted, not what fitted, so n is capped at 508, where the
    // three bytes of the erase sequence still fit.
    n = std::min<int>(n, int(sizeof line) - 4);
    if (room > 0 && n - 1 > room)
        n = 1 + room;
    // Never within a character's bytes (UTF-8 continuation bytes are 10xxxxxx).
    while (n > 1 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80)
        --n;
    // ESC [ K clears to the end of the line, so a shorter text leaves no remains of a longer one.
    // It may overwrite the final zero, which is why the length n is passed on with the bytes.
    std::memcpy(line + n, "\033[K", 3);
    n += 3;
    Put(QByteArray(line, n));
    m_liveShown = true;
}

void Out(const QString &text)
{
    ostra::WriteStream(ostra::StdStream::Out, text);
}

void Err(const QString &text)
{
    ostra::WriteStream(ostra::StdStream::Err, text);
}

namespace {

bool IsControl(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

void AppendEscaped(QString &out, QChar c)
{
    if (IsControl(c))
        out += QStringLiteral("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
    else
        out += c;
}

} // namespace

QString Printable(const QString &text)
{
    if (std::none_of(text.begin(), text.end(), IsControl))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (QChar c : text)
        AppendEscaped(out, c);
    return out;
}

QString PrintableLines(const QString &text, const QStringList &names)
{
    const auto breaks = [](const QString &n) { return n.contains(u'\n') || n.contains(u'\r'); };
    // A name with a line break forces the slow path even when the text holds no other control
    // character, since that break must be escaped rather than kept.
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return IsControl(c) && c != u'\n'; })
        && std::none_of(names.begin(), names.end(), breaks))
        return text;
    // Only a name with a line break in it needs finding: elsewhere escaping character by character
    // gives the same. A run says its texts with CR LF and CR made LF, so a name is looked for in
    // that form too, and shown as it is.
    struct Name {
        QString said, shown;
    };
    std::vector<Name> broken;
    for (const QString &n : names) {
        if (!breaks(n))
            continue;
        QString said = n;
        said.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
        broken.push_back({said, Printable(n)});
        if (said != n)
            broken.push_back({n, Printable(n)});
    }
    // The longest first: a port may be the beginning of its device's path.
    std::sort(broken.begin(), broken.end(), [](const Name &a, const Name &b) { return a.said.size() > b.said.size(); });
    QString out;
    out.reserve(text.size() + 16);
    // At each position a name is tried before the line break, so a break inside a name is escaped
    // and one outside is kept. Each entry of broken holds a break, so its length is not zero and i
    // moves on.
    for (qsizetype i = 0; i < text.size();) {
        const auto name = std::find_if(broken.cbegin(), broken.cend(),
                                       [&](const Name &n) { return QStringView(text).mid(i).startsWith(n.said); });
        if (name != broken.cend()) {
            out += name->shown;
            i += name->said.size();
        } else if (text[i] == u'\n') {
            out += u'\n';
            ++i;
        } else {
            AppendEscaped(out, text[i++]);
        }
    }
    return out;
}

// Returns the object still open, writing into m_line; the caller adds its own fields and must call
// end() before put().
ostra::JsonWriter JsonEvents::head(const char *event, const QString &port, const FlashFigures &f)
{
    m_line.clear();
    ostra::JsonWriter j(m_line);
    j.text("event", event)
        .text("port", port)
        .text("state", ostra::StateName(f.state))
        .number("bytes", f.bytes)
        .number("percent", f.percent)
        .number("frame", f.frame);
    if (f.frames > 0)
        j.number("frames", f.frames);
    else
        j.null("frames");
    j.number("line", f.line).number("resends", f.resends).fixed("elapsed", f.elapsed, 3);
    return j;
}

JsonEvents::JsonEvents(bool enabled) : m_enabled(enabled)
{
    if (m_enabled)
        m_out = std::make_unique<StdoutLines>();
}

JsonEvents::~JsonEvents() = default;

void JsonEvents::put(const QString &port, bool standing)
{
    m_out->put(m_line, port.toStdString(), standing);
}

void JsonEvents::write(const char *event, const QString &port, const FlashFigures &f)
{
    if (!m_enabled)
        return;
    head(event, port, f).end();
    put(port, std::strcmp(event, "progress") == 0 || std::strcmp(event, "resend") == 0);
}

void JsonEvents::writeResult(const char *event, const QString &port, const FlashFigures &f, const char *result,
                             int exitCode, const QString &message, std::initializer_list<Count> counts)
{
    if (!m_enabled)
        return;
    ostra::JsonWriter j = head(event, port, f);
    for (const Count &c : counts)
        j.number(c.key, c.value);
    j.text("result", result).number("exit", exitCode).text("message", message).end();
    put(port, false);
}

void JsonEvents::writeStore(const store::SinkState &state)
{
    if (!m_enabled)
        return;
    m_line.clear();
    ostra::JsonWriter j(m_line);
    j.text("event", "store")
        .boolean("reachable", state.reachable)
        .number("waiting", qint64(state.waiting))
        .number("bound", qint64(state.bound))
        .boolean("full", state.full())
        .number("delivered", state.delivered)
        .textOrNull("why", state.why);
    if (state.awaySince.isValid())
        j.text("away_since", state.awaySince.toString(Qt::ISODateWithMs));
    else
        j.null("away_since");
    j.end();
    // The store belongs to no port, so the line goes out under an empty port name.
    put(QString(), false);
}

QString StoreStatus::said(const store::SinkState &s)
{
    // An untried state leaves the members alone, so the first tried one still counts as first.
    if (!s.tried)
        return {};
    const bool first = !m_tried;
    // Compared before the members are overwritten below. The reason counts only while the store is
    // away, and a longer queue alone, say 3 waiting and then 4, is no change.
    const bool changed = first || s.reachable != m_reachable || s.full() != m_full || (!s.reachable && s.why != m_why);
    const bool wasAway = m_tried && !m_reachable;
    m_tried = true;
    m_reachable = s.reachable;
    m_full = s.full();
    m_why = s.why;
    // A store that answers from the start needs no word.
    if (!changed || (first && s.reachable && !s.full()))
        return {};
    if (s.reachable && wasAway)
        return s.text() + QStringLiteral(" (back)");
    return s.text();
}

QString OwnRemark(const QString &text)
{
    return QLatin1String("ostra-flash: ") + text;
}

QString Told(const FlashOutcome &outcome)
{
    return outcome.own ? OwnRemark(outcome.message) : outcome.message;
}

} // namespace flash
