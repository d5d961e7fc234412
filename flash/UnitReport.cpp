#include "UnitReport.h"

#include "SystemError.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace flash {

namespace {

QByteArray Quoted(const QString &text)
{
    // Qt's own escaping; the brackets of the one-element array go.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray QuotedOrNull(const QString &text)
{
    return text.isEmpty() ? QByteArrayLiteral("null") : Quoted(text);
}

QByteArray Time(const QDateTime &t)
{
    return t.isValid() ? Quoted(t.toUTC().toString(Qt::ISODateWithMs)) : QByteArrayLiteral("null");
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
    QByteArray line;
    line.reserve(512);
    line += "{\"unit\":" + QByteArray::number(qlonglong(u.unit));
    line += ",\"start\":" + Time(u.started);
    line += ",\"end\":" + Time(u.ended);
    line += ",\"port\":" + Quoted(port);
    line += ",\"device\":" + QuotedOrNull(u.device);
    line += ",\"usb\":" + QuotedOrNull(u.usbId);
    line += ",\"serial\":" + QuotedOrNull(u.serialNumber);
    line += ",\"file\":" + Quoted(facts ? facts->path : QFileInfo(file).absoluteFilePath());
    line += ",\"sha256\":" + (facts ? Quoted(QString::fromLatin1(facts->sha256)) : QByteArrayLiteral("null"));
    line += ",\"result\":" + Quoted(QLatin1String(RecordResultName(u.result)));
    line += ",\"exit\":" + QByteArray::number(u.exitCode);
    line += ",\"frames\":" + QByteArray::number(qulonglong(f.frame));
    line += ",\"bytes\":" + QByteArray::number(qlonglong(f.bytes));
    line += ",\"resends\":" + QByteArray::number(qlonglong(f.resends));
    line += ",\"seconds\":" + QByteArray::number(f.seconds, 'f', 3);
    line += ",\"message\":" + Quoted(u.message);
    line += "}\n";
    return line;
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
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (m_fd < 0)
        return SystemReason(errno);
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(m_fd);
        m_fd = -1;
        return QStringLiteral("not a regular file");
    }
    return {};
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
