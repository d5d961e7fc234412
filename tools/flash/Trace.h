#pragma once
// --log: every byte sent and received, in hex with a timestamp, and the texts shown meanwhile.

#include <QString>

#include <chrono>
#include <cstdio>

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

    std::FILE *m_file = nullptr;
    QString m_path;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace flash
