#pragma once
// The records a station has not yet put into the store, kept in a file of its own beside the
// report, so that none is lost while the store is away, nor when the station stops or dies
// meanwhile: each record is appended and on the disk (fsync) before it counts as queued, and it
// leaves only once the store has it. The file holds the records as the report writes them (one
// JSON object a line), and after each batch the store took, a line {"delivered":N}: the first N
// records of the file are in the store. Once none waits, the file is emptied; when the delivered
// part grows large it is rewritten with only what waits (a new file put in its place at once).
//
// A record taken by the store whose note did not reach the disk is delivered again at the next
// start: the store keeps it once (its UUID). One process at a time: a lock beside the file
// (PATH.lock) refuses a second.

#include "FileLock.h"
#include "OutputFile.h"
#include "UnitRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace store {

// A report line read back into a record; nullopt when it is none (not JSON, no uuid, no result).
std::optional<UnitRecord> RecordFromLine(const QByteArray &line);

class RecordQueue {
public:
    RecordQueue() = default;
    RecordQueue(const RecordQueue &) = delete;
    RecordQueue &operator=(const RecordQueue &) = delete;

    // Opens the file (made when missing) and reads what waits. `bound`: how many records may wait
    // before the queue counts as full. Empty on success, else why. Lines that are no record (a
    // line cut short by a crash mid-write) are moved to PATH.unreadable, never dropped unseen.
    QString open(const QString &path, qsizetype bound);
    bool isOpen() const;
    const QString &path() const { return m_path; }

    // The record, on the disk before this returns; it is queued even beyond the bound (its unit
    // ended: it must be kept), which full() then says. Empty on success, else the system's reason
    // (the record is not queued).
    QString append(const UnitRecord &record);
    // The oldest `n` records waiting, oldest first.
    QList<UnitRecord> front(qsizetype n) const;
    // The oldest `n` records are in the store. Empty on success, else why the note failed (they
    // will be delivered again; the store keeps each once).
    QString taken(qsizetype n);

    qsizetype waiting() const;
    qsizetype bound() const { return m_bound; }
    bool full() const { return waiting() >= m_bound; }
    // Lines set aside as unreadable when the queue was opened.
    int unreadable() const { return m_unreadable; }

private:
    QString rewrite();  // with m_mutex held

    mutable std::mutex m_mutex;
    QString m_path;
    qsizetype m_bound = 0;
    std::unique_ptr<ostra::OutputFile> m_file;  // none while the file is rewritten
    ostra::FileLock m_lock;
    std::deque<UnitRecord> m_waiting;
    qint64 m_records = 0;    // record lines in the file
    qint64 m_delivered = 0;  // of them, in the store
    qint64 m_bytes = 0;      // the file's size
    int m_unreadable = 0;
};

} // namespace store
