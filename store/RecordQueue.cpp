/*
 * Keeps unit records in a file until the store has taken them, with the waiting ones also held in
 * memory. The file is a log: append adds a record line, and taken adds a note of how many records
 * from the start are delivered. Opening reads the log back, sets aside lines it cannot use and
 * rewrites the file with what still waits. A sender reads records with front and calls taken once
 * they are delivered. A mutex guards the shared state.
 */
#include "RecordQueue.h"


#include "SystemError.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace store {

namespace {

// Past this much in the file that the store already has, the file is rewritten with what waits.
constexpr qint64 RewriteBytes = 4 * 1024 * 1024;

// A field that is missing or no string gives an invalid time rather than failing the whole record.
QDateTime TimeField(const QJsonValue &v)
{
    return v.isString() ? QDateTime::fromString(v.toString(), Qt::ISODateWithMs).toUTC() : QDateTime();
}

// n is the running total since the file was last rewritten, not the size of one delivery.
QByteArray DeliveredLine(qint64 n)
{
    return "{\"delivered\":" + QByteArray::number(n) + "}\n";
}

} // namespace

// Only uuid and result must be present as strings. Other fields that are missing come out empty or
// 0, so a line lacking some of them still loads.
std::optional<UnitRecord> RecordFromLine(const QByteArray &line)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    if (!o.value(QLatin1String("uuid")).isString() || !o.value(QLatin1String("result")).isString())
        return std::nullopt;
    const auto text = [&o](const char *key) { return o.value(QLatin1String(key)).toString(); };
    UnitRecord r;
    r.uuid = text("uuid");
    r.unit = long(o.value(QLatin1String("unit")).toInteger());
    r.start = TimeField(o.value(QLatin1String("start")));
    r.end = TimeField(o.value(QLatin1String("end")));
    r.port = text("port");
    r.device = text("device");
    r.usb = text("usb");
    r.serial = text("serial");
    r.file = text("file");
    r.sha256 = text("sha256");
    r.result = text("result");
    r.exit = o.value(QLatin1String("exit")).toInt();
    r.frames = std::uint64_t(o.value(QLatin1String("frames")).toInteger());
    r.bytes = o.value(QLatin1String("bytes")).toInteger();
    r.resends = long(o.value(QLatin1String("resends")).toInteger());
    r.seconds = o.value(QLatin1String("seconds")).toDouble();
    r.message = text("message");
    r.unitId = text("unit_id");
    r.patch = text("patch");
    r.imageSha256 = text("image_sha256");
    r.station = text("station");
    r.operatorName = text("operator");
    r.program = text("program");
    r.profile = text("profile");
    r.profileSha256 = text("profile_sha256");
    return r;
}

bool RecordQueue::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_file && m_file->isOpen();
}

QString RecordQueue::open(const QString &path, qsizetype bound)
{
    std::lock_guard lock(m_mutex);
    m_path = path;
    m_bound = bound;
    m_waiting.clear();
    m_records = m_delivered = m_bytes = 0;
    m_unreadable = 0;
    // The lock is taken before the file is read, because opening ends by rewriting it, which would
    // drop what another process had added meanwhile.
    if (const auto refused = m_lock.take(path + QStringLiteral(".lock"), QByteArray::number(QCoreApplication::applicationPid()))) {
        if (refused->held)
            return QStringLiteral("another station process uses the queue %1 (it holds %1.lock)").arg(path);
        return QStringLiteral("cannot lock %1.lock: %2").arg(path, ostra::WithCode(refused->error));
    }

    QByteArray text;
    if (QFile::exists(path)) {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read %1: %2").arg(path, in.errorString());
        text = in.readAll();
    }
    QList<UnitRecord> records;
    QByteArray unreadable;
    qint64 delivered = 0;
    qsizetype from = 0;
    while (from < text.size()) {
        const qsizetype eol = text.indexOf('\n', from);
        // A last line without its end was being written when the station stopped: it never counted.
        const QByteArray line = text.mid(from, eol < 0 ? -1 : eol - from);
        from = eol < 0 ? text.size() : eol + 1;
        if (line.trimmed().isEmpty())
            continue;
        // The prefix is just a quick test. A note that does not parse falls through to the record
        // check, fails there and is set aside.
        if (line.startsWith("{\"delivered\":")) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QLatin1String("delivered")).isDouble()) {
                // Notes are running totals, so the largest one counts and they are not added up:
                // notes of 2 and then 3 mean three delivered.
                delivered = std::max(delivered, o.value(QLatin1String("delivered")).toInteger());
                continue;
            }
        }
        // The eol test sets a last line without its newline aside even when it happens to parse.
        if (const auto r = RecordFromLine(line); r && eol >= 0)
            records << *r;
        else
            unreadable += line + '\n';
    }
    delivered = std::min<qint64>(delivered, records.size());
    // With five readable records and a largest note of 3, the fourth and fifth are left waiting.
    for (qsizetype i = delivered; i < records.size(); ++i)
        m_waiting.push_back(records[i]);
    if (!unreadable.isEmpty()) {
        // Each line was added with its own newline, so the newlines count the lines.
        m_unreadable = int(unreadable.count('\n'));
        // Saved durably before the rewrite below, which leaves these lines out. If saving fails,
        // open returns first and the queue file keeps them.
        ostra::OutputFile aside;
        const QString asidePath = path + QStringLiteral(".unreadable");
        if (const auto e = aside.open(asidePath, ostra::OutputFile::Mode::Append))
            return QStringLiteral("cannot write %1: %2").arg(asidePath, ostra::WithCode(*e));
        if (const auto e = aside.appendDurably(unreadable))
            return QStringLiteral("cannot write %1: %2").arg(asidePath, ostra::WithCode(*e));
    }
    // The file is made anew with what waits, so that it starts clean.
    if (const QString why = rewrite(); !why.isEmpty())
        return why;
    return {};
}

// Writes the waiting records as the whole file and opens it again for appending. The caller holds
// m_mutex. After a failure m_file stays empty: append then refuses records until a later rewrite,
// which taken tries, succeeds.
QString RecordQueue::rewrite()
{
    // The new file is complete and on the disk before it takes the old one's place (on Windows
    // only a file no one holds open can be replaced).
    m_file.reset();
    QByteArray text;
    for (const UnitRecord &r : m_waiting)
        text += RecordLine(r);
    // With nothing waiting and no file yet there is nothing to replace. An existing file is still
    // rewritten, to drop its delivered records and notes.
    if (!text.isEmpty() || QFile::exists(m_path)) {
        QSaveFile out(m_path);
        if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
            return QStringLiteral("cannot write %1: %2").arg(m_path, out.errorString());
    }
    auto file = std::make_unique<ostra::OutputFile>();
    if (const auto e = file->open(m_path, ostra::OutputFile::Mode::Append))
        return QStringLiteral("cannot open %1: %2").arg(m_path, ostra::WithCode(*e));
    m_file = std::move(file);
    // The counts start over with the new file: it holds the waiting records and no note, so the
    // next note counts from its first line.
    m_records = qint64(m_waiting.size());
    m_delivered = 0;
    m_bytes = text.size();
    return {};
}

QString RecordQueue::append(const UnitRecord &record)
{
    if (record.uuid.isEmpty())
        return QStringLiteral("the record has no UUID, which keys it in the store");
    const QByteArray line = RecordLine(record);
    std::lock_guard lock(m_mutex);
    if (!m_file)
        return QStringLiteral("the queue %1 is not open").arg(m_path);
    // On the disk before it joins m_waiting, so a record that front returns is also in the file,
    // and a failed write leaves the queue as it was.
    if (const auto e = m_file->appendDurably(line))
        return QStringLiteral("cannot write the queue %1: %2").arg(m_path, ostra::WithCode(*e));
    m_waiting.push_back(record);
    ++m_records;
    m_bytes += line.size();
    return {};
}

// Copies up to n of the oldest records and removes none. New records join at the back, so these
// stay first until taken is called.
QList<UnitRecord> RecordQueue::front(qsizetype n) const
{
    std::lock_guard lock(m_mutex);
    QList<UnitRecord> out;
    for (auto it = m_waiting.begin(); it != m_waiting.end() && out.size() < n; ++it)
        out << *it;
    return out;
}

// Drops the n oldest records after delivery. If the process dies between the delivery and the note
// written here, the next start finds them waiting and they go out again.
QString RecordQueue::taken(qsizetype n)
{
    std::lock_guard lock(m_mutex);
    // Clamped, so that the erase cannot run past the end and m_delivered grows by what was really
    // removed.
    n = std::min<qsizetype>(n, qsizetype(m_waiting.size()));
    m_waiting.erase(m_waiting.begin(), m_waiting.begin() + n);
    m_delivered += n;
    if (m_waiting.empty()) {
        // Nothing waits: an empty file loses nothing, however the emptying ends.
        if (!m_file)
            return rewrite();
        // Opened twice: Replace empties the file, then Append makes it ready for new records. The
        // counts go back to 0 to match the empty file.
        if (const auto e = m_file->open(m_path, ostra::OutputFile::Mode::Replace))
            return QStringLiteral("cannot empty the queue %1: %2").arg(m_path, ostra::WithCode(*e));
        if (const auto e = m_file->open(m_path, ostra::OutputFile::Mode::Append))
            return QStringLiteral("cannot open the queue %1: %2").arg(m_path, ostra::WithCode(*e));
        m_records = m_delivered = m_bytes = 0;
        return {};
    }
    if (!m_file)
        return rewrite();
    // Taking 2 and then 1 of five records writes a note of 2, then one of 3.
    const QByteArray note = DeliveredLine(m_delivered);
    // If this fails, the records are gone from memory but not yet marked in the file. The next
    // note, being a total, covers them; a restart before it would send them again.
    if (const auto e = m_file->appendDurably(note))
        return QStringLiteral("cannot write the queue %1: %2").arg(m_path, ostra::WithCode(*e));
    m_bytes += note.size();
    // Both must hold: the file, notes included, is over the limit, and more than half of its
    // records are delivered. At 5 MiB with 60 of 100 delivered it is rewritten; with 40 it is not,
    // as most of it would be copied again.
    if (m_bytes > RewriteBytes && m_delivered * 2 > m_records)
        return rewrite();
    return {};
}

qsizetype RecordQueue::waiting() const
{
    std::lock_guard lock(m_mutex);
    return qsizetype(m_waiting.size());
}

} // namespace store
