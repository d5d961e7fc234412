#pragma once
// Who a unit is within its run: its UUID, given when it begins; the ID reserved for it from the
// run's source; the image made for it from the plan, which the ticket's patcher sends. The ID is
// settled once, when what follows the unit is decided: committed when the unit ended updated, before
// its record is written (a crash between them loses a record, never gives an ID twice), else released
// for a later unit. A unit cut off by its run's end gives its ID back.

#include "FlashListener.h"
#include "FlashSettings.h"

#include "IdSource.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace ostra {
class IHexFrameSource;
class THexPatcher;
}

namespace flash {

class UnitTicket {
public:
    // From `settings`: the port, the ID source (absent: units have none), the plan (absent: every
    // unit gets the file's image, whose digest is the settings' imageSha256).
    explicit UnitTicket(const FlashSettings &settings);
    ~UnitTicket();
    UnitTicket(const UnitTicket &) = delete;
    UnitTicket &operator=(const UnitTicket &) = delete;

    // What sends each unit its own image; null without a plan (the file's records go as they stand).
    ostra::IHexFrameSource *frameSource() const;

    // A fresh unit: a new UUID, no ID, no image yet.
    void newUnit();
    const QString &uuid() const { return m_uuid; }

    struct Asked {
        store::Reservation::Kind kind = store::Reservation::Kind::Given;
        QString id;   // the ID given, also when its image cannot be made (Failed); empty without a source
        QString why;  // Wait, Failed: in words
    };
    // The unit's ID, asked of the source (Given at once without one), and its image laid out.
    // Failed: none to give, or the one given does not fit the image (no later one would either);
    // it goes back when the unit is settled.
    Asked ask();

    // What the unit's record keeps of it: its UUID and ID; what was written into its image, once it
    // took frames; the image's digest, once it ended updated.
    void fill(FlashOutcome &outcome, std::uint64_t framesSent) const;
    // The unit has ended: its ID committed (`updated`) or released. Empty, or the words to add to the
    // unit's message when the commit could not be kept.
    QString settle(bool updated);
    // The unit was cut off: its ID, if it holds one, goes back.
    void giveBack();

private:
    const std::shared_ptr<store::IdSource> m_ids;
    const std::shared_ptr<const ostra::TPatchPlan> m_plan;  // outlives the patcher
    const QString m_port;
    const QByteArray m_fileImageSha256;
    std::unique_ptr<ostra::THexPatcher> m_patcher;

    QString m_uuid;
    QString m_id;             // held until settled
    QString m_patch;          // what its image gets written, as recorded
    QByteArray m_imageSha256; // of the image it is sent
};

} // namespace flash
