#pragma once
// A pseudo-terminal pair for tests that play the far end of a serial line by hand.

#include <QByteArray>
#include <QString>

class TestPty {
public:
    TestPty();
    ~TestPty();
    TestPty(const TestPty &) = delete;
    TestPty &operator=(const TestPty &) = delete;

    QString slavePath() const { return m_slave; }
    int master() const { return m_master; }
    void write(const QByteArray &bytes);
    // Reads what has arrived within timeoutMs (returns early once `want` bytes are in).
    QByteArray read(int want, int timeoutMs);
    void closeMaster();

private:
    int m_master = -1;
    QString m_slave;
};
