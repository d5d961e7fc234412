#pragma once
// A run's log: every byte sent and received, in hex with a timestamp, and the texts shown meanwhile.

#include <QString>

#include <chrono>
#include <cstdio>
#include <memory>

namespace flash {

class Trace {
public:
    Trace() = default;
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // Empty on success, else the reason with the system's error number.
    QString open(const QString &path);
    bool isOpen() const { return m_file != nullptr; }

    void bytes(bool sent, const char *data, long long count);
    void note(const QString &text);
    // Empty on success, else why the log is incomplete.
    QString close();

private:
    double seconds() const;

    static constexpr std::size_t BufferSize = 1 << 16;

    std::FILE *m_file = nullptr;
    std::unique_ptr<char[]> m_buffer;  // kept past close(): fclose writes from it
    QString m_path;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace flash
