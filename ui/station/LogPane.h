#pragma once
// Every port's messages, time-stamped, in the order they came; filtered by port, copied whole or
// in part. The view follows the newest line unless the operator scrolled away from it, and says so
// while it does not. Nothing here is ever read back as data.

#include "FlashListener.h"

#include <QDateTime>
#include <QWidget>

#include <deque>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace station {

class LogPane : public QWidget {
    Q_OBJECT
public:
    // Entries beyond this are dropped, the oldest first.
    static constexpr std::size_t MaxEntries = 20000;

    explicit LogPane(QWidget *parent = nullptr);

    // port empty: the station's own.
    void add(const QString &port, flash::Severity severity, const QString &text);
    // The ports the filter offers, besides all of them.
    void setPorts(const QStringList &ports);
    // Shown: every port (empty), or one.
    void showPort(const QString &port);
    // What is shown, as copied.
    QString shownText() const;
    void copyShown();
    // Every line kept (whatever the filter shows) written to `path`, replacing it whole. Empty
    // when written, else the system's reason.
    QString saveTo(const QString &path) const;
    // The newest line is kept in view as lines come: true unless the operator scrolled away.
    bool following() const { return m_following; }
    // Back to the newest line, and following again.
    void follow();

    QComboBox *filter() const { return m_filter; }
    QPlainTextEdit *view() const { return m_view; }
    QPushButton *copyButton() const { return m_copy; }
    QPushButton *saveButton() const { return m_save; }
    QWidget *notFollowingBar() const { return m_notFollowing; }

private:
    struct Entry {
        QDateTime when;
        QString port;
        flash::Severity severity;
        QString text;
    };
    bool shows(const Entry &e) const;
    static QString Line(const Entry &e);
    void rebuild();
    void pinToEnd();
    bool atEnd() const;
    // The view moved, or may have: it follows again at the end, else not.
    void seenMoved();
    void setFollowing(bool on);
    void askAndSave();

    std::deque<Entry> m_entries;
    QString m_shown;  // empty: every port
    QComboBox *m_filter;
    QPlainTextEdit *m_view;
    QPushButton *m_copy;
    QPushButton *m_save;
    QWidget *m_notFollowing;
    bool m_following = true;
    bool m_pinning = false;  // the view is moved to the newest line by this pane, not the operator
};

} // namespace station
