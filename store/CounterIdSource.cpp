/*
 * Gives each unit a number from a counter kept in a text file. open takes the lock, loads the
 * state through parse and turns numbers left reserved into lost ones. From then on reserve moves a
 * number from the free ones or from "next" to the reserved ones; commit takes it out for good, and
 * release puts it back among the free. These three hold m_mutex, change m_state, call write, and
 * undo their change when the file cannot be replaced.
 */
#include "CounterIdSource.h"

#include "DurableFile.h"
#include "IdFileLock.h"
#include "SharedReadFile.h"

#include <QFileInfo>

#include <limits>

namespace store {

namespace {

QString Number(std::uint64_t n)
{
    return QString::number(qulonglong(n));
}

std::optional<std::uint64_t> ParseNumber(const QByteArray &word)
{
    // The largest 64-bit number, 18446744073709551615, has 20 digits. 18446744073709551616 has 20
    // as well and passes here, but toULongLong reports the overflow and the word is refused.
    if (word.isEmpty() || word.size() > 20)
        return std::nullopt;
    // toULongLong alone would also take a sign or spaces around the digits.
    for (const char c : word)
        if (c < '0' || c > '9')
            return std::nullopt;
    bool ok = false;
    const qulonglong n = word.toULongLong(&ok, 10);
    return ok ? std::optional<std::uint64_t>(n) : std::nullopt;
}

// The whole file, or why not (the system's reason); nullopt in *bytes when it is not there.
QString ReadWhole(const QString &path, std::optional<QByteArray> *bytes)
{
    bytes->reset();
    if (!QFileInfo::exists(path))
        return {};
    ostra::SharedReadFile file;
    if (const auto refused = file.open(path))
        return ostra::WithCode(*refused);
    // A file that is there but empty comes back as an empty array, not as nullopt: parse then
    // refuses it for want of "next", and numbering does not begin again at the start value.
    QByteArray all;
    char chunk[16 * 1024];
    for (;;) {
        ostra::SystemError why;
        const qint64 got = file.read(chunk, sizeof chunk, &why);
        if (got < 0)
            return ostra::WithCode(why);
        if (got == 0)
            break;
        all.append(chunk, got);
    }
    *bytes = all;
    return {};
}

// Lines of at most ten numbers, so that a long list of the lost stays readable.
void AppendList(QByteArray &out, const char *key, const std::set<std::uint64_t> &numbers)
{
    // Each line begins with the key again, which parse accepts: 23 numbers make lines of 10, 10
    // and 3. An empty set writes nothing.
    int onLine = 0;
    for (const std::uint64_t n : numbers) {
        if (onLine == 0)
            out += key;
        out += ' ' + QByteArray::number(qulonglong(n));
        if (++onLine == 10) {
            out += '\n';
            onLine = 0;
        }
    }
    if (onLine > 0)
        out += '\n';
}

} // namespace

CounterIdSource::CounterIdSource(const QString &path, std::shared_ptr<RepeatGuard> guard)
    : m_path(path), m_guard(std::move(guard))
{
}

std::unique_ptr<CounterIdSource> CounterIdSource::open(const CounterSettings &settings,
                                                       std::shared_ptr<RepeatGuard> guard, QString *why)
{
    // Through a link to the file itself: the rewrite goes to the file, and the lock sits beside it.
    const QFileInfo info(settings.path);
    // A link whose target is missing has no canonical path, so it keeps its own absolute one.
    const QString path = info.isSymLink() && info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    std::unique_ptr<CounterIdSource> source(new CounterIdSource(path, std::move(guard)));
    const QString what = QStringLiteral("the counter file %1").arg(path);
    // Locked before the read, so that no other station can change the file between this read and a
    // later write. Each failed return from here on destroys source, and m_lock with it.
    if (QString refused = TakeIdFileLock(source->m_lock, path, what); !refused.isEmpty()) {
        *why = refused;
        return nullptr;
    }
    std::optional<QByteArray> bytes;
    if (const QString failed = ReadWhole(path, &bytes); !failed.isEmpty()) {
        *why = QStringLiteral("%1 cannot be read: %2").arg(what, failed);
        return nullptr;
    }
    State &state = source->m_state;
    // Only a file that was not there is written during open.
    const bool changed = !bytes;
    if (bytes) {
        if (const QString bad = parse(*bytes, path, &state); !bad.isEmpty()) {
            *why = bad;
            return nullptr;
        }
    } else {
        state.next = settings.start;
    }
    // Comes after parse, which resets the whole state and would undo it. With "next 43" and a new
    // step of 10, 43 is still given next and 53 after it.
    if (settings.step)
        state.step = *settings.step;
    // Lost from now on, but written so only with the first change, once the front end has said them:
    // a start that dies before it changes anything leaves them for the next one to say, rather than
    // none. Likewise a new step.
    for (const auto &[number, unit] : state.reserved) {
        source->m_lostAtOpen.append(Number(number));
        state.lost.insert(number);
    }
    // Emptied, so that commit and release find only numbers that this process gave out.
    state.reserved.clear();
    if (changed) {
        if (const QString failed = source->write(); !failed.isEmpty()) {
            *why = QStringLiteral("%1 cannot be written: %2").arg(what, failed);
            return nullptr;
        }
    }
    return source;
}

// Returns an empty string on success. On an error *state may be half filled, so the caller must
// drop it. Without a "step" line the step stays 1.
QString CounterIdSource::parse(const QByteArray &text, const QString &path, State *state)
{
    *state = State{};
    bool sawNext = false;
    // One map for all three lists: it catches a number that stands twice, in the same list or in
    // two, and lets the last check name the line at fault.
    std::map<std::uint64_t, int> lineOf;
    const QList<QByteArray> lines = text.split('\n');
    auto bad = [&](int line, const QString &what) {
        return QStringLiteral("the counter file %1, line %2: %3").arg(path).arg(line).arg(what);
    };
    for (int i = 0; i < lines.size(); ++i) {
        const int line = i + 1;
        const QByteArray trimmed = lines.at(i).trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        // simplified() turns tabs and runs of spaces into single spaces, so split gives no empty
        // words.
        const QList<QByteArray> words = trimmed.simplified().split(' ');
        const QByteArray &key = words.first();
        if (key == "next" || key == "step") {
            if (words.size() != 2)
                return bad(line, QStringLiteral("\"%1\" takes one number").arg(QString::fromLatin1(key)));
            const auto n = ParseNumber(words.at(1));
            if (key == "next") {
                if (sawNext)
                    return bad(line, QStringLiteral("a second \"next\""));
                sawNext = true;
                // "none" is no number either, so n is empty for it; it passes here and leaves next
                // empty, the mark of a counter that is used up.
                if (!n && words.at(1) != "none")
                    return bad(line, QStringLiteral("\"next\" takes a whole number from 0 to %1, or \"none\"")
                                         .arg(std::numeric_limits<std::uint64_t>::max()));
                state->next = n;
            } else {
                if (!n || *n == 0)
                    return bad(line, QStringLiteral("\"step\" takes a whole number from 1 to %1")
                                         .arg(std::numeric_limits<std::uint64_t>::max()));
                state->step = *n;
            }
            continue;
        }
        if (key != "free" && key != "reserved" && key != "lost")
            return bad(line, QStringLiteral("\"%1\" is none of next, step, free, reserved, lost")
                                 .arg(QString::fromUtf8(key)));
        for (qsizetype w = 1; w < words.size(); ++w) {
            const auto n = ParseNumber(words.at(w));
            if (!n)
                return bad(line, QStringLiteral("\"%1\" is no whole number").arg(QString::fromUtf8(words.at(w))));
            if (const auto seen = lineOf.find(*n); seen != lineOf.end())
                return bad(line, QStringLiteral("%1 stands here and on line %2; a number is in one place only")
                                     .arg(Number(*n))
                                     .arg(seen->second));
            lineOf.emplace(*n, line);
            // The file does not say which unit held a number, so a reserved one gets an empty
            // UUID. open moves these to the lost before commit could compare them.
            if (key == "free")
                state->free.insert(*n);
            else if (key == "reserved")
                state->reserved.emplace(*n, QString());
            else
                state->lost.insert(*n);
        }
    }
    if (!sawNext)
        return QStringLiteral("the counter file %1 has no \"next\" line: write \"next N\" into it for the number to "
                              "give next, or delete it to begin again")
            .arg(path);
    // A number listed at or above "next" would be taken from "next" again later.
    if (state->next) {
        // Finds the lowest listed number that is not below "next": with "next 43" and "lost 12 50"
        // it is 50, and 43 itself would be refused too. With "none" nothing is taken from "next"
        // any more, so there is nothing to check.
        if (const auto high = lineOf.lower_bound(*state->next); high != lineOf.end())
            return bad(high->second, QStringLiteral("%1 is not below \"next\" (%2): set \"next\" above every number "
                                                    "listed")
                                         .arg(Number(high->first), Number(*state->next)));
    }
    return {};
}

QByteArray CounterIdSource::text() const
{
    QByteArray out(
        "# Unit IDs, one number a unit. \"next\" is given next, each later one \"step\" more;\n"
        "# \"free\" ones (of units that failed) go first. \"reserved\" ones are on units now: found\n"
        "# at a start, they were lost with the process that held them and are never given again.\n"
        "# Change \"next\" only while no station has this file open (see the .lock file).\n");
    out += "next " + (m_state.next ? QByteArray::number(qulonglong(*m_state.next)) : QByteArray("none")) + '\n';
    out += "step " + QByteArray::number(qulonglong(m_state.step)) + '\n';
    AppendList(out, "free", m_state.free);
    // Copies the keys alone; the units' UUIDs stay in memory.
    std::set<std::uint64_t> reserved;
    for (const auto &entry : m_state.reserved)
        reserved.insert(entry.first);
    AppendList(out, "reserved", reserved);
    AppendList(out, "lost", m_state.lost);
    return out;
}

// reserve, commit and release call this with m_mutex held; open calls it before anyone else has
// the object.
QString CounterIdSource::write() const
{
    const auto failed = ostra::ReplaceFileDurably(m_path, text());
    return failed ? ostra::WithCode(*failed) : QString();
}

QString CounterIdSource::describe() const
{
    return QStringLiteral("counter ") + m_path;
}

QStringList CounterIdSource::lostAtOpen() const
{
    return m_lostAtOpen;
}

Reservation CounterIdSource::reserve(const QString &, const QString &unitUuid)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const bool fromFree = !m_state.free.empty();
    // Free numbers still go out after "next" has run out.
    if (!fromFree && !m_state.next)
        return {Reservation::Kind::Failed, {}, std::nullopt,
                QStringLiteral("the counter file %1 has given its last number: set \"next\" in it to go on")
                    .arg(m_path)};
    // The set is ordered, so begin() is the lowest free number.
    const std::uint64_t number = fromFree ? *m_state.free.begin() : *m_state.next;
    const QString value = Number(number);
    // Asked before anything changes, so a refused number stays where it was and comes up again at
    // the next call.
    if (m_guard) {
        if (QString refused = m_guard->refusal(value); !refused.isEmpty())
            return {Reservation::Kind::Failed, {}, std::nullopt,
                    refused + QStringLiteral(" (the counter file %1 gives it next)").arg(m_path)};
    }
    const State before = m_state;
    // A free number leaves "next" alone. Otherwise the test avoids a sum that would wrap round to
    // low numbers: with step 10, 18446744073709551605 still has a successor, the largest number
    // itself, while 18446744073709551606 is given and leaves "none".
    if (fromFree)
        m_state.free.erase(m_state.free.begin());
    else if (number > std::numeric_limits<std::uint64_t>::max() - m_state.step)
        m_state.next.reset();
    else
        m_state.next = number + m_state.step;
    m_state.reserved.emplace(number, unitUuid);
    // The number is on the disk as reserved before the caller gets it. If the process dies after
    // this, the next start counts it as lost and does not give it to a second unit.
    if (const QString failed = write(); !failed.isEmpty()) {
        m_state = before;
        return {Reservation::Kind::Failed, {}, std::nullopt,
                QStringLiteral("the counter file %1 cannot be written: %2; the unit was given no ID")
                    .arg(m_path, failed)};
    }
    return {Reservation::Kind::Given, value, number, {}};
}

QString CounterIdSource::commit(const QString &value, const QString &unitUuid)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    bool ok = false;
    const std::uint64_t number = value.toULongLong(&ok, 10);
    // A value that is no number ends in the same refusal as one that is not reserved.
    const auto out = ok ? m_state.reserved.find(number) : m_state.reserved.end();
    if (out == m_state.reserved.end())
        return QStringLiteral("ID %1 is not out on a unit of the counter file %2").arg(value, m_path);
    if (out->second != unitUuid)
        return QStringLiteral("ID %1 is out on another unit than %2").arg(value, unitUuid);
    // The unit is updated whatever the file says: its ID goes to no other unit.
    if (m_guard)
        m_guard->learn(value);
    // Copied first, because erase makes the iterator invalid and the UUID is needed to undo it.
    const QString uuid = out->second;
    // A committed number stands in no list; being below "next" is what keeps it from being given
    // again. From "next 43", step 1, reserve leaves "next 44" and "reserved 43", and commit leaves
    // "next 44" alone.
    m_state.reserved.erase(out);
    if (const QString failed = write(); !failed.isEmpty()) {
        // Left reserved on the disk, it is said lost at the next start and never given again.
        m_state.reserved.emplace(number, uuid);
        return QStringLiteral("the counter file %1 cannot be written: %2; ID %3 stays out of use")
            .arg(m_path, failed, value);
    }
    return {};
}

void CounterIdSource::release(const QString &value, const QString &unitUuid)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    bool ok = false;
    const std::uint64_t number = value.toULongLong(&ok, 10);
    const auto out = ok ? m_state.reserved.find(number) : m_state.reserved.end();
    // A number already committed or released, or held by another unit, is left as it is, so a
    // second release does nothing.
    if (out == m_state.reserved.end() || out->second != unitUuid)
        return;
    const QString uuid = out->second;
    m_state.reserved.erase(out);
    m_state.free.insert(number);
    // Undone in memory too, or reserve could give the number to another unit during this run.
    if (!write().isEmpty()) {
        m_state.free.erase(number);
        m_state.reserved.emplace(number, uuid);
    }
}

} // namespace store
