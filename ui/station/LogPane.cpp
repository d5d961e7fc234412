#include "LogPane.h"

#include "DurableFile.h"

#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace station {

LogPane::LogPane(QWidget *parent) : QWidget(parent)
{
    auto *label = new QLabel(QStringLiteral("&Log of port:"), this);
    m_filter = new QComboBox(this);
    m_filter->setAccessibleName(QStringLiteral("Log of port"));
    m_filter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    label->setBuddy(m_filter);
    // Alt+C is the mode's "A count".
    m_copy = new QPushButton(QStringLiteral("Cop&y log"), this);
    m_copy->setAccessibleName(QStringLiteral("Copy log"));
    m_copy->setToolTip(QStringLiteral("Copy the lines shown to the clipboard"));
    m_save = new QPushButton(QStringLiteral("Save log\u2026"), this);
    m_save->setAccessibleName(QStringLiteral("Save log"));
    m_save->setToolTip(QStringLiteral("Write every line of the log, of all ports, to a file"));
    m_view = new QPlainTextEdit(this);
    m_view->setReadOnly(true);
    m_view->setAccessibleName(QStringLiteral("Log"));
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_view->setMaximumBlockCount(int(MaxEntries) * 4);
    m_view->setTabChangesFocus(true);
    // Text is selected from the keyboard as well as with the mouse.
    m_view->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    m_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // However many ports the table has, a few lines of the log stay in view.
    m_view->setMinimumHeight(4 * m_view->fontMetrics().lineSpacing() + 2 * m_view->frameWidth()
                             + m_view->horizontalScrollBar()->sizeHint().height());

    m_notFollowing = new QWidget(this);
    auto *notFollowingText = new QLabel(QStringLiteral("Scrolled back: new lines are not followed."), m_notFollowing);
    auto *toNewest = new QPushButton(QStringLiteral("&Go to the newest line"), m_notFollowing);
    toNewest->setAccessibleName(QStringLiteral("Go to the newest line"));
    auto *notFollowingRow = new QHBoxLayout(m_notFollowing);
    notFollowingRow->setContentsMargins(0, 0, 0, 0);
    notFollowingRow->addWidget(notFollowingText);
    notFollowingRow->addWidget(toNewest);
    notFollowingRow->addStretch(1);
    m_notFollowing->setVisible(false);

    auto *bar = new QHBoxLayout;
    bar->addWidget(label);
    bar->addWidget(m_filter);
    bar->addStretch(1);
    bar->addWidget(m_copy);
    bar->addWidget(m_save);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bar);
    layout->addWidget(m_view, 1);
    layout->addWidget(m_notFollowing);

    setPorts({});
    connect(m_filter, &QComboBox::currentIndexChanged, this, [this](int i) {
        showPort(i <= 0 ? QString() : m_filter->itemData(i).toString());
    });
    connect(m_copy, &QPushButton::clicked, this, &LogPane::copyShown);
    connect(m_save, &QPushButton::clicked, this, &LogPane::askAndSave);
    connect(toNewest, &QPushButton::clicked, this, &LogPane::follow);
    // A range that grows (a line added, or a horizontal scroll bar appearing under a long one and
    // taking the view's height) leaves the view where it was: a view that follows is moved along.
    QScrollBar *vertical = m_view->verticalScrollBar();
    connect(vertical, &QScrollBar::rangeChanged, this, [this] {
        if (m_following)
            pinToEnd();
    });
    // Any other move is the operator's (the wheel, the bar, the keys): away from the end, or back.
    // A page up or down through the bar moves the view after the bar has told its action, and the
    // edit's own keys move it without a word: those are seen once done, or at the next line.
    connect(vertical, &QScrollBar::valueChanged, this, &LogPane::seenMoved);
    connect(vertical, &QScrollBar::actionTriggered, this, &LogPane::seenMoved, Qt::QueuedConnection);
}

bool LogPane::atEnd() const
{
    const QScrollBar *vertical = m_view->verticalScrollBar();
    return vertical->value() == vertical->maximum();
}

void LogPane::seenMoved()
{
    if (!m_pinning)
        setFollowing(atEnd());
}

void LogPane::pinToEnd()
{
    QScrollBar *vertical = m_view->verticalScrollBar();
    const bool was = std::exchange(m_pinning, true);
    vertical->setValue(vertical->maximum());
    m_pinning = was;
}

void LogPane::setFollowing(bool on)
{
    if (on == m_following)
        return;
    m_following = on;
    m_notFollowing->setVisible(!on);
}

void LogPane::follow()
{
    setFollowing(true);
    pinToEnd();
}

void LogPane::setPorts(const QStringList &ports)
{
    const QSignalBlocker quiet(m_filter);
    m_filter->clear();
    m_filter->addItem(QStringLiteral("All ports"));
    for (const QString &p : ports)
        m_filter->addItem(p, p);
    const int at = m_shown.isEmpty() ? 0 : m_filter->findData(m_shown);
    m_filter->setCurrentIndex(std::max(at, 0));
    if (at < 0)
        showPort({});
}

void LogPane::showPort(const QString &port)
{
    if (port == m_shown)
        return;
    m_shown = port;
    const int at = port.isEmpty() ? 0 : m_filter->findData(port);
    if (at >= 0 && m_filter->currentIndex() != at) {
        const QSignalBlocker quiet(m_filter);
        m_filter->setCurrentIndex(at);
    }
    rebuild();
}

bool LogPane::shows(const Entry &e) const
{
    return m_shown.isEmpty() || e.port == m_shown;
}

QString LogPane::saveTo(const QString &path) const
{
    QString text;
    for (const Entry &e : m_entries)
        text += Line(e) + QLatin1Char('\n');
    if (const auto error = ostra::ReplaceFileDurably(path, text.toUtf8()))
        return ostra::WithCode(*error);
    return {};
}

void LogPane::askAndSave()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save the log"), QString(),
                                                      QStringLiteral("Text files (*.txt *.log);;All files (*)"));
    if (path.isEmpty())
        return;
    if (const QString why = saveTo(path); !why.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Ostra Station"),
                             QStringLiteral("The log could not be saved to %1: %2. Choose another file.").arg(path, why));
}

QString LogPane::Line(const Entry &e)
{
    const QString stamp = e.when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QString who = e.port.isEmpty() ? QStringLiteral("station") : e.port;
    const QString lead = stamp + QLatin1String("  ") + who + QLatin1String("  ");
    const QString mark = e.severity == flash::Severity::Error ? QStringLiteral("error: ") : QString();
    // Following lines of a message stand under its first.
    QString text = e.text;
    text.replace(QLatin1Char('\n'), QLatin1Char('\n') + QString(lead.size(), QLatin1Char(' ')));
    return lead + mark + text;
}

void LogPane::add(const QString &port, flash::Severity severity, const QString &text)
{
    m_entries.push_back({QDateTime::currentDateTime(), port, severity, text});
    if (m_entries.size() > MaxEntries)
        m_entries.pop_front();
    if (!shows(m_entries.back()))
        return;
    seenMoved();
    {
        // The view may move as the line goes in (the oldest dropped, a scroll of the edit's own):
        // not the operator's doing.
        const bool was = std::exchange(m_pinning, true);
        m_view->appendPlainText(Line(m_entries.back()));
        m_pinning = was;
    }
    if (m_following)
        pinToEnd();
}

void LogPane::rebuild()
{
    QStringList lines;
    for (const Entry &e : m_entries)
        if (shows(e))
            lines << Line(e);
    const bool was = std::exchange(m_pinning, true);
    m_view->setPlainText(lines.join(QLatin1Char('\n')));
    m_view->moveCursor(QTextCursor::End);
    m_pinning = was;
    follow();
}

QString LogPane::shownText() const
{
    return m_view->toPlainText();
}

void LogPane::copyShown()
{
    // Every line shown; a part of them is copied from the view itself (Ctrl+C).
    QGuiApplication::clipboard()->setText(shownText() + QLatin1Char('\n'));
}

} // namespace station
