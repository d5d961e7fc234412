#include "PortNumberBox.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QProxyStyle>
#include <QRegularExpression>
#include <QStyleOptionSpinBox>

#include <algorithm>

namespace ostra {

namespace {

// The repeat timing of a held button comes from the style; only this field asks for its own.
class RepeatTimingStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        switch (hint) {
        case SH_SpinBox_ClickAutoRepeatThreshold:
            return PortNumberBox::RepeatDelayMs;
        case SH_SpinBox_ClickAutoRepeatRate:
            return PortNumberBox::RepeatIntervalMs;
        default:
            return QProxyStyle::styleHint(hint, option, widget, returnData);
        }
    }
};

QStyle *repeatTimingStyle()
{
    // Shared by every field and kept by the application: a widget never owns its style, and the
    // style must outlive every widget that uses it.
    static QPointer<QStyle> style;
    if (!style) {
        style = new RepeatTimingStyle;
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

} // namespace

PortNumberBox::PortNumberBox(QWidget *parent) : QAbstractSpinBox(parent)
{
    setStyle(repeatTimingStyle());
    lineEdit()->setText(QString::number(Minimum));
    connect(lineEdit(), &QLineEdit::textChanged, this, &PortNumberBox::textChanged);
}

QString PortNumberBox::text() const
{
    return lineEdit()->text();
}

void PortNumberBox::setText(const QString &text)
{
    lineEdit()->setText(text);
}

QRect PortNumberBox::buttonRect(bool up) const
{
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_SpinBox, &option, up ? QStyle::SC_SpinBoxUp : QStyle::SC_SpinBoxDown,
                                   this);
}

int PortNumberBox::StepBase(const QString &text)
{
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    if (!wholeNumber.match(text).hasMatch())
        return Minimum;
    bool ok = false;
    const int n = text.toInt(&ok);
    return ok ? n : Minimum;
}

QString PortNumberBox::Clamped(const QString &text)
{
    static const QRegularExpression plainNumber(QStringLiteral("^(0|[1-9][0-9]*)$"));
    if (!plainNumber.match(text).hasMatch())
        return text;
    // Without leading zeros, three digits or more are beyond the top.
    if (text.size() > 2)
        return QString::number(Maximum);
    const int n = text.toInt();
    return n < Minimum ? QString::number(Minimum) : text;
}

void PortNumberBox::stepBy(int steps)
{
    const qint64 next = std::clamp<qint64>(qint64(StepBase(text())) + steps, Minimum, Maximum);
    lineEdit()->setText(QString::number(next));
    selectAll();
}

QValidator::State PortNumberBox::validate(QString &, int &) const
{
    // Whatever reaches the text stays: keys are filtered before, pasted text is taken as it is.
    return QValidator::Acceptable;
}

void PortNumberBox::fixup(QString &) const {}

QAbstractSpinBox::StepEnabled PortNumberBox::stepEnabled() const
{
    // Stepping always moves into the range, from any text.
    return StepUpEnabled | StepDownEnabled;
}

namespace {

// Whether the line edit would insert the key's text, by its own rule: not with Ctrl or Ctrl+Shift
// alone (shortcuts), but with any other modifiers, AltGr (Ctrl+Alt on Windows) included.
bool TypesText(const QKeyEvent *event)
{
    const QString text = event->text();
    if (text.isEmpty())
        return false;
    const QChar c = text.front();
    if (c.category() == QChar::Other_Format)
        return true;
    const Qt::KeyboardModifiers m = event->modifiers();
    if (m == Qt::ControlModifier || m == (Qt::ControlModifier | Qt::ShiftModifier))
        return false;
    return c.isPrint() || c.category() == QChar::Other_PrivateUse || c.isHighSurrogate();
}

} // namespace

bool PortNumberBox::acceptsChar(QChar c) const
{
    return (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || locale().decimalPoint().contains(c);
}

void PortNumberBox::refuse()
{
    QApplication::beep();
    Q_EMIT keyRefused();
}

void PortNumberBox::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        break;  // refused below, like any key that is no part of a number
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        // Only the arrow keys step.
        event->accept();
        return;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        QAbstractSpinBox::keyPressEvent(event);
        return;
    default:
        // Shortcuts (paste, copy, undo) and keys that type nothing (arrows, Home, End) pass; text
        // obeys the rule whatever the modifiers.
        if (!TypesText(event) || std::all_of(event->text().cbegin(), event->text().cend(),
                                             [this](QChar c) { return acceptsChar(c); })) {
            QAbstractSpinBox::keyPressEvent(event);
            return;
        }
        break;
    }
    event->accept();
    refuse();
}

bool PortNumberBox::event(QEvent *event)
{
    // An input method's commit is typed text too (the spin box hands it to its line edit here,
    // not through inputMethodEvent): what breaks the rule is dropped, as a key would be.
    if (event->type() != QEvent::InputMethod)
        return QAbstractSpinBox::event(event);
    auto *input = static_cast<QInputMethodEvent *>(event);
    const QString commit = input->commitString();
    QString kept;
    for (const QChar c : commit)
        if (acceptsChar(c))
            kept += c;
    if (kept.size() == commit.size())
        return QAbstractSpinBox::event(event);
    QInputMethodEvent filtered(input->preeditString(), input->attributes());
    filtered.setCommitString(kept, input->replacementStart(), input->replacementLength());
    QAbstractSpinBox::event(&filtered);
    event->accept();
    refuse();
    return true;
}

void PortNumberBox::focusOutEvent(QFocusEvent *event)
{
    const QString clamped = Clamped(text());
    if (clamped != text())
        lineEdit()->setText(clamped);
    QAbstractSpinBox::focusOutEvent(event);
}

void PortNumberBox::wheelEvent(QWheelEvent *event)
{
    // Only the buttons and the arrow keys step; the wheel scrolls the window.
    event->ignore();
}

} // namespace ostra
