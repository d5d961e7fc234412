/*
 * Splits each channel's bytes into lines, keeping the unfinished end of one call for the next.
 * Both channels draw on one budget; the first line over it ends the passing on until reset(), and
 * from then on only breaks are counted.
 */
#include "OutputLines.h"

#include <algorithm>
#include <cstring>

namespace flash {

void OutputLines::reset()
{
    for (Channel &c : m_channels)
        c = Channel{};
    m_lines = 0;
    m_bytes = 0;
    m_full = false;
    m_held = 0;
    m_heldErrors = false;
}

void OutputLines::take(const QByteArray &bytes, bool isError, bool flush, const Line &line)
{
    Channel &c = m_channels[isError ? 1 : 0];
    const char *p = bytes.constData();
    const char *const end = p + bytes.size();
    while (!m_full) {
        // The next line: up to its break, or cut at its longest, or the channel's last.
        const qsizetype room = LongestLine - c.partial.size();
        const char *limit = p + std::min<qsizetype>(end - p, room);
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(limit - p)));
        // No break within the longest line: with 4000 bytes kept, 96 more fill it, and it goes out
        // as it is.
        const bool cut = !nl && limit - p == room;
        if (!nl && !cut) {
            c.partial.append(p, limit - p);
            p = end;
            if (!flush || c.partial.isEmpty())
                return;
        }
        const char *stop = nl ? nl : cut ? limit : end;
        QByteArray whole = c.partial;
        whole.append(p, stop - p);
        c.partial.clear();
        p = nl ? nl + 1 : stop;
        if (whole.endsWith('\r'))
            whole.chop(1);
        // A line over the budget is held whole, not shortened: with 65,000 bytes used, one of 600
        // is held though 536 would fit.
        if (m_lines >= MaxLines || m_bytes + whole.size() > MaxBytes) {
            m_full = true;
            ++m_held;
            m_heldErrors = m_heldErrors || isError;
            break;
        }
        ++m_lines;
        m_bytes += whole.size();
        line(whole, isError);
        if (p == end && !(flush && !c.partial.isEmpty()))
            return;
    }
    hold(c, p, end, isError, flush);
}

// Over the budget: lines are counted as their breaks go by, and nothing is kept.
void OutputLines::hold(Channel &c, const char *from, const char *end, bool isError, bool flush)
{
    // The other channel may have had a line begun when the budget ran out: its text is dropped,
    // but the line still counts once it ends.
    if (!c.partial.isEmpty()) {
        c.partial.clear();
        c.heldLine = true;
    }
    const long long breaks = std::count(from, end, '\n');
    if (breaks > 0) {
        // A line begun before the first break ends there; every break ends one line.
        m_held += breaks;
        m_heldErrors = m_heldErrors || isError;
        // Text after the last break opens another line: "ab\ncd" counts one and leaves one open.
        c.heldLine = end[-1] != '\n';
    } else if (from != end) {
        c.heldLine = true;
    }
    if (flush && c.heldLine) {
        ++m_held;
        m_heldErrors = m_heldErrors || isError;
        c.heldLine = false;
    }
}

QString OutputLines::HeldText(long long lines)
{
    QString digits = QString::number(lines);
    // From the right, so earlier positions stay valid: 1234567 gets its commas at 4, then at 1.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return QStringLiteral("... %1 more line%2 from the reset command").arg(digits, lines == 1 ? "" : "s");
}

} // namespace flash
