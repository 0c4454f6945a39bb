#include "Services/Account/AuthListenerLifetime.h"

namespace brintovale {

void AuthListenerLifetime::install(Registration registration)
{
    {
        std::unique_lock lock(m_lock);
        if (!m_terminated) {
            m_registration = std::move(registration);
            return;
        }
    }
    if (registration)
        registration();
}

void AuthListenerLifetime::cancel()
{
    Registration taken;
    {
        std::lock_guard lock(m_lock);
        m_terminated = true;
        taken = std::move(m_registration);
        m_registration = nullptr;
    }
    if (taken)
        taken();
}

bool AuthListenerLifetime::isTerminated() const
{
    std::lock_guard lock(m_lock);
    return m_terminated;
}

} // namespace brintovale
