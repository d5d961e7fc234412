/*
 * Turns the text of the ID options into checked values, or into a message that says what is wrong.
 * The two number options share one digit check and differ in their lowest value. The list option
 * goes through ReadIdList, which reads the whole file before it judges the lines one by one.
 * Results are handed back through pointers, and an empty string means success.
 */
#include "IdOptions.h"

#include "SharedReadFile.h"

#include <QHash>

#include <limits>

namespace store {

namespace {

bool WholeNumber(const QString &text, std::uint64_t *value)
{
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so anything longer is
    // refused, even when it is padded with leading zeros.
    if (text.isEmpty() || text.size() > 20)
        return false;
    // Plain digits alone pass: "+5", "-1" and " 5" are refused here, whatever the conversion below
    // would make of them.
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    bool ok = false;
    // Twenty digits can still be too large: 99999999999999999999 passes the length check and fails
    // here through ok.
    const qulonglong n = text.toULongLong(&ok, 10);
    if (ok)
        *value = n;
    return ok;
}

QString CheckNumber(const char *option, const QString &text, std::uint64_t lowest, std::uint64_t *value)
{
    // Parsed into a local, so a refused text leaves the caller's value as it was. With lowest 1,
    // "0" parses well and is still refused.
    std::uint64_t n = 0;
    if (!WholeNumber(text, &n) || n < lowest)
        return QStringLiteral("%1 takes a whole number from %2 to %3, not \"%4\"")
            .arg(QLatin1String(option))
            .arg(lowest)
            .arg(std::numeric_limits<std::uint64_t>::max())
            .arg(text);
    *value = n;
    return {};
}

} // namespace

QString CheckIdStart(const QString &text, std::uint64_t *start)
{
    return CheckNumber("--id-start", text, 0, start);
}

QString CheckIdStep(const QString &text, std::uint64_t *step)
{
    return CheckNumber("--id-step", text, 1, step);
}

QString CheckIdList(const QString &path, QStringList *values)
{
    // ReadIdList needs a list to fill, while values may be null here; the caller's list also stays
    // untouched when the file is refused.
    QStringList read;
    const QString problem = ReadIdList(path, &read);
    if (!problem.isEmpty())
        return QStringLiteral("--id-list: ") + problem;
    if (values)
        *values = read;
    return {};
}

QString CheckIdPattern(const QString &text, QRegularExpression *pattern)
{
    // Checked as written, so that the place named is the operator's; anchored only once whole (a
    // stray ")" would otherwise close the anchor's group).
    if (const QRegularExpression raw(text); !raw.isValid())
        return QStringLiteral("--id-pattern: \"%1\" is no regular expression: %2 (at character %3)")
            .arg(text, raw.errorString())
            .arg(raw.patternErrorOffset() + 1);
    // The anchoring wraps the whole pattern in a group, so "A|B" matches "A" or "B" and not the
    // "A" within "AX".
    const QRegularExpression re(QRegularExpression::anchoredPattern(text));
    if (pattern)
        *pattern = re;
    return {};
}

QString ReadIdList(const QString &path, QStringList *values)
{
    // Cleared first, then filled line by line: after a refusal it may hold the IDs that stood
    // before the bad line, so callers must go by the returned text.
    values->clear();
    ostra::SharedReadFile file;
    if (const auto refused = file.open(path))
        return QStringLiteral("the ID list %1 cannot be read: %2").arg(path, ostra::WithCode(*refused));
    QByteArray bytes;
    char chunk[64 * 1024];
    for (;;) {
        ostra::SystemError why;
        const qint64 got = file.read(chunk, sizeof chunk, &why);
        if (got < 0)
            return QStringLiteral("the ID list %1 cannot be read: %2").arg(path, ostra::WithCode(why));
        if (got == 0)
            break;
        bytes.append(chunk, got);
    }
    QList<QByteArray> lines = bytes.split('\n');
    // The newline that ends the last line opens no line of its own.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QHash<QString, int> lineOf;
    for (int i = 0; i < lines.size(); ++i) {
        // Trimmed before the comparison, so "A" and "A " count as the same ID given twice.
        const QString value = QString::fromUtf8(lines.at(i)).trimmed();
        if (value.isEmpty())
            return QStringLiteral("the ID list %1: line %2 is empty (one ID a line, no empty lines)").arg(path).arg(i + 1);
        if (const auto seen = lineOf.constFind(value); seen != lineOf.cend())
            return QStringLiteral("the ID list %1: \"%2\" stands twice, on lines %3 and %4 (each ID is given once)")
                .arg(path, value)
                .arg(*seen)
                .arg(i + 1);
        lineOf.insert(value, i + 1);
        values->append(value);
    }
    if (values->isEmpty())
        return QStringLiteral("the ID list %1 holds no IDs").arg(path);
    return {};
}

} // namespace store
