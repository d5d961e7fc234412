#pragma once
// A line the operator reads (the file's verdict, the totals, the status): reached with Tab like any
// control, its text selectable from the keyboard, and named for a screen reader, which gets the text
// itself as the description and hears when it changes.

#include <QLabel>

namespace station {

class Readout : public QLabel {
    Q_OBJECT
public:
    // The side of the mark shown beside a reading.
    static constexpr int IconSide = 16;

    Readout(const QString &name, QWidget *parent);

    void setReading(const QString &text);
};

} // namespace station
