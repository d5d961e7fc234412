#pragma once
// Lines for stdout, written by a thread of their own: a reader that stops reading holds up that
// thread alone, never a port's run nor the loop that shows the ports. What waits for the reader is
// bounded: once CoalesceFrom bytes wait, a port's progress (or resend) replaces that port's last
// line when that is one too, for the newest figures are what a late reader wants; lines that tell
// something once (a state, a unit, an end) are kept, and past Limit the caller waits for room.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace flash {

class StdoutLines {
public:
    static constexpr std::size_t CoalesceFrom = 64 * 1024;
    static constexpr std::size_t Limit = 1024 * 1024;

    StdoutLines();
    // Everything queued is written first (or dropped once the reader has gone).
    ~StdoutLines();
    StdoutLines(const StdoutLines &) = delete;
    StdoutLines &operator=(const StdoutLines &) = delete;

    // `line` ends in its line break. `port`: whose line it is; `standing`: a port's progress or
    // resend, which a later one may replace while both wait.
    void put(const std::string &line, const std::string &port, bool standing);

private:
    struct Entry {
        std::uint64_t seq;
        std::string line;
        std::string port;
        bool standing;
    };
    void write();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_room;
    std::deque<Entry> m_queue;
    std::unordered_map<std::string, std::uint64_t> m_last;  // a port's last line in the queue
    std::uint64_t m_seq = 0;      // of the next line queued
    std::size_t m_bytes = 0;      // queued, not yet taken by the writer
    bool m_ending = false;
    std::thread m_writer;
};

} // namespace flash
