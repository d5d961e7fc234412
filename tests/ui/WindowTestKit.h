#pragma once
// What the window tests share besides the test-support library: typing into a field as an
// operator does.

#include <QTest>
#include <QWidget>

namespace kit {

// Focus, select all, and type the text key by key (an empty text just clears the field).
inline void typeInto(QWidget *field, const QString &text)
{
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
}

} // namespace kit
