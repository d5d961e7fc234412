#pragma once
// Runs the event loop until a condition holds. Unlike QTest::qWait, which sleeps between event
// passes, the loop wakes at once on port activity, so a ping-pong runs at full speed.

#include <QEventLoop>
#include <QTimer>

#include <functional>

inline bool WaitFor(const std::function<bool()> &done, int timeoutMs = 10000)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(2);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    tick.start();
    loop.exec();
    return done();
}
