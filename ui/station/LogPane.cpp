#include "LogPane.h"

#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace station {

LogPane::LogPane(QWidget *parent) : QWidget(parent)
{
    auto *label = new QLabel(QStringLiteral("&Log of port:"), this);
    m_filter = new QComboBox(this);
    m_filter->setAccessibleName(QStringLiteral("Log of port"));
    m_filter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    label->setBuddy(m_filter);
    m_copy = new QPushButton(QStringLiteral("&Copy log"), this);
    m_copy->setAccessibleName(QStringLiteral("Copy log"));
    m_copy->setToolTip(QStringLiteral("Copy the lines shown to the clipboard"));
    m_view = new QPlainTextEdit(this);
    m_view->setReadOnly(true);
    m_view->setAccessibleName(QStringLiteral("Log"));
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_view->setMaximumBlockCount(int(MaxEntries) * 4);
    m_view->setTabChangesFocus(true);
    // Text is selected from the keyboard as well as with the mouse.
    m_view->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    m_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    auto *bar = new QHBoxLayout;
    bar->addWidget(label);
    bar->addWidget(m_filter);
    bar->addStretch(1);
    bar->addWidget(m_copy);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bar);
    layout->addWidget(m_view, 1);

    setPorts({});
    connect(m_filter, &QComboBox::currentIndexChanged, this, [this](int i) {
        showPort(i <= 0 ? QString() : m_filter->itemData(i).toString());
    });
    connect(m_copy, &QPushButton::clicked, this, &LogPane::copyShown);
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
    if (shows(m_entries.back()))
        m_view->appendPlainText(Line(m_entries.back()));
}

void LogPane::rebuild()
{
    QStringList lines;
    for (const Entry &e : m_entries)
        if (shows(e))
            lines << Line(e);
    m_view->setPlainText(lines.join(QLatin1Char('\n')));
    m_view->moveCursor(QTextCursor::End);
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
