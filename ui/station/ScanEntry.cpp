#include "ScanEntry.h"

#include "GlanceView.h"
#include "PortTable.h"
#include "StationSession.h"

#include <QKeyEvent>
#include <QTableView>

namespace station {

ScanEntry::ScanEntry(StationSession &session, PortTable *table, QTableView *view, GlanceView *glance, QObject *parent)
    : QObject(parent), m_session(session), m_table(table), m_view(view), m_glance(glance)
{
    // A scanner types into the table: its keys are read before the view's own search takes them.
    m_view->installEventFilter(this);
    m_glance->installEventFilter(this);
}

bool ScanEntry::scanInto(int row, const QString &code)
{
    const QString why = m_session.offerId(row, code);
    m_table->redrawNow();
    m_glance->refresh();
    if (!why.isEmpty()) {
        Q_EMIT refused();
        return false;
    }
    // On to the next row that waits for a code, so that a gang is scanned board after board.
    for (int i = 1; i < m_table->rowCount(); ++i) {
        const int next = (row + i) % m_table->rowCount();
        if (m_table->state(next).phase == flash::RunPhase::AwaitingId && m_session.waitingId(next).isEmpty()) {
            m_view->setCurrentIndex(m_table->index(next, PortColumn));
            break;
        }
    }
    return true;
}

bool ScanEntry::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched != m_view && watched != m_glance) || event->type() != QEvent::KeyPress || !m_session.scansIds())
        return QObject::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    const int row = m_view->currentIndex().isValid() ? m_view->currentIndex().row() : -1;
    const auto typing = [this](int at, const QString &text) {
        m_typed = text;
        m_typedRow = text.isEmpty() ? -1 : at;
        m_table->setTyping(at, text);
    };
    if (m_typedRow >= 0 && m_typedRow != row)
        typing(m_typedRow, {});  // the row changed under the entry: it was for the other board
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        const QString code = m_typed;
        typing(row, {});
        scanInto(row, code);
        return true;
    }
    case Qt::Key_Backspace:
        if (m_typed.isEmpty())
            break;
        typing(row, m_typed.chopped(1));
        return true;
    case Qt::Key_Escape:
        if (m_typed.isEmpty())
            m_session.withdrawId(row);
        typing(row, {});
        return true;
    default:
        break;
    }
    // What a scanner types: printable characters, without Ctrl or Alt (those stay shortcuts).
    const QString text = key->text();
    if (!text.isEmpty() && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        && text.at(0).isPrint()) {
        typing(row, m_typed + text);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace station
