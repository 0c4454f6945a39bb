#pragma once
#include <QObject>
#include <QCoro/QCoroTask>
#include <coroutine>
#include <vector>

namespace brintovale {

// One-way launch phases, so late services wait for the first window. Main thread only.
class LaunchSequence : public QObject {
    Q_OBJECT
    Q_PROPERTY(int phase READ phaseValue NOTIFY phaseChanged)
public:
    enum class Phase { launched = 0, uiReady = 1, servicesStarted = 2 };

    LaunchSequence() = default;
    static LaunchSequence &shared();

    Phase phase() const { return m_phase; }
    int phaseValue() const { return int(m_phase); }

    // Raises the phase (never lowers it) and resumes, in waiting order, every waiter
    // whose phase is now reached.
    void advance(Phase target);
    // Returns once the phase is at least target.
    QCoro::Task<> wait(Phase target);

    struct Awaiter {
        LaunchSequence *sequence;
        Phase target;
        bool await_ready() const noexcept { return sequence->m_phase >= target; }
        void await_suspend(std::coroutine_handle<> handle) { sequence->m_waiters.push_back({target, handle}); }
        void await_resume() const noexcept {}
    };

Q_SIGNALS:
    void phaseChanged();

private:
    struct Waiter {
        Phase target;
        std::coroutine_handle<> handle;
    };
    Phase m_phase = Phase::launched;
    std::vector<Waiter> m_waiters;
};

} // namespace brintovale
