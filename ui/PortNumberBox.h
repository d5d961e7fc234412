#pragma once
// The port number field: a number field with up and down buttons whose text, unlike a QSpinBox's,
// may hold anything the operator pastes, because that text goes unchanged into the port name.

#include <QAbstractSpinBox>
#include <QString>

namespace ostra {

class PortNumberBox : public QAbstractSpinBox {
    Q_OBJECT
public:
    static constexpr int Minimum = 1;
    static constexpr int Maximum = 99;
    // A held button steps first after this, then at this rate.
    static constexpr int RepeatDelayMs = 400;
    static constexpr int RepeatIntervalMs = 100;

    explicit PortNumberBox(QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    // Where the up or down button is drawn.
    QRect buttonRect(bool up) const;

    // The number stepping starts from: a whole number, sign and leading zeros allowed, else 1.
    static int StepBase(const QString &text);
    // What leaving the field makes of the text: a plain whole number outside the range is
    // replaced by the nearer bound, anything else stays.
    static QString Clamped(const QString &text);

    void stepBy(int steps) override;
    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;

Q_SIGNALS:
    void textChanged(const QString &text);
    // A key was refused with a beep.
    void keyRefused();

protected:
    StepEnabled stepEnabled() const override;
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    bool acceptsChar(QChar c) const;
    void refuse();
};

} // namespace ostra
