/*
 * Checks an identity setup and turns it into the ID source and image plan that the flash settings
 * carry. CheckIdentity() looks at the values and how they go together; ApplyIdentity() reads the
 * patch and checksum rules again, collects the IDs already used, opens the source and then lays
 * out the plan. Each step reports failure as a text, and an empty text means success.
 */
#include "UnitIdentity.h"

#include "CounterIdSource.h"
#include "IdOptions.h"
#include "ListIdSource.h"
#include "PatchedImage.h"
#include "RecordedIds.h"
#include "ScannerIdSource.h"
#include "SqlLink.h"
#include "StoreIds.h"
#include "StoreQueries.h"
#include "UnitReport.h"

#include <stdexcept>

namespace flash {

namespace {

// Stops at the first value that does not parse, with the parser's reason. The rules are then
// checked as a whole set, since a rule that is fine alone may not fit with the others.
QString ReadRules(const IdentitySetup &setup, ostra::TPatchRules &rules)
{
    QString why;
    for (const QString &value : setup.patches) {
        ostra::TPatchRule rule;
        if (!ostra::ParsePatchRule(value, rule, why))
            return why;
        rules.patches << rule;
    }
    for (const QString &value : setup.crcs) {
        ostra::TCrcRule rule;
        if (!ostra::ParseCrcRule(value, rule, why))
            return why;
        rules.crcs << rule;
    }
    return ostra::CheckPatchRules(rules);
}

} // namespace

QString CheckIdentity(const IdentitySetup &setup)
{
    ostra::TPatchRules rules;
    if (const QString why = ReadRules(setup, rules); !why.isEmpty())
        return why;
    // Checksum rules pass without an ID source, as they do not need an ID to write.
    if (!setup.patches.isEmpty() && setup.from == IdFrom::None)
        return QStringLiteral("--patch writes the unit's ID: give where IDs come from (--id-counter or --id-list)");
    // `start` and `step` are optionals, so what is tested is whether they were given: a start of 0
    // is refused here as well.
    if (setup.from != IdFrom::Counter && setup.from != IdFrom::Store && (setup.start || setup.step))
        return QStringLiteral("--id-start and --id-step go with --id-counter");
    if (setup.from == IdFrom::Store && setup.step)
        return QStringLiteral("--id-step goes with a counter file: a counter of the store steps by 1");
    if (setup.from == IdFrom::Store && setup.file.trimmed().isEmpty())
        return QStringLiteral("--id-counter store:NAME wants the counter's name");
    if (setup.from == IdFrom::List)
        return store::CheckIdList(setup.file);
    if (setup.from == IdFrom::Scanner)
        return store::CheckIdPattern(setup.pattern);
    return {};
}

// "store:line1" gives the name "line1". A bare "store:" is still taken as a store's counter, with
// an empty name that CheckIdentity() refuses; any other value leaves `setup` untouched.
bool ReadStoreCounter(const QString &value, IdentitySetup &setup)
{
    static const QLatin1String prefix("store:");
    if (!value.startsWith(prefix))
        return false;
    setup.from = IdFrom::Store;
    setup.file = value.mid(prefix.size());
    return true;
}

QString ApplyIdentity(const IdentitySetup &setup, const QString &reportPath, const std::optional<store::StoreTarget> &target,
                      FlashSettings &s, Identity &identity)
{
    // Cleared first, so that a failure further down leaves no source from an earlier call in
    // `identity`. The settings get their source only after it has opened.
    identity = Identity{};
    ostra::TPatchRules rules;
    if (const QString why = ReadRules(setup, rules); !why.isEmpty())
        return why;

    if (setup.from != IdFrom::None) {
        store::RecordedUnits recorded;
        // A report that cannot be read stops the setup: without its IDs, a repeat could not be
        // recognised.
        if (!reportPath.isEmpty())
            if (const QString why = store::ReadRecordedUnits(reportPath, &recorded); !why.isEmpty())
                return why;
        QString where = reportPath;
        // The store's IDs never repeat (its ids table refuses a second unit with one); any other
        // source's are checked against the whole line's units too, as the store had them at the start.
        if (target && setup.from != IdFrom::Store && !setup.allowRepeat) {
            // Opened with Create::Never, since this is only a lookup. The IDs are read if the link
            // opened, and a fault in either step ends the setup with its message.
            store::SqlLink link(*target, QStringLiteral("query"));
            QSet<QString> line;
            std::optional<store::StoreFault> f = link.open(store::SqlLink::Create::Never);
            if (!f)
                f = store::ReadUpdatedIds(link, &line);
            if (f)
                return f->message();
            recorded.updatedIds.unite(line);
            where = QStringLiteral("%1 or the store %2").arg(reportPath, target->shown());
        }
        // Holds the used IDs as they were read just now, and is handed to the counter, list and
        // scanner sources. The store's counter goes without it.
        auto guard = std::make_shared<store::RepeatGuard>(where, recorded.updatedIds, setup.allowRepeat);
        QString why;
        switch (setup.from) {
        case IdFrom::None:
            break;
        case IdFrom::Counter:
            identity.ids = store::CounterIdSource::open({setup.file, setup.start.value_or(1), setup.step}, guard, &why);
            break;
        case IdFrom::List:
            identity.ids = store::ListIdSource::open(setup.file, guard, &why);
            break;
        case IdFrom::Scanner: {
            QRegularExpression pattern;
            if (const QString bad = store::CheckIdPattern(setup.pattern, &pattern); !bad.isEmpty())
                return bad;
            // Kept under both pointers: `scanner` keeps the concrete type within reach, `ids`
            // serves the runs like any other source.
            identity.scanner = std::make_shared<store::ScannerIdSource>(setup.pattern, guard);
            identity.ids = identity.scanner;
            break;
        }
        case IdFrom::Store: {
            if (!target)
                return QStringLiteral("IDs from the store's counter %1 want the line's store: give it with --store")
                    .arg(setup.file);
            const RecordContext context = RecordContext::OfThisProcess();
            store::StoreIds::Options options;
            // Passed on without a default, unlike the counter file's 1, so that the store can tell
            // a missing start from a given one.
            options.createFirst = setup.start;
            identity.ids = store::StoreIds::open(*target, setup.file, context.station, context.program, &why, options);
            if (!identity.ids && !setup.start && why.contains(QLatin1String("has no counter")))
                why += QStringLiteral(", or give --id-start N to make it with N as its first number");
            break;
        }
        }
        // A null source is the sign of failure for the counter, list and store cases alike, with
        // `why` filled by their open().
        if (!identity.ids)
            return why;
        identity.lost = identity.ids->lostAtOpen();
    }
    s.ids = identity.ids;

    // The image each unit receives: its digest always, the IDs and checksums written into it when asked.
    s.plan.reset();
    s.imageSha256.clear();
    // Without content, or with a check that is not clean, no plan can be laid out. That is no
    // error when nothing is to be written: the digest just stays empty.
    if (!s.facts || !s.facts->content || (s.check && !s.check->clean()))
        return rules.isEmpty() ? QString()
                               : QStringLiteral("writing into the image needs the file checked and kept whole");
    try {
        auto plan = std::make_shared<const ostra::TPatchPlan>(*s.facts->content, rules, s.repackData);
        // With no rules the image is the same for every unit, so it is prepared once with an empty
        // ID for its digest and the plan is not kept. With rules the plan goes into the settings
        // and the shared digest stays empty.
        if (rules.isEmpty()) {
            ostra::TUnitPatch unit;
            QString why;
            if (plan->prepareUnit({}, unit, why))
                s.imageSha256 = unit.imageSha256();
        } else {
            s.plan = std::move(plan);
        }
    } catch (const std::exception &e) {
        // Exceptions thrown while the plan is made end here, so callers have just the returned
        // text to check.
        return QString::fromLocal8Bit(e.what());
    }
    return {};
}

} // namespace flash
