#pragma once
// Where a station's unit records go after the report: into the line's store, by a thread of the
// sink's own with a connection of its own, so that no unit ever waits for the store. A record
// handed to deliver() is first on the disk in the local queue (RecordQueue); the thread takes the
// queue's oldest records in batches, each batch one transaction, and takes them off the queue
// once the store has committed them. While the store is away the records wait in the queue (said
// by state()), and the thread tries again after 0.5 s, 1 s, 2 s ... up to the limit; they are
// delivered in order once it is back. A record delivered twice is one row: the store keys units
// by their UUID and keeps the first.
//
//   store::RecordSink sink(target, station, program);
//   if (QString why = sink.open(report + ".store-queue"); !why.isEmpty()) ... exit 2
//   ... a unit ended: its line is in the report (fsync'd); then
//   if (QString why = sink.deliver(record); !why.isEmpty()) ... the queue's disk failed
//   statusLine(sink.state().text());   // "store: 3 records wait (away since 10:02:11: ...)"
//   if (sink.state().full()) ... start no unit until it drains

#include "RecordQueue.h"
#include "StoreUrl.h"
#include "UnitRecord.h"

#include <QDateTime>
#include <QString>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace store {

struct SinkState {
    qsizetype waiting = 0;   // records in the queue, not yet in the store
    qsizetype bound = 0;     // how many may wait before the queue is full
    bool reachable = false;  // the store took the last batch, or answered the last attempt
    bool tried = false;      // an attempt was made (before the first, neither up nor away)
    QString why;             // why it is away: what failed, with the driver's code
    QDateTime awaySince;     // UTC; invalid while reachable
    qint64 delivered = 0;    // records the store took since the sink opened
    int unreadable = 0;      // queue lines set aside at open (PATH.unreadable)
    QString queueFault;      // the queue's file could not note a delivery (they go again)

    bool full() const { return bound > 0 && waiting >= bound; }
    // For a status line: "store: up", "store: 12 records wait; away since 10:02:11 UTC: ...",
    // "store: queue full (10000 records wait) ...".
    QString text() const;
};

class RecordSink {
public:
    struct Options {
        qsizetype bound = 10000;  // records the queue holds before it counts as full
        int batch = 64;           // records a transaction
        std::chrono::milliseconds firstRetry{500};
        std::chrono::milliseconds lastRetry{15000};  // the back-off's limit
    };

    RecordSink(StoreTarget target, QString station, QString program);
    RecordSink(StoreTarget target, QString station, QString program, Options options);
    // Stops the thread (a batch under way ends first); what waits stays in the queue for the next start.
    ~RecordSink();
    RecordSink(const RecordSink &) = delete;
    RecordSink &operator=(const RecordSink &) = delete;

    // Opens the queue at `queuePath` (made when missing; what an earlier run left in it is delivered
    // first) and starts the thread. Empty on success, else why.
    QString open(const QString &queuePath);
    // The record into the queue, on the disk before this returns; the thread takes it on. Empty on
    // success, else the system's reason (the record is then in the report only).
    QString deliver(const UnitRecord &record);
    SinkState state() const;
    // Waits up to `limit` for the queue to empty (at a station's end): true when it did.
    bool drain(std::chrono::milliseconds limit);
    // Called on the sink's thread whenever the state changes; set before open().
    void setOnChange(std::function<void(const SinkState &)> onChange) { m_onChange = std::move(onChange); }

private:
    void loop();
    void changed();

    const StoreTarget m_target;
    const QString m_station, m_program;
    const Options m_options;
    RecordQueue m_queue;
    std::function<void(const SinkState &)> m_onChange;

    mutable std::mutex m_mutex;  // guards what follows
    std::condition_variable m_wake;
    bool m_stop = false;
    SinkState m_state;
    std::unique_ptr<QThread> m_thread;  // a StoreThread
};

} // namespace store
