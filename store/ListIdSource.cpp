/*
 * Hands out the IDs of a list file one at a time and keeps their state in a journal beside it.
 * Opening takes the lock, reads the list, replays the journal over it and marks what was still
 * reserved as lost. From then on an ID goes through reserve and then commit or release. These
 * three hold one mutex and write the journal line before they change the entry's fate in memory,
 * so that memory does not run ahead of what a restart can rebuild.
 */
#include "ListIdSource.h"

#include "DurableFile.h"
#include "IdFileLock.h"
#include "IdOptions.h"
#include "SharedReadFile.h"

#include <QFileInfo>

namespace store {

namespace {

// One journal line as replay reads it back: the verb, one space, then the ID up to the newline.
QByteArray Line(const char *verb, const QString &value)
{
    return QByteArray(verb) + ' ' + value.toUtf8() + '\n';
}

} // namespace

ListIdSource::ListIdSource(const QString &path, std::shared_ptr<RepeatGuard> guard)
    : m_path(path), m_guard(std::move(guard))
{
}

std::unique_ptr<ListIdSource> ListIdSource::open(const QString &listPath, std::shared_ptr<RepeatGuard> guard,
                                                 QString *why)
{
    // Made absolute at once, because the lock, the journal and the messages all build on this path
    // and must not shift with the working directory.
    const QString path = QFileInfo(listPath).absoluteFilePath();
    std::unique_ptr<ListIdSource> source(new ListIdSource(path, std::move(guard)));
    // Locked before the list and journal are read: two processes replaying the same journal would
    // both see the same next ID as free.
    if (QString refused = TakeIdFileLock(source->m_lock, path, QStringLiteral("the ID list %1").arg(path));
        !refused.isEmpty()) {
        *why = refused;
        return nullptr;
    }
    QStringList values;
    if (QString bad = ReadIdList(path, &values); !bad.isEmpty()) {
        *why = bad;
        return nullptr;
    }
    // ReadIdList has refused duplicates, so a value leads to one entry, and the entry's position
    // is its line number less one.
    for (const QString &value : values) {
        source->m_index.insert(value, int(source->m_entries.size()));
        source->m_entries.append(Entry{value, Fate::New, {}});
    }

    const QString used = source->usedPath();
    // Asked before the journal is opened for appending, since afterwards a new file could no
    // longer be told from an old one.
    const bool made = !QFileInfo::exists(used);
    QByteArray journal;
    if (!made) {
        ostra::SharedReadFile file;
        auto failed = file.open(used);
        char chunk[64 * 1024];
        // got starts at 1 just to enter the loop; a read of 0 bytes or an error ends it.
        for (qint64 got = 1; !failed && got > 0;) {
            ostra::SystemError e;
            got = file.read(chunk, sizeof chunk, &e);
            if (got < 0)
                failed = e;
            else
                journal.append(chunk, got);
        }
        if (failed) {
            *why = QStringLiteral("the ID list's progress %1 cannot be read: %2").arg(used, ostra::WithCode(*failed));
            return nullptr;
        }
        // Closed before it may be mended: Windows renames nothing over a file open.
        file.close();
        // A line the power cut off before its newline was never reported written: it is not kept, lest
        // a later line be read as its end.
        if (!journal.isEmpty() && !journal.endsWith('\n')) {
            // "reserved A\ncomm" becomes "reserved A\n". With no newline at all lastIndexOf gives
            // -1, and the journal is cut to nothing.
            journal.truncate(journal.lastIndexOf('\n') + 1);
            if (const auto failed = ostra::ReplaceFileDurably(used, journal)) {
                *why = QStringLiteral("the ID list's progress %1 cannot be mended (its last line was cut): %2")
                           .arg(used, ostra::WithCode(*failed));
                return nullptr;
            }
        }
        if (QString bad = source->replay(journal); !bad.isEmpty()) {
            *why = bad;
            return nullptr;
        }
    }
    if (const auto failed = source->m_journal.open(used, ostra::OutputFile::Mode::Append)) {
        *why = QStringLiteral("the ID list's progress %1 cannot be opened: %2").arg(used, ostra::WithCode(*failed));
        return nullptr;
    }
    // A new journal gets its heading, whose # lines replay skips. The folder is flushed as well,
    // because a new file's name must reach the disk along with its contents.
    if (made) {
        QString failed = source->append(
            "# What became of the IDs of " + QFileInfo(path).fileName().toUtf8()
            + ", one line a change, the latest last: reserved (on a unit),\n"
              "# committed (its unit updated), freed (its unit failed: given again first), lost (reserved\n"
              "# by a process that died: never given again).\n");
        if (failed.isEmpty()) {
            if (const auto e = ostra::FlushFolderOf(used))
                failed = ostra::WithCode(*e);
        }
        if (!failed.isEmpty()) {
            *why = QStringLiteral("the ID list's progress %1 cannot be written: %2").arg(used, failed);
            return nullptr;
        }
    }
    // Lost from now on, but written so only with the first change, once the front end has said them:
    // a start that dies before it changes anything leaves them for the next one to say, rather than none.
    for (Entry &entry : source->m_entries) {
        if (entry.fate != Fate::Reserved)
            continue;
        // Lost in memory right away: the entry is neither New nor in m_freed, so reserve cannot
        // pick it even before the journal says so.
        entry.fate = Fate::Lost;
        entry.unit.clear();
        source->m_lostAtOpen.append(entry.value);
        source->m_lostUnwritten += Line("lost", entry.value);
    }
    return source;
}

// Runs the journal's lines over the entries in order, so the last line about an ID decides its
// fate. An unknown verb or a missing ID stops the opening, as guessing could give an ID twice.
QString ListIdSource::replay(const QByteArray &journal)
{
    const QList<QByteArray> lines = journal.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype space = line.indexOf(' ');
        const QByteArray verb = line.left(space);
        // Everything after the first space is the ID, so one with spaces inside survives:
        // "reserved SN 1" names "SN 1".
        const QString value = space < 0 ? QString() : QString::fromUtf8(line.mid(space + 1));
        Fate fate;
        if (verb == "reserved")
            fate = Fate::Reserved;
        else if (verb == "committed")
            fate = Fate::Committed;
        else if (verb == "freed")
            fate = Fate::Freed;
        else if (verb == "lost")
            fate = Fate::Lost;
        else
            return QStringLiteral("the ID list's progress %1, line %2: \"%3\" is none of reserved, committed, freed, lost")
                .arg(usedPath())
                .arg(i + 1)
                .arg(QString::fromUtf8(line));
        if (value.isEmpty())
            return QStringLiteral("the ID list's progress %1, line %2: \"%3\" names no ID")
                .arg(usedPath())
                .arg(i + 1)
                .arg(QString::fromUtf8(verb));
        // An ID no longer in the list is given no more anyway.
        const int at = indexOf(value);
        if (at < 0)
            continue;
        m_entries[at].fate = fate;
        // m_freed has to mirror the Freed fates. After reserved, freed, reserved for one ID it is
        // out of the set again and counts as on a unit.
        if (fate == Fate::Freed)
            m_freed.insert(at);
        else
            m_freed.erase(at);
    }
    return {};
}

// Callers change an entry only after this returns empty. Once the source is in use they must hold
// m_mutex, which this does not take itself.
QString ListIdSource::append(const QByteArray &lines)
{
    // In the same write as the change: both are there, or neither.
    const auto failed = m_journal.appendDurably(m_lostUnwritten + lines);
    if (failed)
        return ostra::WithCode(*failed);
    // Cleared only after a successful write; a failed one keeps the lost lines for the next change
    // to carry.
    m_lostUnwritten.clear();
    return {};
}

QString ListIdSource::describe() const
{
    return QStringLiteral("list ") + m_path;
}

QStringList ListIdSource::lostAtOpen() const
{
    return m_lostAtOpen;
}

Reservation ListIdSource::reserve(const QString &, const QString &unitUuid)
{
    // Held across the disk write too, so two ports asking at once cannot be given the same entry.
    std::lock_guard<std::mutex> hold(m_mutex);
    // The cursor only moves forward. With A committed, B freed and C new it stops at C, yet B goes
    // out first because m_freed is looked at before it.
    while (m_cursor < m_entries.size() && m_entries.at(m_cursor).fate != Fate::New)
        ++m_cursor;
    // Freed entries were given before the cursor passed them: the earliest available is the first freed.
    const int at = !m_freed.empty() ? *m_freed.begin() : m_cursor;
    // Nothing is freed and the cursor is past the end. IDs still out on units count as given here;
    // if one is released later, the next call finds it.
    if (at >= m_entries.size()) {
        long lost = 0;
        for (const Entry &entry : std::as_const(m_entries))
            lost += entry.fate == Fate::Lost;
        return {Reservation::Kind::Failed, {}, std::nullopt,
                QStringLiteral("the ID list %1 is used up: each of its %2 IDs was given (%3 of them lost with a "
                               "process that died); add IDs at its end to go on")
                    .arg(m_path)
                    .arg(m_entries.size())
                    .arg(lost)};
    }
    Entry &entry = m_entries[at];
    // A refusal changes nothing, so the same ID comes up again at the next call instead of being
    // skipped silently.
    if (m_guard) {
        if (QString refused = m_guard->refusal(entry.value); !refused.isEmpty())
            return {Reservation::Kind::Failed, {}, std::nullopt,
                    refused + QStringLiteral(" (the ID list %1 gives it next, line %2)").arg(m_path).arg(at + 1)};
    }
    // The journal comes first: if the unit got the ID and the line were missing, a restart would
    // give the ID again. On failure the entry stays available.
    if (const QString failed = append(Line("reserved", entry.value)); !failed.isEmpty())
        return {Reservation::Kind::Failed, {}, std::nullopt,
                QStringLiteral("the ID list's progress %1 cannot be written: %2; the unit was given no ID")
                    .arg(usedPath(), failed)};
    // Does nothing for an entry taken at the cursor. The cursor need not move here either, as the
    // next call steps over what is no longer New.
    m_freed.erase(at);
    entry.fate = Fate::Reserved;
    entry.unit = unitUuid;
    return {Reservation::Kind::Given, entry.value, std::nullopt, {}};
}

QString ListIdSource::commit(const QString &value, const QString &unitUuid)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const int at = indexOf(value);
    // A second commit of the same ID ends here, since the first one moved it on from Reserved.
    if (at < 0 || m_entries.at(at).fate != Fate::Reserved)
        return QStringLiteral("ID %1 is not out on a unit of the ID list %2").arg(value, m_path);
    Entry &entry = m_entries[at];
    if (entry.unit != unitUuid)
        return QStringLiteral("ID %1 is out on another unit than %2").arg(value, unitUuid);
    // The unit is updated whatever the journal says: its ID goes to no other unit.
    if (m_guard)
        m_guard->learn(value);
    // On failure the entry stays Reserved with its unit, so it is not given out again, and the
    // next start, finding it reserved in the journal, counts it as lost.
    if (const QString failed = append(Line("committed", value)); !failed.isEmpty())
        return QStringLiteral("the ID list's progress %1 cannot be written: %2; ID %3 stays out of use")
            .arg(usedPath(), failed, value);
    entry.fate = Fate::Committed;
    entry.unit.clear();
    return {};
}

void ListIdSource::release(const QString &value, const QString &unitUuid)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const int at = indexOf(value);
    // A late or repeated release, or one from another unit, is dropped: freeing an ID that is out
    // elsewhere would put it on two units.
    if (at < 0 || m_entries.at(at).fate != Fate::Reserved || m_entries.at(at).unit != unitUuid)
        return;
    if (!append(Line("freed", value)).isEmpty())
        return;
    m_entries[at].fate = Fate::Freed;
    m_entries[at].unit.clear();
    // The set is sorted by position, so of several freed IDs the one earliest in the list goes out
    // first.
    m_freed.insert(at);
}

} // namespace store
