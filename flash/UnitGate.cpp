/*
 * Puts a hold in front of an ID source: reserve() answers Wait while a reason is set, and
 * otherwise passes the request on. The mutex guards the reason alone.
 */
#include "UnitGate.h"

namespace flash {

void UnitGate::hold(const QString &why)
{
    std::lock_guard lock(m_mutex);
    m_held = why;
}

void UnitGate::open()
{
    std::lock_guard lock(m_mutex);
    m_held.clear();
}

bool UnitGate::held() const
{
    std::lock_guard lock(m_mutex);
    return !m_held.isEmpty();
}

// The lock is dropped before the source is asked, so a slow reservation does not block hold(),
// open() or held().
store::Reservation UnitGate::reserve(const QString &port, const QString &unitUuid)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_held.isEmpty())
            return {store::Reservation::Kind::Wait, {}, std::nullopt, m_held};
    }
    if (!m_ids)
        return {store::Reservation::Kind::Given, {}, std::nullopt, {}};
    return m_ids->reserve(port, unitUuid);
}

// Not subject to the hold: a unit that already has its ID can still commit or release it.
QString UnitGate::commit(const QString &value, const QString &unitUuid)
{
    return m_ids ? m_ids->commit(value, unitUuid) : QString();
}

void UnitGate::release(const QString &value, const QString &unitUuid)
{
    if (m_ids)
        m_ids->release(value, unitUuid);
}

} // namespace flash
