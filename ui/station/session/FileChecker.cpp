/*
 * Checks a file on a worker thread and tells the result by a signal. Each request and each cancel
 * raises a generation number, and a worker that finishes under an older number is dropped.
 */
#include "FileChecker.h"

#include <memory>

namespace station {

FileChecker::FileChecker(QObject *parent) : QObject(parent)
{
    m_soon.setSingleShot(true);
    m_soon.setInterval(Pause);
    connect(&m_soon, &QTimer::timeout, this, [this] { checkNow(m_path, m_repackData); });
}

FileChecker::~FileChecker()
{
    cancel();
    // Destroying a QThread that still runs ends the program, and these workers are children of
    // this object: each is waited for before the base class deletes them.
    for (const QPointer<QThread> &t : m_workers)
        if (t)
            t->wait();
}

void FileChecker::cancel()
{
    m_soon.stop();
    ++m_generation;
    m_reading = false;
}

void FileChecker::checkSoon(const QString &path, int repackData)
{
    cancel();
    m_path = path;
    m_repackData = repackData;
    m_soon.start();
}

void FileChecker::checkNow(const QString &path, int repackData)
{
    cancel();
    m_path = path;
    m_repackData = repackData;
    m_reading = true;
    const int generation = m_generation;
    auto admission = std::make_shared<flash::FileAdmission>();
    auto *worker = new Worker(this, [admission, path, repackData] {
        *admission = flash::AdmitFile(path, repackData, KeptFaults);
    });
    m_workers << worker;
    connect(worker, &QThread::finished, this, [this, worker, admission, generation] {
        m_workers.removeAll(worker);
        worker->deleteLater();
        if (generation != m_generation)
            return;
        m_reading = false;
        Q_EMIT checked(*admission);
    });
    worker->start();
}

} // namespace station
