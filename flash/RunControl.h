#pragma once
// What a run's parts that act on their own (the controller's reports, the watch over a unit) may ask
// of the run: its phase, an event for its lifecycle, the figures and a stop's facts as the unit
// stands, and the unit's end. The phase moves only in the run; the parts never hold it.

#include "FlashListener.h"
#include "RunPhase.h"
#include "RunTexts.h"
#include "RunUnit.h"

#include <QString>

namespace flash {

class RunControl {
public:
    virtual RunPhase phase() const = 0;
    // The event, taken by the run's lifecycle.
    virtual void on(RunEvent event) = 0;
    virtual FlashFigures figures() const = 0;
    // The facts every stop's words may need, as the unit stands now.
    virtual StopFacts facts(Stop stop) const = 0;
    // The unit ends with the words for `facts`, `more` after them (a wait or transfer under way is
    // stopped first); `last`: the run ends with it.
    virtual void endUnit(const StopFacts &facts, bool last, const QString &more) = 0;
    // The unit's end as the controller told it (already said).
    virtual void unitEndsTold(UnitEnding ending) = 0;
    // The port whose line failed is confirmed gone: told, with where the port stands.
    virtual void portWentAway() = 0;

protected:
    ~RunControl() = default;
};

} // namespace flash
