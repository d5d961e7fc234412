#include "UnitReport.h"

#include "JsonWriter.h"
#include "OutputFile.h"
#include "SystemError.h"

#include <QFileInfo>

namespace flash {

namespace {

// ISO 8601 in UTC, to the millisecond; empty when unknown.
QString Time(const QDateTime &t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

} // namespace

QByteArray UnitReportLine(const FlashOutcome &u, const QString &port, const QString &file,
                          const std::optional<FileFacts> &facts)
{
    const FlashFigures &f = u.figures;
    std::string line;
    line.reserve(512);
    ostra::JsonWriter j(line);
    j.number("unit", u.unit)
        .textOrNull("start", Time(u.started))
        .textOrNull("end", Time(u.ended))
        .text("port", port)
        .textOrNull("device", u.device)
        .textOrNull("usb", u.usbId)
        .textOrNull("serial", u.serialNumber)
        .text("file", facts ? facts->path : QFileInfo(file).absoluteFilePath());
    if (facts)
        j.text("sha256", std::string_view(facts->sha256.constData(), std::size_t(facts->sha256.size())));
    else
        j.null("sha256");
    j.text("result", RecordResultName(u.result))
        .number("exit", u.exitCode)
        .number("frames", f.frame)
        .number("bytes", f.bytes)
        .number("resends", f.resends)
        .fixed("seconds", f.seconds, 3)
        .text("message", u.message)
        .end();
    return QByteArray::fromStdString(line);
}

QString ReportFile::open(const QString &path)
{
    m_path = path;
    const auto refused = m_file.open(path, ostra::OutputFile::Mode::Append);
    return refused ? ostra::WithCode(*refused) : QString();
}

QString ReportFile::append(const QByteArray &line)
{
    if (!m_file.isOpen())
        return QStringLiteral("the report is not open");
    const auto failed = m_file.appendDurably(line);
    return failed ? ostra::WithCode(*failed) : QString();
}

} // namespace flash
