#pragma once
#include "Services/Capture/CaptureScheduler.h"
#include <algorithm>
#include <vector>

namespace brintovale {

// Virtual time for tests: advance() runs the tasks that fall due, in time order.
class FakeCaptureScheduler : public CaptureScheduler {
public:
    double now = 1000.0;

    std::shared_ptr<ScheduledTask> after(double seconds, std::function<void()> fn) override
    {
        auto task = std::make_shared<Task>();
        task->due = now + seconds;
        task->seq = m_seq++;
        task->fn = std::move(fn);
        m_tasks.push_back(task);
        return task;
    }
    double uptime() override { return now; }
    double continuousNow() override { return now; }
    double wallNow() override { return now; }

    void advance(double seconds)
    {
        const double end = now + seconds;
        for (;;) {
            std::shared_ptr<Task> next;
            for (auto &t : m_tasks)
                if (!t->cancelled && t->due <= end && (!next || t->due < next->due || (t->due == next->due && t->seq < next->seq)))
                    next = t;
            if (!next) break;
            now = std::max(now, next->due);
            next->cancelled = true;
            m_tasks.erase(std::remove(m_tasks.begin(), m_tasks.end(), next), m_tasks.end());
            next->fn();
        }
        now = end;
    }
    int pendingCount() const
    {
        return static_cast<int>(std::count_if(m_tasks.begin(), m_tasks.end(), [](auto &t) { return !t->cancelled; }));
    }

private:
    struct Task : ScheduledTask {
        double due = 0;
        long seq = 0;
        bool cancelled = false;
        std::function<void()> fn;
        void cancel() override { cancelled = true; }
    };
    std::vector<std::shared_ptr<Task>> m_tasks;
    long m_seq = 0;
};

} // namespace brintovale
