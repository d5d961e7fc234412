#pragma once
// The firmware file's admission in a thread of its own, so that a large file leaves the window alive:
// at once, or after a pause in typing. Only the verdict on the latest request is told; a check still
// reading a file when a newer one is asked for, or when the checker goes, is let finish unheard.

#include "FileCheck.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>

namespace station {

class FileChecker : public QObject {
    Q_OBJECT
public:
    // The faults a verdict keeps; all are counted.
    static constexpr std::size_t KeptFaults = 20;
    // How long typing pauses before a file named is checked.
    static constexpr std::chrono::milliseconds Pause{300};

    explicit FileChecker(QObject *parent = nullptr);
    ~FileChecker() override;

    void checkNow(const QString &path, int repackData);
    void checkSoon(const QString &path, int repackData);
    // Nothing asked for is told any more.
    void cancel();
    // A verdict is still to come.
    bool busy() const { return m_soon.isActive() || m_reading; }

Q_SIGNALS:
    void checked(const flash::FileAdmission &admission);

private:
    // One piece of work (QThread::create would bring the future machinery, and with it a dependency
    // of the program on the dynamic loader itself).
    class Worker : public QThread {
    public:
        Worker(QObject *parent, std::function<void()> work) : QThread(parent), m_work(std::move(work)) {}

    protected:
        void run() override { m_work(); }

    private:
        std::function<void()> m_work;
    };

    QTimer m_soon;
    QString m_path;
    int m_repackData = 0;
    int m_generation = 0;
    bool m_reading = false;
    QList<QPointer<QThread>> m_workers;
};

} // namespace station
