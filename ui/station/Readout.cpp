#include "Readout.h"

namespace station {

Readout::Readout(const QString &name, QWidget *parent) : QLabel(parent)
{
    setAccessibleName(name);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextFormat(Qt::PlainText);
    // The interaction flags set a focus policy of their own (click only): Tab is given after them.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::StrongFocus);
}

void Readout::setReading(const QString &text)
{
    if (text == this->text())
        return;
    setText(text);
    // Told to the accessibility layer as a change of the description.
    setAccessibleDescription(text);
}

} // namespace station
