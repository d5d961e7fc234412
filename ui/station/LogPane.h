#pragma once
// Every port's messages, time-stamped, in the order they came; filtered by port, copied whole or
// in part. Nothing here is ever read back as data.

#include "FlashListener.h"

#include <QDateTime>
#include <QWidget>

#include <deque>

class QComboBox;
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

    QComboBox *filter() const { return m_filter; }
    QPlainTextEdit *view() const { return m_view; }
    QPushButton *copyButton() const { return m_copy; }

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

    std::deque<Entry> m_entries;
    QString m_shown;  // empty: every port
    QComboBox *m_filter;
    QPlainTextEdit *m_view;
    QPushButton *m_copy;
};

} // namespace station
