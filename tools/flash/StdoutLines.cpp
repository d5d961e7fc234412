#include "StdoutLines.h"

#include "ConsoleText.h"

namespace flash {

StdoutLines::StdoutLines() : m_writer([this] { write(); }) {}

StdoutLines::~StdoutLines()
{
    {
        const std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_ready.notify_all();
    m_writer.join();
}

void StdoutLines::put(const std::string &line, const std::string &port, bool standing)
{
    std::unique_lock lock(m_mutex);
    if (standing && m_bytes >= CoalesceFrom) {
        const auto last = m_last.find(port);
        if (last != m_last.end()) {
            Entry &e = m_queue[std::size_t(last->second - m_queue.front().seq)];
            if (e.standing) {
                m_bytes = m_bytes - e.line.size() + line.size();
                e.line = line;
                return;
            }
        }
    }
    m_room.wait(lock, [this] { return m_bytes < Limit; });
    m_queue.push_back({m_seq, line, port, standing});
    m_last[port] = m_seq++;
    m_bytes += line.size();
    lock.unlock();
    m_ready.notify_one();
}

void StdoutLines::write()
{
    std::string batch;
    bool readerGone = false;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_ready.wait(lock, [this] { return !m_queue.empty() || m_ending; });
        if (m_queue.empty())
            return;
        // All that waits goes in one write; from here on none of it is replaced.
        batch.clear();
        for (const Entry &e : m_queue)
            batch += e.line;
        m_queue.clear();
        m_last.clear();
        m_bytes = 0;
        lock.unlock();
        m_room.notify_all();
        if (!readerGone) {
            // A reader that has gone (EPIPE, SIGPIPE ignored) must not end the update: the rest is dropped.
            readerGone = !ostra::WriteStream(ostra::StdStream::Out, QByteArray::fromRawData(batch.data(), qsizetype(batch.size())));
        }
        lock.lock();
    }
}

} // namespace flash
