#pragma once
#include <mutex>

namespace brintovale {

// A Boolean behind a lock, shared between the children of one hedged call.
class AtomicFlag {
public:
    bool value() const
    {
        std::lock_guard lock(m_lock);
        return m_value;
    }
    void set()
    {
        std::lock_guard lock(m_lock);
        m_value = true;
    }
    // Sets the flag; true only for the caller that found it unset.
    bool testAndSet()
    {
        std::lock_guard lock(m_lock);
        if (m_value)
            return false;
        m_value = true;
        return true;
    }

private:
    mutable std::mutex m_lock;
    bool m_value = false;
};

} // namespace brintovale
