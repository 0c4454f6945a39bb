#pragma once
#include <mutex>
#include <utility>

namespace brintovale {

// One value behind its own lock; every access is one short critical section.
template <class T>
class LockedCell {
public:
    explicit LockedCell(T initial = T{}) : m_value(std::move(initial)) {}

    T get() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value)
    {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    template <class F>
    auto with(F &&f)
    {
        std::lock_guard lock(m_mutex);
        return f(m_value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

} // namespace brintovale
