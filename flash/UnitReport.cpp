#include "UnitReport.h"

#include "JsonWriter.h"
#include "OutputFile.h"
#include "SystemError.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace flash {

namespace {

// ISO 8601 in UTC, to the millisecond; empty when unknown.
QString Time(const QDateTime &t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QString SystemReason(int code)
{
    return QStringLiteral("%1 (errno %2)").arg(ostra::ErrnoText(code)).arg(code);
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

ReportFile::~ReportFile()
{
#ifdef Q_OS_UNIX
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

bool ReportFile::isOpen() const { return m_fd >= 0 || m_file.isOpen(); }

QString ReportFile::open(const QString &path)
{
    m_path = path;
#ifdef Q_OS_UNIX
    QString why;
    m_fd = OpenOutputFile(path, O_APPEND, why);
    return why;
#else
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        return m_file.errorString();
    return {};
#endif
}

QString ReportFile::append(const QByteArray &line)
{
#ifdef Q_OS_UNIX
    if (m_fd < 0)
        return QStringLiteral("the report is not open");
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        return SystemReason(errno);
    // Lines written now would be lost with it; a report renamed or moved still has a name.
    if (st.st_nlink == 0)
        return QStringLiteral("it was deleted");
    const off_t before = st.st_size;
    qsizetype done = 0;
    int error = 0;
    // One write for the whole line; the rest of a short write only to learn the reason.
    while (done < line.size()) {
        const ssize_t n = ::write(m_fd, line.constData() + done, size_t(line.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += n;
    }
    if (error) {
        if (done > 0 && ::ftruncate(m_fd, before) != 0)
            return SystemReason(error) + QStringLiteral("; the part written could not be taken back: ")
                + SystemReason(errno);
        return SystemReason(error);
    }
    if (::fsync(m_fd) != 0)
        return SystemReason(errno);
    return {};
#else
    const qint64 before = m_file.size();
    if (m_file.write(line) != line.size() || !m_file.flush()) {
        const QString why = m_file.errorString();
        m_file.resize(before);
        return why;
    }
    return {};
#endif
}

} // namespace flash
