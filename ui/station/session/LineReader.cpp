#include "LineReader.h"

#include "SqlLink.h"

#include <QLocale>

#include <utility>

#include <memory>

namespace station {

// Lives on the reader's thread: its connection is made, used and closed there only.
class LineReader::Worker : public QObject {
public:
    std::optional<store::StoreFault> link(const store::StoreTarget &target)
    {
        if (!m_link || !(m_link->target().kind == target.kind && m_link->target().path == target.path
                         && m_link->target().host == target.host && m_link->target().port == target.port
                         && m_link->target().user == target.user && m_link->target().database == target.database))
            m_link = std::make_unique<store::SqlLink>(target, QStringLiteral("query"));
        // A store that is not there is not made by a window that only reads it.
        return m_link->open(store::SqlLink::Create::Never);
    }
    store::SqlLink &sql() { return *m_link; }
    void drop() { m_link.reset(); }

private:
    std::unique_ptr<store::SqlLink> m_link;
};

namespace {

QString Fault(const store::StoreFault &f)
{
    return f.message();
}

} // namespace

LineReader::LineReader(QObject *parent) : QObject(parent), m_worker(new Worker)
{
    m_thread.setObjectName(QStringLiteral("line reader"));
    m_worker->moveToThread(&m_thread);
    m_thread.start();
    m_timer.setInterval(TotalsInterval);
    connect(&m_timer, &QTimer::timeout, this, &LineReader::readTotals);
    m_soon.setSingleShot(true);
    m_soon.setInterval(std::chrono::milliseconds(400));
    connect(&m_soon, &QTimer::timeout, this, &LineReader::readTotals);
}

LineReader::~LineReader()
{
    // The connection goes on the thread that made it.
    Worker *w = m_worker;
    QMetaObject::invokeMethod(w, [w] { w->drop(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

void LineReader::setTarget(const std::optional<store::StoreTarget> &target)
{
    const bool same = target.has_value() == m_target.has_value()
        && (!target || (target->shown() == m_target->shown() && target->user == m_target->user));
    if (same)
        return;
    m_target = target;
    ++m_generation;
    m_reading = m_again = false;
    m_totals.reset();
    m_totalsAt = {};
    m_away.clear();
    // A store typed into the setup changes at every key: it is read once the typing pauses, not at
    // each of its letters (a server that is not there takes its time to say so).
    if (m_target) {
        m_timer.start();
        m_soon.start();
    } else {
        m_timer.stop();
        m_soon.stop();
    }
    Q_EMIT totalsChanged();
}

void LineReader::readTotals()
{
    if (!m_target)
        return;
    if (m_reading) {
        m_again = true;
        return;
    }
    m_reading = true;
    const store::StoreTarget target = *m_target;
    const quint64 generation = m_generation;
    // Local midnight: the operator's "today", whatever the zone the store keeps its times in.
    const QDateTime since(QDate::currentDate(), QTime(0, 0));
    Worker *w = m_worker;
    QMetaObject::invokeMethod(w, [this, w, target, since, generation] {
        std::optional<store::YieldRow> row;
        QString fault;
        if (const auto f = w->link(target)) {
            fault = Fault(*f);
        } else {
            QList<store::YieldRow> rows;
            if (const auto f = store::ReadYield(w->sql(), since, store::YieldBy::Line, &rows))
                fault = Fault(*f);
            else
                row = rows.isEmpty() ? store::YieldRow{} : rows.first();
        }
        QMetaObject::invokeMethod(this, [this, generation, row, fault] { totalsAnswered(generation, row, fault); });
    });
}

void LineReader::totalsAnswered(quint64 generation, const std::optional<store::YieldRow> &row, const QString &fault)
{
    if (generation != m_generation)
        return;
    m_reading = false;
    if (row) {
        m_totals = row;
        m_totalsAt = QDateTime::currentDateTime();
        m_away.clear();
    } else {
        m_away = fault;
    }
    Q_EMIT totalsChanged();
    if (std::exchange(m_again, false))
        readTotals();
}

void LineReader::readHistory(const QString &id)
{
    if (!m_target)
        return;
    const store::StoreTarget target = *m_target;
    Worker *w = m_worker;
    QMetaObject::invokeMethod(w, [this, w, target, id] {
        store::History history;
        QString fault;
        if (const auto f = w->link(target))
            fault = Fault(*f);
        else if (const auto f = store::ReadHistory(w->sql(), id, &history))
            fault = Fault(*f);
        QMetaObject::invokeMethod(this, [this, id, history, fault] { Q_EMIT historyRead(id, history, fault); });
    });
}

QString LineReader::totalsText() const
{
    if (!m_target)
        return {};
    QString text;
    if (m_totals) {
        const store::YieldRow &r = *m_totals;
        text = QStringLiteral("%1 units, %2 updated, %3 failed").arg(r.units).arg(r.updated).arg(r.failed());
        if (r.units > 0)
            text += QStringLiteral(" (%1 %)").arg(QLocale::c().toString(100.0 * r.yield(), 'f', 1));
    }
    // Why it is away is away(): a line beside the totals has no room for a server's words.
    if (!m_away.isEmpty())
        return text.isEmpty() ? QStringLiteral("the store cannot be read")
                              : QStringLiteral("%1 as of %2; the store cannot be read now")
                                    .arg(text, m_totalsAt.toString(QStringLiteral("HH:mm")));
    return text.isEmpty() ? QStringLiteral("reading the store\u2026") : text;
}

} // namespace station
