#pragma once
// The ports as an operator sees them from a step away: a tile a port, with its last unit's pass or
// fail as a large word and a large mark of its own shape (never colour alone), the unit's ID, and
// what the port does now. The tiles fill the room the table had, as large as it allows; what each
// shows is the session's (the run's PortState), nothing kept here.

#include "StationSession.h"

#include <QWidget>

#include <vector>

class QGridLayout;
class QLabel;

namespace station {

// What a port's tile says: the word, the mark's result (none: no mark), and a line under them.
struct Glance {
    QString word;
    std::optional<flash::FlashResult> mark;
    QString detail;
    QString id;
};
Glance GlanceOf(const SessionPort &port, const QString &nextId, bool scansIds);

class GlanceView : public QWidget {
    Q_OBJECT
public:
    explicit GlanceView(StationSession &session, QWidget *parent = nullptr);

    // Every tile as the session has it now.
    void refresh();
    int tileCount() const { return int(m_tiles.size()); }
    // The tile of `row`: its frame, named for a screen reader by its port, described by its words.
    QWidget *tile(int row) const;
    QString wordOf(int row) const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Tile {
        QWidget *frame;
        QLabel *name, *id, *icon, *word, *detail;
    };
    void rebuild();
    void place();

    StationSession &m_session;
    QGridLayout *m_grid;
    std::vector<Tile> m_tiles;
    int m_columns = 0;
    int m_side = 0;  // of the mark, in pixels
};

} // namespace station
