#include "StationSetup.h"

#include <QFileInfo>

namespace station {

namespace {

QString Absolute(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

bool SameIdentity(const flash::IdentitySetup &a, const flash::IdentitySetup &b)
{
    return a.from == b.from && Absolute(a.file) == Absolute(b.file) && a.start == b.start && a.step == b.step
        && a.pattern == b.pattern && a.allowRepeat == b.allowRepeat && a.patches == b.patches && a.crcs == b.crcs;
}

} // namespace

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
    s.count = s.mode == Mode::Count ? p.count : 0;
    s.report = p.report;
    s.resetCommand = p.resetCommand;
    s.repackData = p.repackData;
    s.identity = p.identity;
    s.profile = p;
}

bool RunsProfile(const StationSetup &s, const flash::Profile &p)
{
    return Absolute(s.file) == Absolute(p.file) && ProfileModeOf(s.mode) == p.mode
        && (s.mode != Mode::Count || s.count == p.count) && Absolute(s.report) == Absolute(p.report)
        && s.resetCommand == p.resetCommand && s.repackData == p.repackData && SameIdentity(s.identity, p.identity);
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
    return p;
}

} // namespace station
