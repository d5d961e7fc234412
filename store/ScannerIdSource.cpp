/*
 * Hands scanned codes to units, each code passing from m_waiting (by port) to m_held (by code) and
 * out again. offer() checks and stores a code, reserve() moves it to a unit, and commit() or
 * release() ends the hold, for the unit that has it only. One mutex covers both maps, so a code
 * changes place in one step as other threads see it.
 */
#include "ScannerIdSource.h"

namespace store {

// Anchored, the pattern AB[0-9] refuses XAB1. The raw text is kept to tell an empty pattern, which
// anchored would match only an empty code.
ScannerIdSource::ScannerIdSource(const QString &pattern, std::shared_ptr<RepeatGuard> guard)
    : m_patternText(pattern), m_pattern(QRegularExpression::anchoredPattern(pattern)), m_guard(std::move(guard))
{
}

QString ScannerIdSource::describe() const
{
    return m_patternText.isEmpty() ? QStringLiteral("scanner") : QStringLiteral("scanner, pattern ") + m_patternText;
}

QString ScannerIdSource::refusal(const QString &port, const QString &code) const
{
    if (code.isEmpty())
        return QStringLiteral("no code was read: scan the board's code again");
    // offer() has trimmed the ends, so a scanner's closing return is gone by now; a tab between
    // two codes run together is caught here.
    for (const QChar c : code)
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("the code read holds a control character: scan the board's code again");
    if (!m_patternText.isEmpty()) {
        if (!m_pattern.isValid())
            return QStringLiteral("the ID pattern %1 is no regular expression (%2): no code can be checked")
                .arg(m_patternText, m_pattern.errorString());
        if (!m_pattern.match(code).hasMatch())
            return QStringLiteral("\"%1\" is not an ID of this line: it does not match %2").arg(code, m_patternText);
    }
    if (const auto held = m_held.constFind(code); held != m_held.cend())
        return held->port == port ? QStringLiteral("\"%1\" is on the unit at this port now").arg(code)
                                  : QStringLiteral("\"%1\" is on the unit at %2 now").arg(code, held->port);
    // The map is keyed by port, hence the search. The same code scanned twice at one port passes.
    for (auto it = m_waiting.cbegin(); it != m_waiting.cend(); ++it)
        if (it.value() == code && it.key() != port)
            return QStringLiteral("\"%1\" waits for the next unit at %2 already").arg(code, it.key());
    return m_guard ? m_guard->refusal(code) : QString();
}

QString ScannerIdSource::offer(const QString &port, const QString &code)
{
    const QString id = code.trimmed();
    std::function<void(const QString &)> tell;
    {
        // Check and insert share one lock, or two ports could both get the same code accepted.
        std::lock_guard<std::mutex> hold(m_mutex);
        if (QString refused = refusal(port, id); !refused.isEmpty())
            return refused;
        m_waiting.insert(port, id);
        tell = m_offered;
    }
    // Called from a copy after the lock is released: a handler that calls reserve() would
    // otherwise block on m_mutex.
    if (tell)
        tell(port);
    return {};
}

QString ScannerIdSource::waiting(const QString &port) const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_waiting.value(port);
}

void ScannerIdSource::withdraw(const QString &port)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_waiting.remove(port);
}

void ScannerIdSource::setOffered(std::function<void(const QString &)> handler)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_offered = std::move(handler);
}

Reservation ScannerIdSource::reserve(const QString &port, const QString &unitUuid)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const auto waiting = m_waiting.constFind(port);
    if (waiting == m_waiting.cend())
        return {Reservation::Kind::Wait, {}, std::nullopt,
                QStringLiteral("waiting for the board's ID at %1: scan its code").arg(port)};
    const QString code = waiting.value();
    // Taken out before the second check, so a code refused there is gone and the port needs a new
    // scan.
    m_waiting.erase(waiting);
    // Checked again: a report learned since the offer may hold it now.
    if (QString refused = m_guard ? m_guard->refusal(code) : QString(); !refused.isEmpty())
        return {Reservation::Kind::Wait, {}, std::nullopt, refused};
    m_held.insert(code, Held{port, unitUuid});
    return {Reservation::Kind::Given, code, std::nullopt, {}};
}

QString ScannerIdSource::commit(const QString &value, const QString &unitUuid)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const auto held = m_held.constFind(value);
    if (held == m_held.cend())
        return QStringLiteral("ID %1 is on no unit").arg(value);
    if (held->unit != unitUuid)
        return QStringLiteral("ID %1 is on another unit than %2").arg(value, unitUuid);
    // Still under m_mutex until learn() is done, so no offer finds the code neither held nor
    // recorded. Without a guard it can be offered again at once.
    m_held.erase(held);
    if (m_guard)
        m_guard->learn(value);
    return {};
}

void ScannerIdSource::release(const QString &value, const QString &unitUuid)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const auto held = m_held.constFind(value);
    // A late release does no harm: if unit A gave the code up and unit B has it now, a second call
    // for A changes nothing. Nothing is learned, so the code can be scanned again.
    if (held != m_held.cend() && held->unit == unitUuid)
        m_held.erase(held);
}

} // namespace store
