#pragma once
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QTimer>
#include <algorithm>

namespace brintovale::test {

// The longest pause of the main thread's event loop while it lives: a timer ticking every
// few milliseconds notes the largest gap between its ticks. Time the thread spent ready
// but waiting for a processor (a loaded machine) is taken out: what is left is time the
// thread was busy or blocked.
struct MainThreadWatch {
    // A pause at least this long is a wait on the work under test: the stalls the tests
    // stage last 600 ms and more, while a loaded machine's page faults and log writes
    // take tens of milliseconds of the thread's own time.
    static constexpr qint64 kPauseBoundMs = 250;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 lastWaitNs = 0;
    qint64 longest = 0;
    QTimer tick;
    MainThreadWatch()
    {
        clock.start();
        lastWaitNs = runQueueWaitNs();
        QObject::connect(&tick, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            const qint64 waitNs = runQueueWaitNs();
            longest = std::max(longest, now - last - (waitNs - lastWaitNs) / 1000000);
            last = now;
            lastWaitNs = waitNs;
        });
        tick.start(5);
    }
    // The second field of the thread's scheduler statistics: nanoseconds spent runnable
    // but not running.
    static qint64 runQueueWaitNs()
    {
        QFile stats(QStringLiteral("/proc/thread-self/schedstat"));
        if (!stats.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = stats.readAll().simplified().split(' ');
        return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
    }
};

} // namespace brintovale::test
