#include "Station.h"

namespace flash {

Station::Station(const FlashSettings &common, const QList<StationPort> &ports, QObject *parent)
    : QObject(parent), m_common(common), m_ports(ports)
{
    for (int i = 0; i < m_ports.size(); ++i) {
        FlashSettings s = m_common;
        s.port = m_ports[i].port;
        s.portIsPath = m_ports[i].isPath;
        auto run = std::make_unique<FlashRun>(std::move(s));
        connect(run.get(), &FlashRun::unitEnded, this, [this, i](const FlashOutcome &o) { record(i, o); });
        connect(run.get(), &FlashRun::finished, this, [this] {
            if (--m_left == 0)
                Q_EMIT finished(exitCode());
        });
        m_runs.push_back(std::move(run));
    }
}

Station::~Station() = default;

QString Station::openReport(const QString &path)
{
    return m_report.open(path);
}

void Station::say(Severity severity, const QString &text)
{
    if (m_listener)
        m_listener->message(severity, text);
}

void Station::start()
{
    if (m_started)
        return;
    m_started = true;
    m_left = size();
    for (auto &run : m_runs)
        run->start();
    if (m_left == 0)
        QMetaObject::invokeMethod(this, [this] { Q_EMIT finished(exitCode()); }, Qt::QueuedConnection);
}

void Station::interrupt(int signal)
{
    if (!m_signal)
        m_signal = signal;
    for (auto &run : m_runs)
        run->interrupt(signal);
}

int Station::exitCode() const
{
    if (m_signal)
        return ExitSignalBase + m_signal;
    for (const auto &run : m_runs)
        if (run->isFinished() && run->outcome().exitCode != ExitUpdated)
            return run->outcome().exitCode;
    return m_reportBroken ? ExitUsage : ExitUpdated;
}

void Station::record(int index, const FlashOutcome &unit)
{
    if (!m_report.isOpen())
        return;
    const QString speaker = m_common.speaker.isEmpty() ? QString() : m_common.speaker + QLatin1String(": ");
    FlashOutcome recorded = unit;
    // A record names no program.
    if (!speaker.isEmpty() && recorded.message.startsWith(speaker))
        recorded.message.remove(0, speaker.size());
    const QByteArray line = UnitReportLine(recorded, m_ports[index].port, m_common.file, m_common.facts);
    if (m_reportBroken) {
        say(Severity::Error, speaker + QStringLiteral("not recorded in %1: %2").arg(m_report.path(),
                                                                                     QString::fromUtf8(line.trimmed())));
        return;
    }
    const QString why = m_report.append(line);
    if (why.isEmpty())
        return;
    m_reportBroken = true;
    say(Severity::Error, speaker
                             + QStringLiteral("cannot write the report %1: %2; the station stops before the next "
                                              "unit. The record that was not written:\n%3")
                                   .arg(m_report.path(), why, QString::fromUtf8(line.trimmed())));
    // Units under way are finished: stopping them would leave devices partly written.
    for (auto &run : m_runs)
        run->requestEnd(FlashResult::FileError, ExitUsage,
                        speaker + QStringLiteral("stopped: the report %1 cannot be written").arg(m_report.path()));
}

} // namespace flash
