#pragma once
// Plays the operator in front of the window's modal boxes: a timer looks at the modal widget on
// top, records each message box once, and lets the test decide when to press OK.

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <functional>

struct SeenNotice {
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QRect frame;
    bool modal = false;
    bool stacked = false;  // shown on top of another modal box
};

class ModalOperator : public QObject {
public:
    // Decides, at every look, whether to press OK on the box on top now. Default: at once.
    std::function<bool(QMessageBox *)> answer = [](QMessageBox *) { return true; };
    // Any other modal widget (the file dialog), at every look.
    std::function<void(QWidget *)> other;
    QList<SeenNotice> notices;
    // A box left open this long is closed to keep a broken test from hanging.
    int giveUpMs = 8000;
    bool gaveUp = false;

    ModalOperator()
    {
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { look(); });
        m_timer.start(5);
    }

    QStringList texts() const
    {
        QStringList out;
        for (const SeenNotice &n : notices)
            out << n.text;
        return out;
    }

private:
    void look()
    {
        QWidget *top = QApplication::activeModalWidget();
        if (!top)
            return;
        auto *box = qobject_cast<QMessageBox *>(top);
        if (!box) {
            if (other)
                other(top);
            return;
        }
        if (box != m_current) {
            m_current = box;
            m_since.start();
            if (!m_seen.contains(box)) {
                m_seen << box;
                notices << SeenNotice{box->text(), box->windowTitle(), box->icon(), box->standardButtons(),
                                      box->frameGeometry(), box->isModal(), m_seen.size() > 1 && anyOtherOpen(box)};
            }
        }
        if (m_since.elapsed() > giveUpMs) {
            gaveUp = true;
            box->done(-1);
            return;
        }
        if (answer(box) && box->button(QMessageBox::Ok))
            box->button(QMessageBox::Ok)->click();
    }

    bool anyOtherOpen(QMessageBox *box) const
    {
        for (const QPointer<QMessageBox> &p : m_seen)
            if (p && p != box && p->isVisible())
                return true;
        return false;
    }

    QTimer m_timer;
    QList<QPointer<QMessageBox>> m_seen;
    QPointer<QMessageBox> m_current;
    QElapsedTimer m_since;
};
