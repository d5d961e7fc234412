/*
 * Carries one unit's identity and image from its start to its settlement. newUnit() clears the
 * last unit's data, ask() reserves an ID and hands the patched image to the patcher, fill() copies
 * the results to the record, and settle() or giveBack() ends the hold on the ID. fill() has to
 * come before settle(), which empties m_id.
 */
#include "UnitTicket.h"

#include "HexPatcher.h"
#include "PatchedImage.h"

#include <QUuid>

#include <utility>

namespace flash {

using Kind = store::Reservation::Kind;

UnitTicket::UnitTicket(const FlashSettings &s)
    : m_ids(s.ids), m_plan(s.plan), m_port(s.port), m_fileImageSha256(s.imageSha256)
{
    // It repacks itself when the plan was laid out for repacking.
    if (m_plan)
        m_patcher = std::make_unique<ostra::THexPatcher>(*m_plan);
}

UnitTicket::~UnitTicket() = default;

ostra::IHexFrameSource *UnitTicket::frameSource() const { return m_patcher.get(); }

void UnitTicket::newUnit()
{
    m_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_id.clear();
    m_patch.clear();
    m_imageSha256.clear();
}

UnitTicket::Asked UnitTicket::ask()
{
    Asked asked;
    std::optional<std::uint64_t> number;
    if (m_ids) {
        const store::Reservation r = m_ids->reserve(m_port, m_uuid);
        asked.kind = r.kind;
        asked.why = r.why;
        // After newUnit(), leaving here keeps m_id empty, so a later settle() has nothing to
        // release.
        if (r.kind != Kind::Given)
            return asked;
        m_id = asked.id = r.value;
        number = r.number;
    }
    m_imageSha256 = m_fileImageSha256;
    if (!m_plan)
        return asked;
    ostra::TUnitPatch unit;
    // m_id is already set at this point, so settle(false) still releases the ID of a unit whose
    // image failed.
    if (!m_plan->prepareUnit({m_id, number}, unit, asked.why)) {
        asked.kind = Kind::Failed;
        return asked;
    }
    m_patcher->setUnit(unit);
    m_patch = unit.patchText();
    m_imageSha256 = unit.imageSha256();
    return asked;
}

void UnitTicket::fill(FlashOutcome &o, std::uint64_t framesSent) const
{
    o.uuid = m_uuid;
    o.unitId = m_id;
    if (framesSent > 0)
        o.patch = m_patch;
    if (o.result == FlashResult::Updated)
        o.imageSha256 = QString::fromLatin1(m_imageSha256);
}

QString UnitTicket::settle(bool updated)
{
    if (!m_ids || m_id.isEmpty())
        return {};
    // m_id is emptied before the source is called, so a second settle() or a giveBack() for this
    // unit does nothing.
    const QString id = std::exchange(m_id, QString());
    if (!updated) {
        m_ids->release(id, m_uuid);
        return {};
    }
    const QString why = m_ids->commit(id, m_uuid);
    return why.isEmpty() ? QString() : QStringLiteral("\nthe unit's ID %1 could not be kept as used: %2").arg(id, why);
}

void UnitTicket::giveBack()
{
    if (m_ids && !m_id.isEmpty())
        m_ids->release(std::exchange(m_id, QString()), m_uuid);
}

} // namespace flash
