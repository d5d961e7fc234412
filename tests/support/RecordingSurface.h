/*
 * Stands in for the operator's window: it answers the controller's questions from fields a test
 * sets, and keeps both the latest state and one ordered list of what was shown. The list lets a
 * test check the order across statuses, notices and button changes.
 */
#pragma once
// An operator surface that records what the controller shows, in order.

#include "OperatorSurface.h"

#include <QStringList>
#include <functional>

class RecordingSurface : public ostra::IOperatorSurface {
public:
    QString portNumber = QStringLiteral("1");
    QString path;
    QStringList events;  // "status: ...", "notice: ...", "connect: on/off", "browse: on/off"
    QString status;
    QStringList notices;
    bool connectEnabled = false;  // as the window starts
    bool browseEnabled = true;
    std::function<void(const QString &)> onNotice;  // runs inside ShowNotice, as a person would

    QString PortNumberText() override { return portNumber; }
    QString FilePath() override { return path; }
    void SetStatus(const QString &text) override
    {
        status = text;
        events << QStringLiteral("status: ") + text;
    }
    void ShowNotice(const QString &text) override
    {
        // Recorded before the callback runs, so that events the callback causes come after the
        // notice that led to them.
        notices << text;
        events << QStringLiteral("notice: ") + text;
        if (onNotice)
            onNotice(text);
    }
    void SetConnectEnabled(bool on) override
    {
        connectEnabled = on;
        events << QStringLiteral("connect: ") + (on ? QStringLiteral("on") : QStringLiteral("off"));
    }
    void SetBrowseEnabled(bool on) override
    {
        browseEnabled = on;
        events << QStringLiteral("browse: ") + (on ? QStringLiteral("on") : QStringLiteral("off"));
    }
    QStringList statuses() const
    {
        QStringList out;
        // Drops the 8 characters of "status: ": "status: Ready" gives "Ready", and other events
        // are passed over.
        for (const QString &e : events)
            if (e.startsWith(QStringLiteral("status: ")))
                out << e.mid(8);
        return out;
    }
    void clear()
    {
        // Forgets the history; status, the button states, the inputs and onNotice keep their
        // values.
        events.clear();
        notices.clear();
    }
};
