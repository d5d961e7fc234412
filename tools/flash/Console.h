#pragma once
// What a person at the terminal sees (stderr) and what a following program reads (stdout JSON).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace flash {

using Clock = std::chrono::steady_clock;

struct Progress {
    std::int64_t bytes = 0;       // acknowledged frame bytes, as the window counts them
    int percent = 0;              // the window's percentage
    std::int64_t expected = 0;    // frame bytes of the whole file, 0 when unknown
    std::int64_t fileSize = 0;
    double seconds = 0;           // since the first frame went out
    long resends = 0;
};

class Console {
public:
    enum class Style { Bar, Plain };

    Console(Style style, bool quiet) : m_style(style), m_quiet(quiet) {}
    static bool StderrIsTerminal();
    // The terminal's columns and lines on stderr; 80 and 24 when it does not say.
    static int Columns();
    static int Lines();

    // Lines for the person; a text may hold several. say() is silent under -q, error() never is.
    // Control characters are escaped (see PrintableLines), within `names` line breaks too.
    void say(const QString &text, const QStringList &names = {});
    void error(const QString &text, const QStringList &names = {});

    // A progress text of the window. Drawn at most ~10 times a second; the latest one is always
    // drawn before any other line and by settle().
    void progress(const QString &text, const Progress &figures);
    void settle();

private:
    void print(const QString &text, const QStringList &names);
    void draw();

    Style m_style;
    bool m_quiet;
    bool m_pending = false;      // a progress text not drawn yet
    bool m_liveShown = false;    // the bar line is on screen, without its newline
    QString m_text;
    Progress m_figures;
    int m_printedPercent = -1;
    Clock::time_point m_lastDraw{};
};

// One JSON object a line on stdout, flushed at once so that a reader can follow.
class JsonEvents {
public:
    explicit JsonEvents(bool enabled) : m_enabled(enabled) {}
    bool enabled() const { return m_enabled; }

    struct Fields {
        const char *port = "null";  // the port as given, as a JSON string
        const char *state = "idle";
        std::int64_t bytes = 0;
        int percent = 0;
        std::uint64_t frame = 0;
        std::uint64_t frames = 0;  // 0: unknown
        std::uint64_t line = 0;
        long resends = 0;
        double elapsed = 0;
    };
    void write(const char *event, const Fields &f);
    void writeEnd(const Fields &f, const char *result, int exitCode, const QString &message);
    // An event that tells a result; `more` (",\"unit\":3", ...) goes before the result.
    void writeResult(const char *event, const Fields &f, const char *result, int exitCode, const QString &message,
                     const QByteArray &more = {});

private:
    int head(char *buf, std::size_t size, const char *event, const Fields &f);
    char *headIn(char *stack, std::size_t size, QByteArray &heap, int &n, int room, const char *event,
                 const Fields &f);
    bool m_enabled;
};

QString JsonString(const QString &text);

// Text as a terminal is to show it: control characters (C0, DEL, C1, line breaks too) written as
// \u00XX, as the JSON output writes them, so that a name cannot move the cursor, clear the screen
// or begin a line of its own. Text without any comes back as it is.
QString Printable(const QString &text);
// A message of one or more lines, escaped as Printable line by line with its line breaks kept; a
// name among `names` (a port as given, its device) is escaped whole, line breaks in it too.
QString PrintableLines(const QString &text, const QStringList &names = {});

// Data for a following program, on stdout as it stands.
void Out(const QString &text);

} // namespace flash
