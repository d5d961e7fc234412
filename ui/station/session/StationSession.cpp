/*
 * Holds the setup and the table of ports, decides whether a run may start, runs one flash::Station
 * at a time and turns what it reports into signals and texts for the window. The setters write to
 * m_setup and call setupChanged(); a file's verdict comes back in admitted(); start() builds a
 * station and gives it to watch(), which hooks one listener to each row. The setters and the port
 * methods refuse while a station runs, so a row number means the same port to the table and to the
 * station. stationFinished() makes the session idle again.
 */
#include "StationSession.h"

#include "StoreSchema.h"

#include "PortNames.h"
#include "ScannerIdSource.h"
#include "UnitReport.h"
#include "PortReport.h"
#include "Results.h"

#include <QFileInfo>
#include <QLocale>

#include <csignal>

namespace station {

using flash::FlashFigures;
using flash::FlashOutcome;
using flash::FlashResult;
using flash::PortState;
using flash::Severity;
using flash::UnitCounts;

namespace {

const QString Dot = QStringLiteral(" \u00B7 ");

QString Thousands(std::uint64_t n)
{
    return QLocale::c().toString(qulonglong(n)).replace(QLatin1Char(','), QChar(0x202F));
}

// Without a newline section() gives the whole text, so a message of one line passes unchanged.
QString FirstLine(const QString &text)
{
    return text.section(QLatin1Char('\n'), 0, 0);
}

QString Plural(long n, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

QString CountsText(const UnitCounts &c)
{
    return QStringLiteral("%1 updated, %2 failed, %3 interrupted").arg(c.updated).arg(c.failed).arg(c.interrupted);
}

// Adds one set of counts to another, or takes it away with a sign of -1. The frames are unsigned:
// std::uint64_t(-1) is 2^64 - 1, and multiplying by it wraps round to the negative, so 10 frames
// less 4 still give 6. That holds only while nothing is taken away that was not added before.
void Add(UnitCounts &to, const UnitCounts &c, int sign = 1)
{
    to.units += sign * c.units;
    to.updated += sign * c.updated;
    to.failed += sign * c.failed;
    to.interrupted += sign * c.interrupted;
    to.frames += std::uint64_t(sign) * c.frames;
    to.resends += sign * c.resends;
}

// portState() uses this to send totalsChanged() only when a count moved. A count added to
// UnitCounts belongs here and in Add() as well, or its changes go unnoticed and the totals leave
// it out.
bool operator==(const UnitCounts &a, const UnitCounts &b)
{
    return a.units == b.units && a.updated == b.updated && a.failed == b.failed && a.interrupted == b.interrupted
        && a.frames == b.frames && a.resends == b.resends;
}

QString ReportFaultText(const ReportFault &f)
{
    return QStringLiteral("the report %1 cannot be written: %2").arg(f.path, f.why);
}

const QString StoppedAfterUnit = QStringLiteral("Stopped after the unit, as asked.");

} // namespace

// The words finish a sentence begun elsewhere: status() puts "To start, " before them and
// admitted() puts "not started: ", hence the small first letter and the full stop. Ready has no
// words, as status() writes a sentence of its own for it.
QString ReadinessWords(Readiness r)
{
    switch (r) {
    case Readiness::Ready: return {};
    case Readiness::Running: return QStringLiteral("the station is running.");
    case Readiness::NoPort: return QStringLiteral("add a port.");
    case Readiness::NoFile: return QStringLiteral("choose the firmware file.");
    case Readiness::Checking: return QStringLiteral("the file is being checked.");
    case Readiness::Unreadable: return QStringLiteral("the file cannot be read.");
    case Readiness::Faulty: return QStringLiteral("the file has faults.");
    case Readiness::Unsettled: return QStringLiteral("the file kept changing while it was checked.");
    case Readiness::FileChanged: return QStringLiteral("check the firmware file again: it changed on disk.");
    case Readiness::ProfileDigest: return QStringLiteral("choose the profile's firmware file: this one's SHA-256 differs.");
    case Readiness::BadIds: return QStringLiteral("correct the unit IDs.");
    case Readiness::BadStore: return QStringLiteral("correct the store.");
    }
    return {};
}

// Takes the whole state and not the phase alone, because a finished port reads "Stopped" or "Done"
// by its stopped flag.
QString PhaseWords(const PortState &s)
{
    using flash::RunPhase;
    switch (s.phase) {
    case RunPhase::Made: return QStringLiteral("Ready");
    case RunPhase::AwaitingId: return QStringLiteral("Awaiting ID");
    case RunPhase::Opening: return QStringLiteral("Opening");
    case RunPhase::AwaitingDevice: return QStringLiteral("Awaiting device");
    case RunPhase::Transferring: return QStringLiteral("Transferring");
    case RunPhase::Ending:
    case RunPhase::RunningResetCommand: return QStringLiteral("Unit ended");
    case RunPhase::PortGone: return QStringLiteral("Port gone, awaited");
    case RunPhase::Finished: return s.stopped ? QStringLiteral("Stopped") : QStringLiteral("Done");
    }
    return {};
}

QString ResultWords(FlashResult result)
{
    return QString::fromLatin1(flash::InfoOf(result).words);
}

// One port's run, told to the session.
class StationSession::RunListener : public flash::FlashListener {
public:
    // Keeps a row number and not the port. The number stays right because no port is added,
    // removed or moved while the station runs, and detach() takes the listeners away before the
    // next run. The session owns its listeners, so the reference outlives them.
    RunListener(StationSession &session, int row) : m_session(session), m_row(row) {}

    void portState(const PortState &s) override { m_session.portState(m_row, s); }
    // The window names no program: a remark is shown as it stands, whoever makes it.
    void message(Severity severity, const QString &text, bool) override { m_session.log(m_row, severity, text); }
    // Progress and resends both bring a full set of figures, so each call replaces the row's
    // figures and adds nothing to them.
    void progress(const QString &, const FlashFigures &f) override { m_session.figures(m_row, f); }
    void resent(const FlashFigures &f) override { m_session.figures(m_row, f); }
    void commandOutput(const QString &line, bool isError) override
    {
        m_session.log(m_row, isError ? Severity::Error : Severity::Info, line);
    }
    void unitEnded(const FlashOutcome &o) override { m_session.unitEnded(m_row, o); }
    void ended(const FlashOutcome &o) override { m_session.portEnded(m_row, o); }

private:
    StationSession &m_session;
    int m_row;
};

StationSession::StationSession(QObject *parent)
    : QObject(parent), m_numbers(std::make_shared<flash::UnitNumbers>())
{
    m_line = new LineReader(this);
    connect(&m_checker, &FileChecker::checked, this, &StationSession::admitted);
}

StationSession::~StationSession()
{
    // The order matters. The listeners go first, so that nothing the station says while it is
    // interrupted and destroyed reaches a session that is going itself. The reset at the end
    // destroys the station here, while the session's other members still exist.
    detach();
    if (m_station && !m_station->isFinished())
        m_station->interrupt(SIGTERM);
    m_station.reset();
}

// --- the setup -----------------------------------------------------------------------------------

void StationSession::setupChanged()
{
    // The notice and the lost IDs spoke of the setup as it was, so an edit clears both. The caller
    // must have written the new value to m_setup before this call, because the comparison with the
    // profile and storeTarget() read it from there.
    m_notice.clear();
    m_lost.clear();
    // Records name a profile only while the setup is what it says.
    if (m_setup.profile && !RunsProfile(m_setup, *m_setup.profile)) {
        log(-1, Severity::Info,
            QStringLiteral("the setup is no longer the profile %1's: records name no profile").arg(m_setup.profile->name));
        // The log line above still needs the profile's name, so the reset comes after it. The
        // unlocking belonged to this profile and ends with it.
        m_setup.profile.reset();
        m_unlocked = false;
    }
    // An edit also forgets how the last run ended, so status() goes back from "To start again" to
    // "To start". During a run m_end is left alone.
    if (!running())
        m_end = StationEnd::None;
    // LineReader does nothing when given the target it already has, so passing it at every edit
    // does not restart its reads. A setup that yields no target stops them.
    m_line->setTarget(storeTarget());
    Q_EMIT changed();
}

void StationSession::preload(const StationSetup &s)
{
    if (running())
        return;
    // The ports go through addPort() with its search for doubles and join those already in the
    // table. The other fields are copied straight into m_setup, past the setters and their test of
    // locked().
    for (const flash::StationPort &p : s.ports)
        addPort(p.port);
    m_setup.file = s.file;
    m_setup.mode = s.mode;
    // The count means something in Count mode alone and is 0 in the others, as setMode() keeps it
    // too.
    m_setup.count = s.mode == Mode::Count ? s.count : 0;
    m_setup.report = s.report;
    m_setup.resetCommand = s.resetCommand;
    m_setup.repackData = s.repackData;
    m_setup.identity = s.identity;
    m_idFieldProblem.clear();
    recheckIdentity();
    m_setup.operatorName = s.operatorName;
    m_setup.store = s.store;
    // The profile is set once the fields it is compared with are in place: setupChanged() below
    // drops a profile that the setup does not match.
    m_setup.profile = s.profile;
    m_unlocked = false;
    // Set before checkFile(), which gives the wish up when no file is named; otherwise admitted()
    // acts on it when the verdict comes.
    m_startWhenChecked = s.start;
    if (m_setup.profile)
        log(-1, Severity::Info,
            QStringLiteral("profile %1 (%2)%3")
                .arg(m_setup.profile->name, m_setup.profile->path,
                     m_setup.profile->lock ? QStringLiteral(", locked") : QString()));
    setupChanged();
    checkFile();
}

void StationSession::setFile(const QString &path)
{
    const QString file = path.trimmed();
    if (running() || locked() || file == m_setup.file)
        return;
    m_setup.file = file;
    // The check waits for a pause in typing. Until its verdict comes m_admission still describes
    // the former file; verdict() and readiness() see that by comparing the paths, so after a
    // change from a.hex to b.hex both say that the file is being checked, and start() does
    // nothing.
    m_checker.checkSoon(file, m_setup.repackData);
    setupChanged();
}

void StationSession::checkFile()
{
    if (running())
        return;
    m_notice.clear();
    recheckIdentity();
    if (m_setup.file.isEmpty()) {
        // With no file there is no verdict to wait for. A check under way is cancelled, the old
        // verdict goes, and so does a wish to start, which would otherwise be carried out when
        // some later file is checked.
        m_checker.cancel();
        m_admission.reset();
        m_fileChanged = false;
        m_startWhenChecked = false;
    } else {
        m_checker.checkNow(m_setup.file, m_setup.repackData);
    }
    Q_EMIT changed();
}

void StationSession::setMode(Mode mode, long count)
{

    if (running() || locked() || (mode == m_setup.mode && count == m_setup.count))
        return;
    m_setup.mode = mode;
    m_setup.count = mode == Mode::Count ? count : 0;
    setupChanged();
}

void StationSession::setReport(const QString &path)
{
    if (running() || locked() || path.trimmed() == m_setup.report)
        return;
    m_setup.report = path.trimmed();
    setupChanged();
}

void StationSession::setResetCommand(const QString &command)
{
    if (running() || locked() || command.trimmed() == m_setup.resetCommand)
        return;
    m_setup.resetCommand = command.trimmed();
    setupChanged();
}

void StationSession::setRepackData(int dataBytes, bool now)
{
    if (running() || locked() || dataBytes == m_setup.repackData)
        return;
    m_setup.repackData = dataBytes;
    setupChanged();
    // The verdict depends on the repacking, so a new size makes the admission stale even though
    // the file is the same, and the file is checked again. Without `now` the check waits for a
    // pause: typing 128 quickly checks the file once, not for 1 and 12 as well.
    if (now)
        checkFile();
    else if (!m_setup.file.isEmpty())
        m_checker.checkSoon(m_setup.file, dataBytes);
}

void StationSession::setIdentity(const flash::IdentitySetup &identity, const QString &fieldProblem)
{
    if (running() || locked())
        return;
    // This setter does not compare with the old value, so each call checks the identity again and
    // signals a change. A `fieldProblem` that is not empty stands as the whole verdict, and
    // CheckIdentity() is not called.
    m_setup.identity = identity;
    m_idFieldProblem = fieldProblem;
    recheckIdentity();
    setupChanged();
}

void StationSession::recheckIdentity()
{
    // Checked as set, and again with the file (a list is read to be checked), not at every status.
    m_idProblem = m_idFieldProblem.isEmpty() ? flash::CheckIdentity(m_setup.identity) : m_idFieldProblem;
}

QString StationSession::identityProblem() const
{
    return m_idProblem;
}

void StationSession::setOperatorName(const QString &name)
{
    if (running() || locked() || name.trimmed() == m_setup.operatorName)
        return;
    m_setup.operatorName = name.trimmed();
    setupChanged();
}

void StationSession::setStore(const QString &typed)
{
    if (running() || locked() || typed.trimmed() == m_setup.store)
        return;
    m_setup.store = typed.trimmed();
    // The state kept is that of the former store. storeText() takes the name from the setup and
    // the rest from this state, so without the reset it would join the new store's name to the old
    // one's figures.
    m_storeState.reset();
    setupChanged();
}

std::optional<store::StoreTarget> StationSession::storeTarget() const
{
    std::optional<store::StoreTarget> target;
    // StoreProblem() fills in the target while it checks the text. Its answer is not needed here;
    // if it fills in none, the caller gets nullopt.
    StoreProblem(m_setup, &target);
    return target;
}

// --- the profile ---------------------------------------------------------------------------------

bool StationSession::unlock(const QString &password)
{
    // With nothing locked any password succeeds. The lines below dereference the profile and its
    // lock, so they rely on locked() being true only when both are there.
    if (!locked())
        return true;
    if (!flash::Unlocks(*m_setup.profile->lock, password)) {
        // Said without the password, however wrong it was.
        m_notice = QStringLiteral("That is not the password of the profile %1: the setup stays locked.")
                       .arg(m_setup.profile->name);
        log(-1, Severity::Error, QStringLiteral("a wrong password was given to unlock the profile ") + m_setup.profile->name);
        Q_EMIT changed();
        return false;
    }
    m_unlocked = true;
    log(-1, Severity::Info, QStringLiteral("the profile %1 was unlocked").arg(m_setup.profile->name));
    m_notice.clear();
    Q_EMIT changed();
    return true;
}

void StationSession::lock()
{
    // Without a profile, without a lock on it, or when it is locked already, there is nothing to
    // do, and neither a log line nor a signal is made.
    if (!m_setup.profile || !m_setup.profile->lock || !m_unlocked)
        return;
    m_unlocked = false;
    log(-1, Severity::Info, QStringLiteral("the profile %1 was locked again").arg(m_setup.profile->name));
    Q_EMIT changed();
}

QString StationSession::saveProfile(const QString &path, const QString &name, const QString &password)
{
    if (running())
        return QStringLiteral("the station is running");
    if (locked())
        return QStringLiteral("the setup is locked: unlock it first");
    if (name.trimmed().isEmpty())
        return QStringLiteral("a profile wants a name");
    if (m_setup.file.isEmpty())
        return QStringLiteral("a profile wants the firmware file");
    // The digest it names must be that of the file as checked now, or a line would be refused the
    // very file it was set up with.
    const std::optional<flash::FileAdmission> &a = m_admission;
    // Each test rules out another way for the digest to be of something else: a check under way, a
    // verdict on another path or another repacking, a file with faults, facts that were not taken,
    // and a file known to have changed on disk. Past this point m_admission->facts can be
    // dereferenced, as is done for the digest below.
    if (checking() || !a || a->path != m_setup.file || a->repackData != m_setup.repackData || !a->clean() || !a->facts
        || m_fileChanged)
        return QStringLiteral("the firmware file must be checked and clean first");
    if (const QString why = identityProblem(); !why.isEmpty())
        return QStringLiteral("the unit IDs are wrong: ") + why;
    flash::Profile p = ProfileOf(m_setup, name.trimmed());
    p.sha256 = QString::fromLatin1(m_admission->facts->sha256).toLower();
    if (!password.isEmpty())
        p.lock = flash::LockWith(password);
    if (const QString why = flash::WriteProfile(path, p); !why.isEmpty())
        return why;
    // The profile is read back, and the one read is adopted, not the one written. A file that does
    // not read back is thus reported as a failure, with the session's own profile left as it was.
    flash::Profile read;
    if (const QString why = flash::ReadProfile(path, read); !why.isEmpty())
        return why;
    m_setup.profile = read;
    // A profile saved with a password takes hold at once: the setup is locked again until unlock()
    // is given that password.
    m_unlocked = false;
    log(-1, Severity::Info,
        QStringLiteral("the setup was saved as the profile %1 (%2)%3")
            .arg(read.name, read.path, read.lock ? QStringLiteral(", locked") : QString()));
    m_notice.clear();
    Q_EMIT changed();
    return {};
}

QString StationSession::digestProblem() const
{
    // An empty answer means that no problem is known, not that the digests were compared: without
    // a profile, a verdict on the current path or its facts there is nothing to compare.
    if (!m_setup.profile || !m_admission || !m_admission->facts || m_admission->path != m_setup.file)
        return {};
    return flash::CheckProfileDigest(*m_setup.profile, m_admission->facts->sha256);
}

// --- IDs from a scanner --------------------------------------------------------------------------

QString StationSession::offerId(int row, const QString &code)
{
    // A row outside the table returns before m_ports is indexed. It leaves no note either, as
    // notes belong to a row.
    if (row < 0 || row >= portCount())
        return QStringLiteral("choose the port's row first");
    SessionPort &p = m_ports[std::size_t(row)];
    QString why;
    // The reasons go from the setup to the run to the port, and the scanner source is asked only
    // when none of them applies. The second test is also what lets the last branch dereference
    // m_identity.scanner.
    if (!scansIds())
        why = QStringLiteral("the IDs come from %1 here, not from a scanner")
                  .arg(m_setup.identity.from == flash::IdFrom::None ? QStringLiteral("nowhere (no unit gets one)")
                                                                    : QStringLiteral("the ") + (m_setup.identity.from == flash::IdFrom::Counter ? QStringLiteral("counter") : QStringLiteral("list")));
    else if (!running() || !m_identity.scanner)
        why = QStringLiteral("the station is not running: press Start, then scan each board's ID into its row");
    else if (p.state.phase == flash::RunPhase::Finished)
        why = QStringLiteral("this port has ended: it takes no other unit");
    else
        why = m_identity.scanner->offer(p.port.port, code);
    const QString id = code.trimmed();
    if (!why.isEmpty()) {
        // The flag makes a refusal last: portState() clears a note when the port leaves
        // AwaitingId, but not one marked as refused. That stays until another scan or withdrawId()
        // replaces it.
        p.scanNote = QStringLiteral("Scan refused: %1.").arg(why);
        p.scanRefused = true;
        log(row, Severity::Error, QStringLiteral("scanned ID refused: ") + why);
    } else {
        // Only a port in AwaitingId has a unit that wants the ID now; in any other phase the words
        // say that it is kept for the unit after.
        const bool waits = p.state.phase == flash::RunPhase::AwaitingId;
        p.scanNote = waits ? QStringLiteral("ID %1 scanned for this unit.").arg(id)
                           : QStringLiteral("ID %1 scanned: kept for the next unit.").arg(id);
        p.scanRefused = false;
        log(row, Severity::Info, waits ? QStringLiteral("ID %1 scanned").arg(id) : QStringLiteral("ID %1 scanned for the next unit").arg(id));
    }
    Q_EMIT portChanged(row, Change::Row);
    return why;
}

void StationSession::withdrawId(int row)
{
    if (row < 0 || row >= portCount() || !m_identity.scanner)
        return;
    SessionPort &p = m_ports[std::size_t(row)];
    // Read before it is withdrawn, because the note and the log name it. With no ID waiting, the
    // row and its note stay as they are.
    const QString was = m_identity.scanner->waiting(p.port.port);
    if (was.isEmpty())
        return;
    m_identity.scanner->withdraw(p.port.port);
    p.scanNote = QStringLiteral("ID %1 cleared: scan the board's ID.").arg(was);
    p.scanRefused = false;
    log(row, Severity::Info, QStringLiteral("ID %1 cleared").arg(was));
    Q_EMIT portChanged(row, Change::Row);
}

QString StationSession::waitingId(int row) const
{
    if (row < 0 || row >= portCount() || !m_identity.scanner)
        return {};
    return m_identity.scanner->waiting(m_ports[std::size_t(row)].port.port);
}

// Names the port, looks for it in the table, then adds it to m_ports and to m_setup.ports. The two
// lists must keep the same length and order, because one row number indexes both. A refusal goes
// into the notice and returns false; an empty text or a running station returns false without one.
bool StationSession::addPort(const QString &typed)
{
    const QString text = typed.trimmed();
    if (running() || text.isEmpty())
        return false;
    const flash::NamedPort named = flash::NamePort(text);
    QString refusal;
    if (!named.problem.isEmpty()) {
        // A password given by mistake in a URL is not written back out.
        refusal = QStringLiteral("\"%1\" is %2.")
                      .arg(named.network && text.contains(QLatin1Char('@')) ? QStringLiteral("this") : text,
                           named.network ? QStringLiteral("no network port: ") + named.problem : named.problem);
    } else {
        // Whatever its name there: the same device in two rows would have two runs fight over it.
        const QString key = flash::DeviceKey(named.port, named.isPath);
        // The first row that clashes ends the search. Rows count from 0 here and from 1 in the
        // text, so index 2 is told as row 3.
        for (int row = 0; row < portCount() && refusal.isEmpty(); ++row) {
            const flash::StationPort &there = m_ports[std::size_t(row)].port;
            if (there.port == named.port)
                refusal = QStringLiteral("%1 is in the table already.").arg(named.port);
            else if (flash::DeviceKey(there.port, there.isPath) == key)
                refusal = QStringLiteral("%1 is the same device as %2 in row %3 (%4).")
                              .arg(named.port, there.port)
                              .arg(row + 1)
                              .arg(flash::DeviceOfPort(there.port, there.isPath));
        }
    }
    if (!refusal.isEmpty()) {
        m_notice = refusal;
        Q_EMIT changed();
        return false;
    }
    SessionPort p;
    p.port = {named.port, named.isPath};
    // A path is its own device. A name is resolved now; if that gives nothing, deviceBefore stays
    // empty and the port is added all the same.
    if (named.isPath) {
        p.deviceBefore = named.port;
    } else if (const auto target = ostra::ResolvePortName(named.port)) {
        p.deviceBefore = target->device;
    }
    p.state.port = named.port;
    p.state.device = p.deviceBefore;
    // The change is announced before the lists are touched and again after it, as a Qt item model
    // needs for its begin and end calls; both lists change between the two signals. portCount() is
    // still the old size here and so the index of the new row: 2 when there are two ports.
    const PortsChange change{PortsChange::Add, portCount()};
    Q_EMIT portsAboutToChange(change);
    m_ports.push_back(std::move(p));
    m_setup.ports << m_ports.back().port;
    Q_EMIT portsChanged(change);
    setupChanged();
    return true;
}

void StationSession::removePort(int row)
{
    if (running() || row < 0 || row >= portCount())
        return;
    const PortsChange change{PortsChange::Remove, row};
    Q_EMIT portsAboutToChange(change);
    m_ports.erase(m_ports.begin() + row);
    m_setup.ports.removeAt(row);
    Q_EMIT portsChanged(change);
    setupChanged();
}

void StationSession::movePort(int from, int to)
{
    const int n = portCount();
    if (running() || from < 0 || from >= n || to < 0 || to >= n || from == to)
        return;
    const PortsChange change{PortsChange::Move, from, to};
    Q_EMIT portsAboutToChange(change);
    // `to` is the row's place after the move: from A B C, moving 0 to 2 gives B C A. QList::move()
    // counts the same way, which keeps m_setup.ports in step. QAbstractItemModel::beginMoveRows()
    // counts its target before the row is taken out, so a model that passes the number on must
    // allow for that on a move down.
    SessionPort p = std::move(m_ports[std::size_t(from)]);
    m_ports.erase(m_ports.begin() + from);
    m_ports.insert(m_ports.begin() + to, std::move(p));
    m_setup.ports.move(from, to);
    Q_EMIT portsChanged(change);
    setupChanged();
}

// --- the file ------------------------------------------------------------------------------------

void StationSession::admitted(const flash::FileAdmission &admission)
{
    m_admission = admission;
    // A new verdict is on the file as it is now, so what was known of a change since the former
    // check no longer counts.
    m_fileChanged = false;
    m_notice.clear();
    Q_EMIT changed();
    Q_EMIT fileChecked();
    // The wish is cleared before start() is called, so one request makes one attempt. If something
    // else is still missing the wish is spent as well, and the log says what stood in the way.
    if (m_startWhenChecked) {
        m_startWhenChecked = false;
        if (const Readiness r = readiness(); r == Readiness::Ready)
            start();
        else
            log(-1, Severity::Error, QStringLiteral("not started: ") + ReadinessWords(r));
    }
}

// Puts the file's state into words, with a result that goes with them or none while there is
// nothing to judge. The tests for a stale admission are those of readiness(), and the two must
// agree, or the window could call a file clean while start() still waits for its check.
Verdict StationSession::verdict() const
{
    const QString &path = m_setup.file;
    if (path.isEmpty())
        return {QStringLiteral("No file chosen."), std::nullopt};
    const std::optional<flash::FileAdmission> &a = m_admission;
    if (checking() || !a || a->path != path || a->repackData != m_setup.repackData)
        return {QStringLiteral("Checking %1\u2026").arg(QFileInfo(path).fileName()), std::nullopt};
    if (a->verdict == flash::Admission::Unreadable)
        return {QStringLiteral("Cannot read the file: %1").arg(ostra::WithCode(a->error)), FlashResult::FileError};

    const ostra::THexCheck &c = a->check;
    QStringList facts;
    if (a->facts && a->facts->stamp)
        facts << QStringLiteral("%1 bytes").arg(Thousands(std::uint64_t(a->facts->stamp->size)));
    facts << QStringLiteral("%1 records").arg(Thousands(c.records));
    if (a->facts)
        facts << QStringLiteral("SHA-256 %1\u2026").arg(QString::fromLatin1(a->facts->sha256.left(16)));
    if (c.clean() && a->repackData)
        facts << QStringLiteral("repacked into %1 frames of at most %2 data bytes")
                     .arg(Thousands(c.repackedFrames))
                     .arg(a->repackData);
    const QString known = facts.join(Dot);
    switch (a->verdict) {
    case flash::Admission::Clean:
        if (m_fileChanged)
            return {known + QStringLiteral(". Changed on disk since it was checked: check it again."),
                    FlashResult::FileError};
        return {known + QStringLiteral(". Clean: every record can be sent."), FlashResult::Updated};
    case flash::Admission::Unsettled:
        return {known + QStringLiteral(". Changed while it was checked, again and again: check it again once it is written."),
                FlashResult::FileError};
    case flash::Admission::Faulty: {
        // Relies on a faulty verdict holding at least one fault. faultCount counts all of them,
        // though only the first KeptFaults are held: with 25 faults the text says "25 faults",
        // gives the first and adds "(and 24 more)".
        const ostra::THexFaultAt &first = c.faults.first();
        QString text = known
            + QStringLiteral(".\nFaulty, %1 fault%2: line %3: %4")
                  .arg(c.faultCount)
                  .arg(c.faultCount == 1 ? "" : "s")
                  .arg(first.line)
                  .arg(first.text);
        if (c.faultCount > 1)
            text += QStringLiteral(" (and %1 more)").arg(c.faultCount - 1);
        return {text + QStringLiteral(". Start is disabled."), FlashResult::Refused};
    }
    case flash::Admission::Unreadable:
        break;
    }
    return {};
}

// Gives the first obstacle found, and the order matters, as later tests rely on earlier ones.
// Digest, IDs and store are looked at only once the file is clean: a faulty file with a wrong
// store is told as Faulty, and as BadStore only after the file is mended. start(), admitted() and
// status() all go by this answer.
Readiness StationSession::readiness() const
{
    if (running())
        return Readiness::Running;
    if (m_ports.empty())
        return Readiness::NoPort;
    if (m_setup.file.isEmpty())
        return Readiness::NoFile;
    const std::optional<flash::FileAdmission> &a = m_admission;
    if (checking() || !a || a->path != m_setup.file || a->repackData != m_setup.repackData)
        return Readiness::Checking;
    switch (a->verdict) {
    case flash::Admission::Clean:
        if (m_fileChanged)
            return Readiness::FileChanged;
        if (!digestProblem().isEmpty())
            return Readiness::ProfileDigest;
        if (!identityProblem().isEmpty())
            return Readiness::BadIds;
        if (!storeProblem().isEmpty())
            return Readiness::BadStore;
        return Readiness::Ready;
    case flash::Admission::Faulty: return Readiness::Faulty;
    case flash::Admission::Unsettled: return Readiness::Unsettled;
    case flash::Admission::Unreadable: return Readiness::Unreadable;
    }
    return Readiness::Checking;
}

flash::FlashSettings StationSession::settings() const
{
    flash::FlashSettings s;
    s.file = m_setup.file;
    // A clean verdict is handed on with its facts; without one the settings name the file and
    // carry no check.
    if (m_admission && m_admission->clean()) {
        s.check = m_admission->check;
        s.facts = m_admission->facts;
    }
    s.repackData = m_setup.repackData;
    // The mode becomes a flag and a count: Once gives false and 0, Repeat gives true and 0, and
    // Count with 5 units gives true and 5.
    s.setRepeat(m_setup.mode != Mode::Once, m_setup.mode == Mode::Count ? m_setup.count : 0);
    s.resetCommand = m_setup.resetCommand;
    // Without a report the stations of this session share the one UnitNumbers made in the
    // constructor, so it outlives each of them. With a report the settings leave it out.
    if (m_setup.report.isEmpty())
        s.numbers = m_numbers;
    return s;
}

// --- the station ---------------------------------------------------------------------------------

void StationSession::start()
{
    if (readiness() != Readiness::Ready)
        return;
    m_notice.clear();
    // The file may have been written again since it was checked: what is sent is checked anew.
    if (!m_admission->facts || flash::StampOf(m_setup.file) != m_admission->facts->stamp) {
        // This check runs on the caller's thread and not in FileChecker, so the window waits for
        // it. It is made only when the stamp on disk differs from the one checked, or when there
        // are no facts to compare.
        m_admission = flash::AdmitFile(m_setup.file, m_setup.repackData, FileChecker::KeptFaults);
        Q_EMIT fileChecked();
        // A verdict other than clean is shown with the file, and the status says what to do.
        if (readiness() != Readiness::Ready) {
            Q_EMIT changed();
            return;
        }
    }
    const StationSetup &s = m_setup;
    // Puts the reason in the status and in the log, and forgets how the last run ended. It does
    // not leave start() by itself, so each use has to be followed by a return.
    const auto refuse = [this](const QString &why) {
        m_notice = why;
        log(-1, Severity::Error, m_notice);
        m_end = StationEnd::None;
        Q_EMIT changed();
    };
    // A file checked again may no longer be the profile's.
    if (const QString why = digestProblem(); !why.isEmpty()) {
        refuse(QStringLiteral("Not started: %1.").arg(why));
        return;
    }
    // The last station lets go of its ID source (and the lock of its file) before the next opens it.
    detach();
    m_station.reset();
    m_identity = {};
    flash::FlashSettings settings = this->settings();
    const std::optional<store::StoreTarget> target = storeTarget();
    // The line's store answers before any port opens (its tables made for a new one), as at
    // ostra-flash's start: a station whose records would only pile up is better not started. Once
    // started, the store may go away: the records wait beside the report.
    if (target) {
        const flash::RecordContext context = flash::RecordContext::OfThisProcess();
        if (const auto f = store::CheckStore(*target, context.station, context.program)) {
            refuse(QStringLiteral("The line's store %1 does not answer, so nothing was started: %2").arg(target->shown(), f->message()));
            return;
        }
    }
    if (const QString why = flash::ApplyIdentity(s.identity, s.report, target, settings, m_identity); !why.isEmpty()) {
        // From here on a refusal empties m_identity, or offerId() and waitingId() would find the
        // ID source of a run that never began.
        m_identity = {};
        refuse(QStringLiteral("Cannot start with these unit IDs: %1. Nothing was started.").arg(why));
        return;
    }
    auto station = std::make_unique<flash::Station>(settings, s.ports);
    flash::RecordContext context = flash::RecordContext::OfThisProcess();
    if (!s.operatorName.isEmpty())
        context.operatorName = s.operatorName;
    if (s.profile) {
        context.profile = s.profile->name;
        context.profileSha256 = s.profile->profileSha256;
    }
    station->setRecordContext(context);
    if (!s.report.isEmpty()) {
        if (const QString why = station->openReport(s.report); !why.isEmpty()) {
            m_identity = {};
            refuse(QStringLiteral("Cannot open the report %1: %2. Nothing was started.").arg(s.report, why));
            return;
        }
    }
    m_storeState.reset();
    if (target) {
        // Away or not, the store is opened: records wait in the queue beside the report until it answers.
        if (const QString why = station->openStore(*target); !why.isEmpty()) {
            m_identity = {};
            refuse(QStringLiteral("Cannot send the records to the store %1: %2. Nothing was started.").arg(target->shown(), why));
            return;
        }
        // Taken by hand because the session becomes the station's listener only in watch().
        // storeState() compares the next state with this one to see a new record or a turn between
        // away and back.
        m_storeState = station->storeState();
    }
    m_lost.clear();
    if (!m_identity.lost.isEmpty()) {
        const QString said = QStringLiteral("%1: IDs reserved by a process that ended before its units did, never given again: %2.")
                                 .arg(m_identity.ids->describe(), m_identity.lost.join(QLatin1Char(' ')));
        log(-1, Severity::Error, said);
        // The status line names a few; more (a store's, each with where and when) are the log's, so
        // that the line leaves the rows their room.
        m_lost = m_identity.lost.size() <= 3
            ? said
            : QStringLiteral("%1: %2 IDs reserved by a process that ended before its units did, never given again (the "
                             "log names each).")
                  .arg(m_identity.ids->describe())
                  .arg(m_identity.lost.size());
    }
    station->setProgressInterval(ProgressInterval);
    QStringList names;
    for (const flash::StationPort &p : s.ports)
        names << p.port;
    log(-1, Severity::Info,
        QStringLiteral("started on %1: %2, %3%4%5")
            .arg(names.join(QLatin1String(", ")), QFileInfo(s.file).absoluteFilePath(),
                 s.mode == Mode::Once ? QStringLiteral("once on each port")
                 : s.mode == Mode::Repeat ? QStringLiteral("one device after another")
                                          : QStringLiteral("%1 units on each port").arg(s.count),
                 s.report.isEmpty() ? QString() : QStringLiteral(", report ") + s.report,
                 s.repackData ? QStringLiteral(", repacked to %1 data bytes").arg(s.repackData) : QString())
            + (target ? QStringLiteral(", store ") + target->shown() : QString())
            + (m_identity.ids ? QStringLiteral(", IDs from ") + m_identity.ids->describe() : QString())
            + (s.profile ? QStringLiteral(", profile ") + s.profile->name : QString()));
    // watch() sets the listeners before the station is started, so the first state a port reports
    // is heard as well.
    watch(std::move(station));
    m_station->start();
}

void StationSession::watch(std::unique_ptr<flash::Station> station)
{
    // Listeners are made by row, so a station with another number of ports than the table is not
    // taken, nor is a second one while one runs.
    if (running() || !station || station->size() != portCount())
        return;
    detach();
    m_station = std::move(station);
    m_end = StationEnd::None;
    m_reportFault.reset();
    m_notice.clear();
    for (int i = 0; i < portCount(); ++i) {
        SessionPort &p = m_ports[std::size_t(i)];
        // This state is the base for the counting: portState() adds to the totals only the
        // difference from the state last kept. Were the last run's state left here with 5 units,
        // the new station's first unit would count as 1 - 5 = -4.
        p.state = m_station->stateOf(i);
        p.figures = {};
        p.unitClock.invalidate();
        p.unrecorded.clear();
        m_listeners.push_back(std::make_unique<RunListener>(*this, i));
        m_station->setRunListener(i, m_listeners.back().get());
    }
    m_station->setListener(this);
    connect(m_station.get(), &flash::Station::finished, this, &StationSession::stationFinished);
    m_state = RunState::Running;
    m_clock.start();
    for (int i = 0; i < portCount(); ++i)
        Q_EMIT portChanged(i, Change::Row);
    Q_EMIT changed();
}

void StationSession::detach()
{
    // Parts the session from its station without stopping it. The station is made to forget each
    // listener before m_listeners is cleared, or it would be left with pointers to deleted
    // objects. A second call changes nothing.
    if (!m_station)
        return;
    for (int i = 0; i < m_station->size(); ++i)
        m_station->setRunListener(i, nullptr);
    m_station->setListener(nullptr);
    disconnect(m_station.get(), nullptr, this, nullptr);
    m_listeners.clear();
}

flash::FlashListener &StationSession::listenerOf(int row) const
{
    // There is a listener for each row from watch() until detach(); the row is not checked here.
    return *m_listeners[std::size_t(row)];
}

void StationSession::stopAfterUnit()
{
    // Acts from Running alone, so it cannot turn a harder stop already asked for back into a
    // softer one.
    if (m_state != RunState::Running)
        return;
    m_state = RunState::StoppingAfterUnit;
    log(-1, Severity::Info, QStringLiteral("stopping after the units under way"));
    m_station->endBeforeNextUnit(FlashResult::Interrupted, flash::ExitSignalBase + SIGINT, StoppedAfterUnit);
    Q_EMIT changed();
}

void StationSession::stopNow()
{
    if (m_state != RunState::Running && m_state != RunState::StoppingAfterUnit)
        return;
    m_state = RunState::StoppingNow;
    log(-1, Severity::Info, QStringLiteral("stopping now"));
    m_station->interrupt(SIGINT);
    Q_EMIT changed();
}

bool StationSession::closeWhenStopped()
{
    if (!running())
        return true;
    // A station that is already stopping now is not interrupted again; only the state turns to
    // Closing, which makes stationFinished() send closeNow() at the end. The answer false tells
    // the caller to wait for that signal, and true that nothing runs.
    if (m_state != RunState::StoppingNow && m_state != RunState::Closing) {
        log(-1, Severity::Info, QStringLiteral("stopping now, to close"));
        m_station->interrupt(SIGINT);
    }
    m_state = RunState::Closing;
    Q_EMIT changed();
    return false;
}

void StationSession::checkNewFileAndStart()
{
    if (running())
        return;
    m_startWhenChecked = true;
    checkFile();
}

void StationSession::stationFinished(int exitCode)
{
    // The run's time is added before the clock is invalidated. runMs() adds a valid clock to
    // m_ranMs, so one left valid would count this run twice.
    m_ranMs += m_clock.elapsed();
    m_clock.invalidate();
    // The state goes idle before any signal is sent, so that a slot finds no station running; the
    // old state is kept here to tell how the run came to its end.
    const RunState was = m_state;
    m_state = RunState::Idle;
    const std::shared_ptr<flash::FileGuard> &guard = m_station->common().fileGuard;
    if (guard && !guard->changed().isEmpty())
        m_fileChanged = true;
    // A fault outranks the kind of stop. unrecorded() and message() set StoppingAfterUnit
    // themselves, so without this order a broken report or a changed file would read as a stop
    // that the operator asked for.
    if (m_reportFault)
        m_end = StationEnd::ReportUnwritable;
    else if (m_fileChanged)
        m_end = StationEnd::FileChanged;
    else if (was == RunState::StoppingNow || was == RunState::Closing)
        m_end = StationEnd::StoppedNow;
    else if (was == RunState::StoppingAfterUnit)
        m_end = StationEnd::StoppedAfterUnit;
    else
        m_end = StationEnd::Ended;
    log(-1, Severity::Info, QStringLiteral("ended: ") + CountsText(stationCounts()));
    Q_EMIT changed();
    Q_EMIT totalsChanged();
    Q_EMIT ended(exitCode);
    if (was == RunState::Closing)
        Q_EMIT closeNow();
}

// --- what the runs tell --------------------------------------------------------------------------

void StationSession::portState(int row, const PortState &s)
{
    SessionPort &p = m_ports[std::size_t(row)];
    const bool newUnit = s.counts.units != p.state.counts.units || s.phase != p.state.phase;
    const bool counted = !(s.counts == p.state.counts);
    const bool phase = s.phase != p.state.phase;
    // The counts come as sums since the station began, so the new ones are added and the last ones
    // taken away: from 4 updated to 5 adds 1. The row's counts and m_totals thus run on over
    // several runs until resetTotals(), while the state holds those of its own station.
    for (UnitCounts *c : {&p.counts, &m_totals}) {
        Add(*c, s.counts);
        Add(*c, p.state.counts, -1);
    }
    // What was said of the last scan belongs to the unit it was for.
    if (phase && p.state.phase == flash::RunPhase::AwaitingId && !p.scanRefused)
        p.scanNote.clear();
    // The former state has to stay until here, because the differences and tests above compare
    // with it.
    p.state = s;
    if (newUnit)
        p.figures = s.figures;
    // The clock starts when the port enters Transferring and runs on through later reports of the
    // same transfer; any other phase makes it invalid, so the next transfer starts from zero.
    if (s.phase == flash::RunPhase::Transferring) {
        if (!p.unitClock.isValid())
            p.unitClock.start();
    } else {
        p.unitClock.invalidate();
    }
    Q_EMIT portChanged(row, Change::Row);
    if (counted)
        Q_EMIT totalsChanged();
    // The status counts the ports gone and those at work.
    if (phase)
        Q_EMIT changed();
}

void StationSession::figures(int row, const FlashFigures &f)
{
    // Only the figures change here. Counts and phases come by portState(), so neither
    // totalsChanged() nor changed() is due.
    m_ports[std::size_t(row)].figures = f;
    Q_EMIT portChanged(row, Change::Figures);
}

void StationSession::unitEnded(int row, const FlashOutcome &o)
{
    const FlashFigures &f = o.figures;
    // Every result but Updated is logged as an error, an interrupted unit too. The counts are not
    // touched here, as portState() brings them.
    log(row, o.result == FlashResult::Updated ? Severity::Info : Severity::Error,
        QStringLiteral("unit %1%2 ended: %3 (%4 frames, %5 bytes in %6 s, %7 resends)")
            .arg(o.unit)
            .arg(o.unitId.isEmpty() ? QString() : QStringLiteral(", ID ") + o.unitId)
            .arg(ResultWords(o.result))
            .arg(f.frame)
            .arg(f.bytes)
            .arg(f.seconds, 0, 'f', 2)
            .arg(f.resends));
    Q_EMIT unitFinished(row, o.result);
}

void StationSession::portEnded(int row, const FlashOutcome &o)
{
    log(row, Severity::Info,
        QStringLiteral("ended: %1; %2").arg(CountsText(m_ports[std::size_t(row)].state.counts), FirstLine(o.message)));
}

void StationSession::message(Severity severity, const QString &text)
{
    log(-1, severity, text);
    // The station stops every port when its file changes on the disk.
    if (severity == Severity::Error && m_station && m_station->common().fileGuard
        && !m_station->common().fileGuard->changed().isEmpty()) {
        // Marks the file here as well, while the ports are still ending, so that status() can name
        // the cause at once. Only Running is turned into a stop after the unit; a stop now or a
        // close stays as it is.
        m_fileChanged = true;
        if (m_state == RunState::Running)
            m_state = RunState::StoppingAfterUnit;
        Q_EMIT changed();
    }
}

void StationSession::storeState(const store::SinkState &state)
{
    // Away means tried and not reached. A store not tried yet is not away, so it makes no log
    // line. Both flags are worked out before m_storeState is replaced below.
    const bool wasAway = m_storeState && m_storeState->tried && !m_storeState->reachable;
    const bool away = state.tried && !state.reachable;
    // A record more in the store: the line's totals have it. The store away: they say so at once.
    if (state.delivered > (m_storeState ? m_storeState->delivered : 0) || (away && !wasAway))
        m_line->readTotals();
    // Replaced before the log lines below, because storeText() takes its words from m_storeState.
    m_storeState = state;
    // The log has the turns, away and back; the status line has the present.
    if (away && !wasAway)
        log(-1, Severity::Error, storeText());
    else if (!away && wasAway)
        log(-1, Severity::Info, QStringLiteral("Store %1: back; %2 waiting").arg(storeTarget() ? storeTarget()->shown() : QString())
                                    .arg(state.waiting));
    Q_EMIT storeChanged();
    Q_EMIT changed();
}

QString StationSession::storeText() const
{
    if (!m_storeState)
        return {};
    const std::optional<store::StoreTarget> target = storeTarget();
    // section() drops everything up to the first "store: ", since the name is put in front here:
    // "store: 3 waiting" leaves "3 waiting". A text without that mark would leave nothing, so the
    // wording of SinkState::text() matters here.
    return QStringLiteral("Store %1: %2").arg(target ? target->shown() : QString(), m_storeState->text().section(QLatin1String("store: "), 1));
}

void StationSession::unrecorded(const flash::UnrecordedUnit &u)
{
    const QString record = QStringLiteral("The record that was not written:\n") + QString::fromUtf8(u.line);
    // The unit on which the report broke sets m_reportFault, from which stationFinished() and
    // status() take the reason for the stop. Units that end after it are logged without touching
    // the reason. Either way the unit joins its row's list, which status() names once the station
    // has stopped.
    if (u.broke) {
        m_reportFault = ReportFault{u.report, u.why};
        log(u.port, Severity::Error,
            QStringLiteral("unit %1 not recorded: %2; the station stops before the next unit. %3")
                .arg(u.unit.unit)
                .arg(ReportFaultText(*m_reportFault), record));
        if (m_state == RunState::Running)
            m_state = RunState::StoppingAfterUnit;
    } else {
        log(u.port, Severity::Error,
            QStringLiteral("unit %1 not recorded: the report %2 is not written to any more. %3")
                .arg(u.unit.unit)
                .arg(u.report, record));
    }
    if (u.port >= 0 && u.port < portCount()) {
        m_ports[std::size_t(u.port)].unrecorded << u.unit.unit;
        Q_EMIT portChanged(u.port, Change::Row);
    }
    Q_EMIT changed();
}

void StationSession::log(int row, Severity severity, const QString &text)
{
    // A row outside the table, such as the -1 used for the station as a whole, gives an empty port
    // name.
    Q_EMIT logged(row >= 0 && row < portCount() ? m_ports[std::size_t(row)].port.port : QString(), severity, text);
}

// --- what is shown -------------------------------------------------------------------------------

int StationSession::portsAtWork() const
{
    int n = 0;
    // The comparison adds 1 for each port that is not finished, so a port that is gone and
    // awaited, or that waits for an ID, counts as at work.
    for (const SessionPort &p : m_ports)
        n += p.state.phase != flash::RunPhase::Finished;
    return n;
}

UnitCounts StationSession::stationCounts() const
{
    // Summed from the rows' present states, so these are the counts of one station, whereas
    // m_totals runs on over several.
    UnitCounts n;
    for (const SessionPort &p : m_ports)
        Add(n, p.state.counts);
    return n;
}

qint64 StationSession::runMs() const
{
    return m_ranMs + (m_clock.isValid() ? m_clock.elapsed() : 0);
}

QString StationSession::totalsText() const
{
    const UnitCounts n = totals();
    const qint64 ms = runMs();
    // A dash stands where a figure cannot be worked out, which also avoids dividing by zero. With
    // 11 updated and 1 failed in half an hour, the rate is 11 * 3600000 / 1800000 = 22 per hour
    // and the yield 91.7 % (11 of 12).
    const QString perHour = ms > 0 && n.updated > 0
        ? QString::number(double(n.updated) * 3600000.0 / double(ms), 'f', 0)
        : QStringLiteral("\u2014");
    const long ended = n.updated + n.failed + n.interrupted;
    const QString yield = ended > 0 ? QStringLiteral("%1 % (%2 of %3)")
                                          .arg(QString::number(100.0 * double(n.updated) / double(ended), 'f', 1))
                                          .arg(n.updated)
                                          .arg(ended)
                                    : QStringLiteral("\u2014");
    return QStringLiteral("Updated: %1    Failed: %2    Interrupted: %3    Yield: %4    Per hour: %5")
        .arg(n.updated)
        .arg(n.failed)
        .arg(n.interrupted)
        .arg(yield, perHour);
}

void StationSession::resetTotals()
{
    // Clears the running counts but not the counts in p.state, which portState() still needs as
    // its base: after a reset in the middle of a run with 5 units done, the sixth brings the
    // totals to 1.
    for (SessionPort &p : m_ports)
        p.counts = {};
    m_totals = {};
    m_ranMs = 0;
    // During a run the clock starts again from zero, so the hourly rate covers the time since the
    // reset. An idle clock stays invalid, or time without a station would count.
    if (m_clock.isValid())
        m_clock.start();
    for (int i = 0; i < portCount(); ++i)
        Q_EMIT portChanged(i, Change::Row);
    Q_EMIT totalsChanged();
}

Status StationSession::status() const
{
    const int ports = portCount();
    const QString atWork = QStringLiteral("%1 of %2 still at work.").arg(portsAtWork()).arg(Plural(ports, "port", "ports"));
    QString cause;
    // The report's fault comes before the changed file, as in stationFinished(). A stop after the
    // unit that has such a cause is shown as an error; one the operator asked for is not.
    if (m_reportFault)
        cause = QStringLiteral(" (") + ReportFaultText(*m_reportFault) + QLatin1Char(')');
    else if (m_fileChanged)
        cause = QStringLiteral(" (the firmware file changed on disk after it was checked)");
    const Severity stopSeverity = cause.isEmpty() ? Severity::Info : Severity::Error;
    switch (m_state) {
    case RunState::Running: {
        QStringList gone;
        for (const SessionPort &p : m_ports)
            if (p.state.phase == flash::RunPhase::PortGone)
                gone << p.port.port;
        QString text = QStringLiteral("Running on %1.").arg(Plural(ports, "port", "ports"));
        if (!gone.isEmpty())
            text += QStringLiteral(" Port gone, awaited: %1.").arg(gone.join(QLatin1String(", ")));
        // Lost IDs take the rest of the line: while they are kept, neither ports waiting for IDs
        // nor the store's state is added.
        if (!m_lost.isEmpty())
            return {text + QLatin1Char(' ') + m_lost, Severity::Error};
        // The store's IDs can be wanted before the sink tries the store again: the ports say it first.
        int waitingIds = 0;
        if (m_setup.identity.from == flash::IdFrom::Store)
            for (const SessionPort &p : m_ports)
                waitingIds += p.state.phase == flash::RunPhase::AwaitingId && !p.state.waiting.isEmpty();
        if (waitingIds > 0)
            text += QStringLiteral(" %1 for the store's IDs (each row says why).").arg(Plural(waitingIds, "port waits", "ports wait"));
        if (m_storeState)
            text += QLatin1Char(' ') + storeText() + QLatin1Char('.');
        return {text, storeAway() || waitingIds > 0 ? Severity::Error : Severity::Info};
    }
    case RunState::StoppingAfterUnit:
        return {QStringLiteral("Stopping after the units under way%1: %2").arg(cause, atWork), stopSeverity};
    case RunState::StoppingNow:
        return {QStringLiteral("Stopping now: %1").arg(atWork), Severity::Info};
    case RunState::Closing:
        return {QStringLiteral("Stopping every port to close the window: %1").arg(atWork), Severity::Info};
    case RunState::Idle:
        break;
    }
    // While idle, a notice such as a refusal or a wrong password hides both how the last run ended
    // and what the next one needs, until a method that clears it is called.
    if (!m_notice.isEmpty())
        return {m_notice, Severity::Error};

    QString ended;
    Severity severity = Severity::Info;
    switch (m_end) {
    case StationEnd::None:
        break;
    case StationEnd::Ended:
        ended = QStringLiteral("Ended: %1.").arg(CountsText(stationCounts()));
        break;
    case StationEnd::StoppedAfterUnit:
        ended = QStringLiteral("Stopped after the units under way: %1.").arg(CountsText(stationCounts()));
        break;
    case StationEnd::StoppedNow:
        ended = QStringLiteral("Stopped now: %1.").arg(CountsText(stationCounts()));
        break;
    case StationEnd::ReportUnwritable: {
        QStringList units;
        for (const SessionPort &p : m_ports)
            for (long unit : p.unrecorded)
                units << QStringLiteral("unit %1 on %2").arg(unit).arg(p.port.port);
        // m_reportFault can be dereferenced here, because stationFinished() chooses this end only
        // when there is a fault, and watch() clears the two together.
        ended = QStringLiteral("Stopped: %1. Not recorded: %2.")
                    .arg(ReportFaultText(*m_reportFault), units.isEmpty() ? QStringLiteral("none") : units.join(QLatin1String(", ")));
        severity = Severity::Error;
        break;
    }
    case StationEnd::FileChanged:
        ended = QStringLiteral("Stopped: the firmware file changed on disk after it was checked.");
        severity = Severity::Error;
        break;
    }
    const Readiness r = readiness();
    QString words = ReadinessWords(r);
    // For these three the general words give way to the fault itself, and the line becomes an
    // error even when the last run ended well.
    if (r == Readiness::ProfileDigest)
        words = QStringLiteral("choose the profile's firmware file: ") + digestProblem() + QLatin1Char('.');
    else if (r == Readiness::BadIds)
        words = QStringLiteral("correct the unit IDs: ") + identityProblem() + QLatin1Char('.');
    else if (r == Readiness::BadStore)
        words = QStringLiteral("correct the store: ") + storeProblem() + QLatin1Char('.');
    if (r == Readiness::ProfileDigest || r == Readiness::BadIds || r == Readiness::BadStore)
        severity = Severity::Error;
    // The line joins the last run's end, if there was one, to what the next start needs, as in
    // "Ended: 3 updated, 0 failed, 0 interrupted. Ready to start again."
    QString next;
    if (ended.isEmpty())
        next = r == Readiness::Ready ? QStringLiteral("Ready to start.") : QStringLiteral("To start, ") + words;
    else
        next = r == Readiness::Ready ? QStringLiteral("Ready to start again.") : QStringLiteral("To start again, ") + words;
    if (!m_lost.isEmpty())
        next += QLatin1Char(' ') + m_lost;
    // Records still waiting for the store are the operator's to know after the station, too.
    if (m_storeState && !ended.isEmpty())
        next += QLatin1Char(' ') + storeText() + QLatin1Char('.');
    return {ended.isEmpty() ? next : ended + QLatin1Char(' ') + next, severity};
}

} // namespace station
