#pragma once
// What the network tests and the bench share: Debian's ser2net started on 127.0.0.1 with a
// generated configuration, free ports, the CPU time a thread used, and a network namespace of a
// test's own.

#include <QProcess>
#include <QString>
#include <QStringList>

class Ser2Net {
public:
    enum class Kind { Raw, Rfc2217, PlainTelnet };
    struct Accepter {
        Kind kind = Kind::Raw;
        QString device;                              // the connector's serial device
        QString line = QStringLiteral("115200n81");  // what ser2net sets on it at open
        quint16 port = 0;                            // 0: a free one
    };

    // options: lines for each connection's options section, as "chardelay: false".
    Ser2Net(QList<Accepter> accepters, const QString &dir, QStringList options = {});
    ~Ser2Net();
    Ser2Net(const Ser2Net &) = delete;
    Ser2Net &operator=(const Ser2Net &) = delete;

    // Starts it (again, on the same ports) and waits until every accepter listens. Empty when
    // it does, else why not.
    QString start();
    // Chooses the free ports and writes the configuration: ser2net's command line (the program
    // first), for running it by other means; empty with *why when it cannot be.
    QStringList commandLine(QString *why);
    // Whether every accepter listens now.
    bool listening() const;
    // SIGKILL: the server vanishes at once, as with a crash or a power cut.
    void kill();
    void stop();
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    quint16 port(int i) const { return m_accepters[i].port; }
    // tcp://127.0.0.1:PORT for a raw accepter, rfc2217://... for the Telnet ones.
    QString url(int i) const;
    QByteArray output() { return m_process.readAll(); }

    static QString Executable();

private:
    QList<Accepter> m_accepters;
    QString m_dir;
    QStringList m_options;
    QByteArray m_yaml;  // the configuration last written
    QProcess m_process;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
quint16 FreePort();
// Whether something listens on 127.0.0.1:port (from /proc/net/tcp: asking by connecting would
// make ser2net open its device).
bool Listening(quint16 port);
// CPU time of the calling thread, in seconds.
double ThreadCpuSeconds();

// A test run again in a network namespace of its own, where only a loopback interface exists, so
// that nothing (a name query above all) can leave the machine.
// Whether this process is such a run.
bool InOwnNetwork();
// In such a run: checks that only the loopback interface exists and brings it up, with a second
// loopback address (ser2net looks its accepter's address up as configured addresses allow,
// AI_ADDRCONFIG, and 127.0.0.1 alone does not count as a configured IPv4 address). Empty when
// done, else why not.
QString PrepareOwnNetwork();
// Runs this test program's test function again in a namespace of its own (as root, or as root of
// a user namespace of its own): empty when it passed there, else what it said.
QString RunInOwnNetwork(const QString &function);
