#pragma once
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brintovale {

// Thrown at a cancellation point of a cancelled run.
class CancellationError : public std::exception {
public:
    const char *what() const noexcept override { return "cancelled"; }
};

// A shared flag passed down a run (std::stop_token style). Copies observe the same
// state; a default-constructed token can never be cancelled.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancelled() const;
    void throwIfCancelled() const;

    // Runs fn once when cancelled (at once if already cancelled). Returns an id
    // for removeCallback. fn runs on the thread that calls cancel().
    int onCancel(std::function<void()> fn) const;
    void removeCallback(int id) const;

    bool canBeCancelled() const { return static_cast<bool>(m_state); }

private:
    friend class CancellationSource;
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        int nextId = 1;
        std::vector<std::pair<int, std::function<void()>>> callbacks;
    };
    explicit CancellationToken(std::shared_ptr<State> s) : m_state(std::move(s)) {}
    std::shared_ptr<State> m_state;
};

class CancellationSource {
public:
    CancellationSource();
    CancellationToken token() const { return CancellationToken(m_state); }
    void cancel();
    bool isCancelled() const { return m_state->cancelled.load(); }

private:
    std::shared_ptr<CancellationToken::State> m_state;
};

} // namespace brintovale
