#pragma once
// What a person at the terminal sees (stderr) and what a following program reads (stdout JSON).

#include "FlashListener.h"
#include "RecordSink.h"
#include "JsonWriter.h"
#include "StdoutLines.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

namespace flash {

using Clock = std::chrono::steady_clock;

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
    void progress(const QString &text, const FlashFigures &figures);
    void settle();

private:
    void print(const QString &text, const QStringList &names);
    void draw();

    Style m_style;
    bool m_quiet;
    bool m_pending = false;      // a progress text not drawn yet
    bool m_liveShown = false;    // the bar line is on screen, without its newline
    QString m_text;
    FlashFigures m_figures;
    int m_printedPercent = -1;
    Clock::time_point m_lastDraw{};
};

// One JSON object a line on stdout, flushed at once so that a reader can follow; written by a
// thread of its own, so that a reader that stalls never holds up a port (see StdoutLines).
// What the line's store's state says on stderr: a line when it went away (why), came back, filled
// its queue or had room again; nothing while only the queue's length moves.
class StoreStatus {
public:
    // The line to say for `state`, or empty.
    QString said(const store::SinkState &state);

private:
    bool m_tried = false, m_reachable = false, m_full = false;
    QString m_why;
};

class JsonEvents {
public:
    explicit JsonEvents(bool enabled);
    ~JsonEvents();
    bool enabled() const { return m_enabled; }

    // An event of a port: its name and where its run stands.
    void write(const char *event, const QString &port, const FlashFigures &f);
    // Counts an event tells before its result: "unit", or "updated" and "failed".
    struct Count {
        const char *key;
        long long value;
    };
    // An event that tells a result.
    void writeResult(const char *event, const QString &port, const FlashFigures &f, const char *result, int exitCode,
                     const QString &message, std::initializer_list<Count> counts = {});
    // The line's store as the station last found it: {"event":"store","reachable":...,"waiting":...,
    // "bound":...,"full":...,"delivered":...,"why":...,"away_since":...}.
    void writeStore(const store::SinkState &state);

private:
    // The fields every event has, in a line begun anew.
    ostra::JsonWriter head(const char *event, const QString &port, const FlashFigures &f);
    // `standing`: a progress or resend, which a later one of the port may replace behind a stalled reader.
    void put(const QString &port, bool standing);

    bool m_enabled;
    std::string m_line;  // kept: an event costs no allocation once it has grown
    std::unique_ptr<StdoutLines> m_out;
};

// Text as a terminal is to show it: control characters (C0, DEL, C1, line breaks too) written as
// \u00XX, as the JSON output writes them, so that a name cannot move the cursor, clear the screen
// or begin a line of its own. Text without any comes back as it is.
QString Printable(const QString &text);
// A message of one or more lines, escaped as Printable line by line with its line breaks kept; a
// name among `names` (a port as given, its device) is escaped whole, line breaks in it too.
QString PrintableLines(const QString &text, const QStringList &names = {});

// Data for a following program, on stdout as it stands; and a text for the person on stderr. Either
// in the form the system's streams take (ConsoleText): on Windows UTF-16 to a console, UTF-8 else.
void Out(const QString &text);
void Err(const QString &text);

// The program's own remarks begin with its name: "ostra-flash: " + text.
QString OwnRemark(const QString &text);
// An outcome's message as the person was told it (an own remark with the name).
QString Told(const FlashOutcome &outcome);

} // namespace flash
