#pragma once
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>

namespace brintovale {

// A fixed wait that a change can end early: it lasts at most `upTo`, and ends
// as soon as `ready()` holds, checked on the first pass of the event loop in
// the wait (unless `checkFirst` is false: nothing can have changed yet) and
// after each `changed()`. Where nothing reports a change it is the fixed wait.
// Main thread only.
class EarlyEndingWait {
public:
    EarlyEndingWait();
    ~EarlyEndingWait();
    EarlyEndingWait(const EarlyEndingWait &) = delete;
    EarlyEndingWait &operator=(const EarlyEndingWait &) = delete;

    // From a change notification; outside a wait it does nothing. The check
    // runs on the next pass of the event loop, after the notification returns.
    void changed();

    QCoro::Task<void> wait(std::chrono::milliseconds upTo, std::function<bool()> ready, bool checkFirst = true);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace brintovale
