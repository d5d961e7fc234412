#pragma once
// IDs from a list file, one a line, each given once, in the list's order. The list is only read;
// what became of its IDs is kept beside it in FILE.used, a journal appended to, one line at a time
// and each on the disk before the call returns:
//
//   reserved SN-0001     on a unit now
//   committed SN-0001    its unit ended updated: never given again
//   freed SN-0002        its unit failed: given again, before IDs not yet given
//   lost SN-0003         reserved by a process that died: never given again
//
// Replayed at open; a last line cut by a power cut (no newline) is taken away first.

#include "FileLock.h"
#include "IdSource.h"
#include "OutputFile.h"
#include "RecordedIds.h"

#include <QHash>
#include <QVector>

#include <memory>
#include <mutex>
#include <set>

namespace store {

class ListIdSource final : public IdSource {
public:
    // Takes the list's lock, reads the list (ReadIdList's checks) and replays FILE.used (made when
    // missing); IDs found reserved are lost (lostAtOpen), written so with the first change, as the
    // counter does. `guard` as for the counter.
    // nullptr with the reason in *why.
    static std::unique_ptr<ListIdSource> open(const QString &listPath, std::shared_ptr<RepeatGuard> guard,
                                              QString *why);

    QString describe() const override;
    QStringList lostAtOpen() const override;
    Reservation reserve(const QString &port, const QString &unitUuid) override;
    QString commit(const QString &value, const QString &unitUuid) override;
    // An ID whose freeing cannot be written stays reserved: the next start says it lost.
    void release(const QString &value, const QString &unitUuid) override;

    const QString &path() const { return m_path; }
    QString usedPath() const { return m_path + QStringLiteral(".used"); }

private:
    enum class Fate { New, Reserved, Committed, Freed, Lost };
    struct Entry {
        QString value;
        Fate fate = Fate::New;
        QString unit;  // while reserved
    };

    ListIdSource(const QString &path, std::shared_ptr<RepeatGuard> guard);
    QString replay(const QByteArray &journal);
    // The journal's lines appended and on the disk; empty when they are, else the system's reason.
    QString append(const QByteArray &lines);
    int indexOf(const QString &value) const { return m_index.value(value, -1); }

    const QString m_path;
    const std::shared_ptr<RepeatGuard> m_guard;
    ostra::FileLock m_lock;
    mutable std::mutex m_mutex;
    QVector<Entry> m_entries;       // in the list's order
    QHash<QString, int> m_index;    // value -> its entry
    std::set<int> m_freed;          // entries freed, to be given first (the earliest first)
    int m_cursor = 0;               // no entry before it is New
    ostra::OutputFile m_journal;
    QStringList m_lostAtOpen;
    QByteArray m_lostUnwritten;  // "lost" lines for the first change to carry
};

} // namespace store
