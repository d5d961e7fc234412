#pragma once
// A run shown on the terminal: texts and the progress line on stderr, JSON events on stdout, and
// the summary of a completed update.

#include "Console.h"
#include "FlashListener.h"
#include "Station.h"

#include <QByteArray>

#include <functional>

namespace flash {

class Terminal : public FlashListener, public StationListener {
public:
    // deviceOf: what the port opens now, so that a line break in it is shown as part of it.
    Terminal(Console &console, JsonEvents &json, const QString &port, std::function<QString()> deviceOf = {});

    void stateChanged(const FlashFigures &f) override;
    void message(Severity severity, const QString &text, bool own) override;
    // The station's remarks, its own.
    void message(Severity severity, const QString &text) override;
    // The line's store: a line on stderr when it goes away, comes back or fills its queue; a JSON event each change.
    void storeState(const store::SinkState &state) override;
    void progress(const QString &text, const FlashFigures &f) override;
    void resent(const FlashFigures &f) override;
    void portGone(const QString &device, const FlashFigures &f) override;
    void portBack(const QString &device, const FlashFigures &f) override;
    void commandOutput(const QString &line, bool isError) override;
    void ended(const FlashOutcome &outcome) override;

    // "ostra-flash: 40 frames, 1960 bytes in 0.35 s: ..." for a completed update; repacked,
    // "ostra-flash: 26 frames (the file's 42 records, repacked into ...), ...".
    static QString Summary(const FlashOutcome &outcome);

private:
    QStringList names() const;

    Console &m_console;
    JsonEvents &m_json;
    QString m_port;
    std::function<QString()> m_deviceOf;
    StoreStatus m_store;
};

} // namespace flash
