#include "NetKit.h"

#include "TestPrograms.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {
std::atomic<int> g_configs{0};
}

Ser2Net::Ser2Net(QList<Accepter> accepters, const QString &dir, QStringList options)
    : m_accepters(std::move(accepters)), m_dir(dir), m_options(std::move(options))
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

Ser2Net::~Ser2Net()
{
    stop();
}

QString Ser2Net::Executable()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("ser2net"), {"/usr/sbin", "/usr/local/sbin", "/sbin"});
    return found;
}

QString Ser2Net::url(int i) const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_accepters[i].kind == Kind::Raw ? QStringLiteral("tcp") : QStringLiteral("rfc2217"))
        .arg(m_accepters[i].port);
}

QStringList Ser2Net::commandLine(QString *why)
{
    const QString program = Executable();
    if (program.isEmpty()) {
        *why = QStringLiteral("ser2net is not installed: scripts/deps.sh installs it (Debian package ser2net)");
        return {};
    }
    QByteArray yaml = "%YAML 1.1\n---\n";
    for (int i = 0; i < m_accepters.size(); ++i) {
        Accepter &a = m_accepters[i];
        if (!a.port)
            a.port = FreePort();
        yaml += QStringLiteral("connection: &c%1\n  accepter: %2tcp,127.0.0.1,%3\n  connector: serialdev,%4,%5,local\n")
                    .arg(i)
                    .arg(a.kind == Kind::Rfc2217       ? QStringLiteral("telnet(rfc2217),")
                             : a.kind == Kind::PlainTelnet ? QStringLiteral("telnet,")
                                                           : QString())
                    .arg(a.port)
                    .arg(a.device, a.line)
                    .toUtf8();
        if (!m_options.isEmpty())
            yaml += "  options:\n    " + m_options.join(QStringLiteral("\n    ")).toUtf8() + '\n';
    }
    const QString config = m_dir + QStringLiteral("/ser2net-%1.yaml").arg(++g_configs);
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly) || f.write(yaml) != yaml.size()) {
        *why = QStringLiteral("cannot write ") + config;
        return {};
    }
    m_yaml = yaml;
    // Foreground, no lock files (the tests' ptys are theirs alone), our configuration only.
    return {program, "-n", "-u", "-c", config, "-P", config + QStringLiteral(".pid")};
}

bool Ser2Net::listening() const
{
    for (const Accepter &a : m_accepters)
        if (!Listening(a.port))
            return false;
    return true;
}

QString Ser2Net::start()
{
    stop();
    QString why;
    const QStringList argv = commandLine(&why);
    if (argv.isEmpty())
        return why;
    m_process.start(argv.first(), argv.mid(1));
    if (!m_process.waitForStarted(5000))
        return QStringLiteral("ser2net did not start: ") + m_process.errorString();
    const QDeadlineTimer deadline(10000);
    while (!listening()) {
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
            return QStringLiteral("ser2net did not listen: ") + QString::fromLocal8Bit(m_process.readAll())
                + QStringLiteral("\nconfiguration:\n") + QString::fromUtf8(m_yaml);
        QThread::msleep(10);
    }
    return {};
}

void Ser2Net::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

void Ser2Net::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

quint16 FreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        qFatal("no free port: %s", qPrintable(probe.errorString()));
    return probe.serverPort();
}

bool Listening(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/net/tcp");
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    const QByteArray any = "00000000:" + local.mid(9);
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 3 && (f[1] == local || f[1] == any) && f[3] == "0A")
            return true;
    }
    return false;
}

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

namespace {

const char *const InOwnNetworkVariable = "OSTRA_NET_TEST_NAMESPACE";

QStringList NetworkInterfaces()
{
    QFile devices(QStringLiteral("/proc/self/net/dev"));
    if (!devices.open(QIODevice::ReadOnly))
        return {};
    QStringList interfaces;
    for (const QByteArray &line : devices.readAll().split('\n'))
        if (line.contains(':'))
            interfaces << QString::fromLatin1(line.left(line.indexOf(':')).trimmed());
    return interfaces;
}

QString LoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq up{};
    std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
    ifreq second{};
    std::strncpy(second.ifr_name, "lo:ostra", IFNAMSIZ - 1);
    auto *address = reinterpret_cast<sockaddr_in *>(&second.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &address->sin_addr);
    const bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &up) == 0
        && (up.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &up) == 0) && ::ioctl(fd, SIOCSIFADDR, &second) == 0;
    const int e = errno;
    if (fd >= 0)
        ::close(fd);
    return ok ? QString() : QStringLiteral("loopback not brought up: ") + QString::fromLocal8Bit(std::strerror(e));
}

} // namespace

bool InOwnNetwork()
{
    return qEnvironmentVariableIsSet(InOwnNetworkVariable);
}

QString PrepareOwnNetwork()
{
    const QStringList interfaces = NetworkInterfaces();
    if (interfaces != QStringList{QStringLiteral("lo")})
        return QStringLiteral("not a network namespace of its own: interfaces ") + interfaces.join(QLatin1String(", "));
    return LoopbackUp();
}

QString RunInOwnNetwork(const QString &function)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(InOwnNetworkVariable), QStringLiteral("1"));
    return RunAgainInNamespace({::geteuid() == 0 ? QStringLiteral("-n") : QStringLiteral("-rn")}, function, env);
}
