#pragma once
// The thread of a store's connection: a QThread running one function. Not QThread::create, which
// brings std::async's future with it, nor std::thread, which Qt would adopt: under Wine the first
// hung the program's end in libstdc++ (its once-only machinery), the second crashed in Qt's watcher
// of adopted threads. A QThread that Qt made ends as Qt expects, with the SQL objects in it.

#include <QThread>

#include <functional>

namespace store {

class StoreThread : public QThread {
public:
    StoreThread(const QString &name, std::function<void()> work) : m_work(std::move(work)) { setObjectName(name); }

protected:
    void run() override { m_work(); }

private:
    std::function<void()> m_work;
};

} // namespace store
