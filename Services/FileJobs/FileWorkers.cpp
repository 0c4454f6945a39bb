#include "Services/FileJobs/FileWorkers.h"

#include "Platform/Volumes/VolumeWatcher.h"
#include "Platform/Logging/AppLog.h"
#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringList>
#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brintovale {

namespace {

using Clock = std::chrono::steady_clock;

const AppLog &fileWorkersLog()
{
    static const AppLog instance(QStringLiteral("FileWorkers"));
    return instance;
}

QStringList readMountPoints()
{
    QStringList points;
    for (const MountTable::Row &row : MountTable::read())
        points.append(row.mountPath);
    return points;
}

} // namespace

struct FileWorkers::Task {
    enum class Phase { queued, fresh, slow, stuck, done };
    QString path;
    QString mount;
    Clock::time_point deadline;
    Clock::time_point slowAt;
    std::chrono::milliseconds stallWindow{0};
    std::function<void(Context &)> body;
    std::function<void(std::exception_ptr)> fail;
    CancellationSource source;
    CancellationToken caller;
    int callerCallback = 0;
    Phase phase = Phase::queued;
    bool answered = false;
};

struct FileWorkers::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<std::shared_ptr<Task>> queue;
    std::list<std::shared_ptr<Task>> active;
    int fresh = 0;
    int overflow = 0; // slow and stuck
    int stuck = 0;
    QHash<QString, int> perMount;
    QHash<QString, int> stuckPerMount;
    QHash<QString, int> stuckPaths;

    // Answers to give and tokens to cancel once the lock is let go (both run callbacks).
    struct Deferred {
        std::vector<std::pair<std::function<void(std::exception_ptr)>, std::exception_ptr>> answers;
        std::vector<CancellationSource> cancels;
        void run()
        {
            for (auto &source : cancels)
                source.cancel();
            for (auto &[fail, error] : answers)
                fail(error);
        }
    };

    void answer(Task &task, std::exception_ptr error, Deferred &deferred)
    {
        if (task.answered)
            return;
        task.answered = true;
        deferred.answers.emplace_back(task.fail, error);
    }

    void becomeStuck(const std::shared_ptr<Task> &task, Deferred &deferred)
    {
        if (task->phase == Task::Phase::fresh) {
            --fresh;
            ++overflow;
        }
        task->phase = Task::Phase::stuck;
        ++stuck;
        ++stuckPerMount[task->mount];
        ++stuckPaths[task->path];
        deferred.cancels.push_back(task->source);
        answer(*task, std::make_exception_ptr(FileNotAnswering(task->path, FileNotAnswering::Why::deadline)), deferred);
        fileWorkersLog().warning(QStringLiteral("work on a file is stuck past its deadline (%1 stuck)").arg(stuck));
    }

    void start(const std::shared_ptr<Task> &task, const std::shared_ptr<State> &self, Deferred &deferred)
    {
        task->phase = Task::Phase::fresh;
        task->slowAt = Clock::now() + kSlowAfter;
        ++fresh;
        ++perMount[task->mount];
        active.push_back(task);
        try {
            std::thread([self, task] { self->work(task); }).detach();
        } catch (const std::system_error &) {
            active.remove(task);
            --fresh;
            --perMount[task->mount];
            task->phase = Task::Phase::done;
            answer(*task, std::make_exception_ptr(FileNotAnswering(task->path, FileNotAnswering::Why::tooManyStuck)),
                   deferred);
        }
    }

    void dispatch(const std::shared_ptr<State> &self, Deferred &deferred)
    {
        for (auto it = queue.begin(); it != queue.end() && fresh < kRunning;) {
            const auto task = *it;
            if (perMount.value(task->mount) >= kMostPerMount) {
                ++it;
                continue;
            }
            it = queue.erase(it);
            start(task, self, deferred);
        }
    }

    void work(const std::shared_ptr<Task> &task)
    {
        Context context;
        context.m_token = task->source.token();
        context.m_moving = [this, task] {
            const std::lock_guard lock(mutex);
            if (task->phase == Task::Phase::fresh || task->phase == Task::Phase::slow)
                task->deadline = std::max(task->deadline, Clock::now() + task->stallWindow);
        };
        task->body(context);
        if (task->caller.canBeCancelled())
            task->caller.removeCallback(task->callerCallback);
        Deferred deferred;
        {
            const std::lock_guard lock(mutex);
            active.remove(task);
            switch (task->phase) {
            case Task::Phase::fresh: --fresh; break;
            case Task::Phase::slow: --overflow; break;
            case Task::Phase::stuck:
                --overflow;
                --stuck;
                if (--stuckPerMount[task->mount] == 0)
                    stuckPerMount.remove(task->mount);
                if (--stuckPaths[task->path] == 0)
                    stuckPaths.remove(task->path);
                break;
            default: break;
            }
            if (--perMount[task->mount] == 0)
                perMount.remove(task->mount);
            task->phase = Task::Phase::done;
            task->answered = true;
            dispatch(shared(), deferred);
            changed.notify_all();
        }
        deferred.run();
    }

    // The watchdog: deadlines of queued and running work, and running work turning slow.
    void watch(const std::shared_ptr<State> &self)
    {
        for (;;) {
            Deferred deferred;
            {
                std::unique_lock lock(mutex);
                std::optional<Clock::time_point> next;
                const auto consider = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
                for (const auto &task : queue)
                    consider(task->deadline);
                for (const auto &task : active) {
                    if (task->phase == Task::Phase::fresh || task->phase == Task::Phase::slow)
                        consider(task->deadline);
                    if (task->phase == Task::Phase::fresh && overflow < kMostStuck)
                        consider(task->slowAt);
                }
                if (next)
                    changed.wait_until(lock, *next);
                else
                    changed.wait(lock);
                const auto now = Clock::now();
                for (auto it = queue.begin(); it != queue.end();) {
                    if ((*it)->deadline > now) {
                        ++it;
                        continue;
                    }
                    const bool busy = overflow >= kMostStuck;
                    answer(**it, std::make_exception_ptr(FileNotAnswering(
                                     (*it)->path, busy ? FileNotAnswering::Why::tooManyStuck : FileNotAnswering::Why::deadline)),
                           deferred);
                    (*it)->phase = Task::Phase::done;
                    it = queue.erase(it);
                }
                for (const auto &task : active) {
                    const bool running = task->phase == Task::Phase::fresh || task->phase == Task::Phase::slow;
                    if (running && task->deadline <= now)
                        becomeStuck(task, deferred);
                    else if (task->phase == Task::Phase::fresh && task->slowAt <= now && overflow < kMostStuck) {
                        task->phase = Task::Phase::slow;
                        --fresh;
                        ++overflow;
                    }
                }
                dispatch(self, deferred);
            }
            deferred.run();
        }
    }

    std::shared_ptr<State> shared() { return m_self.lock(); }
    std::weak_ptr<State> m_self;
};

void FileWorkers::Context::stillMoving()
{
    if (m_moving)
        m_moving();
}

FileWorkers &FileWorkers::shared()
{
    static auto *instance = new FileWorkers;
    return *instance;
}

FileWorkers::FileWorkers() : m_state(std::make_shared<State>())
{
    m_state->m_self = m_state;
    std::thread([state = m_state] { state->watch(state); }).detach();
}

void FileWorkers::enqueue(const QString &path, const Limits &limits, std::function<void(Context &)> body,
                          std::function<void(std::exception_ptr)> fail)
{
    auto task = std::make_shared<Task>();
    task->path = path;
    task->mount = mountOf(path);
    task->deadline = Clock::now() + limits.deadline;
    task->stallWindow = limits.stallWindow;
    task->body = std::move(body);
    task->fail = std::move(fail);
    task->caller = limits.cancel;
    // The caller giving up answers at once; work already on a thread is told to stop.
    // Registered first: the thread reads the registration when the work ends.
    if (task->caller.canBeCancelled()) {
        std::weak_ptr<State> weak = m_state;
        task->callerCallback = task->caller.onCancel([weak, task] {
            const auto state = weak.lock();
            if (!state)
                return;
            State::Deferred deferred;
            {
                const std::lock_guard lock(state->mutex);
                if (task->phase == Task::Phase::queued) {
                    state->queue.remove(task);
                    task->phase = Task::Phase::done;
                } else if (task->phase != Task::Phase::done) {
                    deferred.cancels.push_back(task->source);
                }
                state->answer(*task, std::make_exception_ptr(CancellationError()), deferred);
            }
            deferred.run();
        });
    }
    State &s = *m_state;
    State::Deferred deferred;
    bool queued = false;
    {
        const std::lock_guard lock(s.mutex);
        std::optional<FileNotAnswering::Why> refused;
        if (s.stuckPaths.contains(path))
            refused = FileNotAnswering::Why::fileStuck;
        else if (s.stuckPerMount.value(task->mount) >= kMostPerMount)
            refused = FileNotAnswering::Why::mountStuck;
        else if (s.stuck >= kMostStuck)
            refused = FileNotAnswering::Why::tooManyStuck;
        if (task->answered) {
            // cancelled before it was queued
        } else if (refused) {
            s.answer(*task, std::make_exception_ptr(FileNotAnswering(path, *refused)), deferred);
        } else {
            queued = true;
            s.queue.push_back(task);
            s.dispatch(m_state, deferred);
            s.changed.notify_all();
        }
    }
    deferred.run();
    if (!queued && task->caller.canBeCancelled())
        task->caller.removeCallback(task->callerCallback);
}

std::optional<bool> FileWorkers::check(const QString &path, std::chrono::milliseconds deadline, std::function<bool()> check)
{
    QFuture<bool> verdict = run<bool>(path, Limits{deadline}, [check = std::move(check)](Context &) {
        try {
            return check();
        } catch (...) {
            return false;
        }
    });
    try {
        verdict.waitForFinished(); // rethrows the work's exception
        return verdict.result();
    } catch (...) {
        return std::nullopt;
    }
}

int FileWorkers::stuckCount()
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->stuck;
}

QString FileWorkers::mountOf(const QString &path)
{
    static std::mutex mutex;
    static QStringList points;
    static Clock::time_point readAt;
    QStringList known;
    {
        const std::lock_guard lock(mutex);
        if (points.isEmpty() || Clock::now() - readAt > std::chrono::seconds(2)) {
            points = readMountPoints();
            readAt = Clock::now();
        }
        known = points;
    }
    const QString clean = QDir::cleanPath(path);
    QString best = QStringLiteral("/");
    for (const QString &point : std::as_const(known)) {
        const bool inside = clean == point || point == QLatin1String("/")
            || clean.startsWith(point.endsWith(QLatin1Char('/')) ? point : point + QLatin1Char('/'));
        if (inside && point.size() > best.size())
            best = point;
    }
    return best;
}

} // namespace brintovale
