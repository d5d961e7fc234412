/*
 * Moves a station's setup to and from a stored profile and checks its store. TakeProfile lays a
 * profile over a setup, ProfileOf writes a setup out as one, and RunsProfile tells whether the two
 * still describe the same run. Paths are compared and written in absolute form, so a relative
 * spelling of the same file makes no difference. The functions keep no state of their own; the
 * caller holds the setup.
 */
#include "StationSetup.h"

#include <QFileInfo>


namespace station {

namespace {

// An empty path stays empty, so "none" is not turned into a location under the current directory.
QString Absolute(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

// With IDs from a store, `file` is a counter's name, yet both sides go through the same
// conversion, so equal names still match.
bool SameIdentity(const flash::IdentitySetup &a, const flash::IdentitySetup &b)
{
    return a.from == b.from && Absolute(a.file) == Absolute(b.file) && a.start == b.start && a.step == b.step
        && a.pattern == b.pattern && a.allowRepeat == b.allowRepeat && a.patches == b.patches && a.crcs == b.crcs;
}

// Two stores are the same when they lead to the same place, however typed.
bool SameStore(const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() == b.isEmpty();
    QString problem;
    const auto x = store::ParseStoreUrl(a, &problem), y = store::ParseStoreUrl(b, &problem);
    // Text that does not parse has no parts to compare, so it equals only the very same text.
    if (!x || !y)
        return a == b;
    return x->kind == y->kind && x->path == y->path && x->user == y->user && x->host == y->host && x->port == y->port
        && x->database == y->database && x->sslmode == y->sslmode;
}

} // namespace

// `target` is written only when a store is given and every check passes; otherwise it keeps what
// it held, so pass it in empty.
QString StoreProblem(const StationSetup &s, std::optional<store::StoreTarget> *target)
{
    if (s.store.trimmed().isEmpty()) {
        if (s.identity.from == flash::IdFrom::Store)
            return QStringLiteral("IDs from the store's counter %1 want the line's store: give it").arg(s.identity.file);
        return {};
    }
    QString problem;
    const auto parsed = store::ParseStoreUrl(s.store.trimmed(), &problem);
    if (!parsed)
        return QStringLiteral("the store %1").arg(problem);
    // The record reaches the store from the local disk only: the report first, its queue beside it.
    if (s.report.isEmpty())
        return QStringLiteral("the store takes each unit's record after the report has it on the disk: choose a "
                              "report (the records that wait for the store are kept beside it)");
    if (target)
        *target = parsed;
    return {};
}

QString ShownStore(const QString &typed)
{
    // Text that does not parse cannot be stripped of its user part, so with an "@" in it nothing
    // is shown at all.
    QString problem;
    if (const auto parsed = store::ParseStoreUrl(typed.trimmed(), &problem))
        return parsed->shown();
    return typed.contains(QLatin1Char('@')) ? QString() : typed.trimmed();
}

flash::ProfileMode ProfileModeOf(Mode mode)
{
    switch (mode) {
    case Mode::Once: return flash::ProfileMode::Once;
    case Mode::Repeat: return flash::ProfileMode::Repeat;
    case Mode::Count: return flash::ProfileMode::Count;
    }
    return flash::ProfileMode::Once;
}

Mode ModeOfProfile(flash::ProfileMode mode)
{
    switch (mode) {
    case flash::ProfileMode::Once: return Mode::Once;
    case flash::ProfileMode::Repeat: return Mode::Repeat;
    case flash::ProfileMode::Count: return Mode::Count;
    }
    return Mode::Once;
}

void TakeProfile(const flash::Profile &p, StationSetup &s)
{
    s.file = p.file;
    s.mode = ModeOfProfile(p.mode);
    // Reads the mode set just above. A count left in a Repeat profile, say 5, becomes 0 here.
    s.count = s.mode == Mode::Count ? p.count : 0;
    s.report = p.report;
    s.resetCommand = p.resetCommand;
    s.repackData = p.repackData;
    s.identity = p.identity;
    s.store = p.store;
    s.profile = p;
}

// The count matters only in Count mode; ports, operator and start take no part, since a profile
// does not set them.
bool RunsProfile(const StationSetup &s, const flash::Profile &p)
{
    return Absolute(s.file) == Absolute(p.file) && ProfileModeOf(s.mode) == p.mode
        && (s.mode != Mode::Count || s.count == p.count) && Absolute(s.report) == Absolute(p.report)
        && s.resetCommand == p.resetCommand && s.repackData == p.repackData && SameIdentity(s.identity, p.identity)
        && SameStore(s.store, p.store);
}

flash::Profile ProfileOf(const StationSetup &s, const QString &name)
{
    flash::Profile p;
    p.name = name;
    p.file = Absolute(s.file);
    p.mode = ProfileModeOf(s.mode);
    p.count = s.mode == Mode::Count ? s.count : 0;
    p.report = Absolute(s.report);
    p.resetCommand = s.resetCommand;
    p.repackData = s.repackData;
    p.identity = s.identity;
    p.identity.file = Absolute(s.identity.file);
    // Undoes the line above for a counter: made absolute, "units" would turn into a path and name
    // another counter.
    if (s.identity.from == flash::IdFrom::Store)
        p.identity.file = s.identity.file;  // the counter's name, no file
    // An SQLite file as an absolute path, as a profile read makes it; a server's URL as typed.
    QString problem;
    const auto target = store::ParseStoreUrl(s.store.trimmed(), &problem);
    p.store = target && !target->postgres() ? QStringLiteral("sqlite:") + target->path : s.store.trimmed();
    return p;
}

} // namespace station
