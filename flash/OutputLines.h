#pragma once
// A command's output (stdout and stderr) cut into lines for the person, up to a budget a run of the
// command: a command that prints without end would otherwise queue every line for the front end
// (a gang queues them across threads). What is over the budget is still read, so the command never
// blocks on a full pipe, and only counted.
//
// 200 lines or 64 KiB, whichever comes first: a reset command that switches a relay or a hub's port
// says a few lines, and a script traced with `set -x` that fails says what went wrong within a
// hundred; 64 KiB a port keeps a gang of 32 under a few MiB even when every line is long.

#include <QByteArray>
#include <QString>

#include <functional>

namespace flash {

class OutputLines {
public:
    static constexpr int MaxLines = 200;
    static constexpr qsizetype MaxBytes = 64 * 1024;
    // Longer lines are cut: a command that prints without a line break must not fill memory.
    static constexpr qsizetype LongestLine = 4096;

    using Line = std::function<void(const QByteArray &line, bool isError)>;

    // A new run of the command: the budget is whole again.
    void reset();
    // Bytes of one channel; each whole line within the budget goes to `line`, without its line
    // break (and a CR before it). `flush`: the channel has ended, a last line without a break counts.
    void take(const QByteArray &bytes, bool isError, bool flush, const Line &line);
    // Lines read but not passed on, and whether any of them came on stderr.
    long long held() const { return m_held; }
    bool heldErrors() const { return m_heldErrors; }
    // "... 1,234,567 more lines from the reset command"
    static QString HeldText(long long lines);

private:
    struct Channel {
        QByteArray partial;     // a line begun, within the budget
        bool heldLine = false;  // a line begun, over the budget
    };
    void hold(Channel &c, const char *from, const char *end, bool isError, bool flush);

    Channel m_channels[2];
    int m_lines = 0;
    qsizetype m_bytes = 0;
    bool m_full = false;
    long long m_held = 0;
    bool m_heldErrors = false;
};

} // namespace flash
