#pragma once
// A station on the terminal: one live row per port, redrawn in place, with every message printed
// above the rows; without a terminal, plain lines that begin with the port. JSON events carry the
// port. When the station ends, a table of how each port ended.

#include "Console.h"
#include "FlashListener.h"
#include "Station.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

namespace flash {

class StationView : public QObject, public StationListener {
    Q_OBJECT
public:
    // `live`: rows redrawn in place (stderr is a terminal); else plain lines.
    StationView(Station &station, bool live, bool quiet, JsonEvents &json);
    ~StationView() override;

    // The station's own messages.
    void message(Severity severity, const QString &text) override;
    // The line's store: a line above the rows when it goes away, comes back or fills its queue; a
    // JSON event each change.
    void storeState(const store::SinkState &state) override;
    // Once the station has ended: the rows as they ended, then the table.
    void finish();

private:
    class PortListener;
    friend class PortListener;

    // A port as its run last told it; the figures as its last progress had them.
    struct Row {
        QString port;
        PortState state;
        FlashFigures f;
        int plainStep = -1;            // the tenth of the file last told in plain lines
    };
    // The row's state in a word.
    static QString StateWord(const Row &row);

    void print(int row, Severity severity, const QString &text);
    void printLines(const QByteArray &lines);
    void changed();
    void draw();
    // Shown on the terminal: escaped (see PrintableLines).
    static QString deviceShown(const Row &row);
    QString rowText(int row, int deviceWidth) const;
    // How the row's run ended, its first line; empty while it runs.
    QString endText(int row) const;
    // The port and device names of a row, or of all rows (-1).
    QStringList names(int row) const;

    Station &m_station;
    bool m_live;
    bool m_quiet;
    bool m_repeat;
    JsonEvents &m_json;
    std::vector<Row> m_rows;
    std::vector<std::unique_ptr<PortListener>> m_listeners;
    int m_drawn = 0;  // rows on the screen, the cursor on the line below them
    int m_portWidth = 4;
    QTimer m_redraw;
    StoreStatus m_store;
};

} // namespace flash
