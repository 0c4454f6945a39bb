#include "Services/Capture/CaptureScheduler.h"
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <time.h>

namespace brintovale {

namespace {

double clockSeconds(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class TimerTask : public ScheduledTask {
public:
    explicit TimerTask(QTimer *t) : m_timer(t) {}
    ~TimerTask() override { cancel(); }
    void cancel() override
    {
        if (m_timer) {
            m_timer->stop();
            m_timer->deleteLater();
            m_timer = nullptr;
        }
    }

private:
    QPointer<QTimer> m_timer;
};

class SystemScheduler : public CaptureScheduler {
public:
    std::shared_ptr<ScheduledTask> after(double seconds, std::function<void()> fn) override
    {
        auto *timer = new QTimer();
        timer->setTimerType(Qt::PreciseTimer);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)] {
            timer->deleteLater();
            fn();
        });
        timer->start(static_cast<int>(seconds * 1000.0 + 0.5));
        return std::make_shared<TimerTask>(timer);
    }
    double uptime() override { return clockSeconds(CLOCK_MONOTONIC); }
    double continuousNow() override { return clockSeconds(CLOCK_BOOTTIME); }
    double wallNow() override { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }
};

} // namespace

std::shared_ptr<CaptureScheduler> CaptureScheduler::system()
{
    static auto instance = std::make_shared<SystemScheduler>();
    return instance;
}

} // namespace brintovale
