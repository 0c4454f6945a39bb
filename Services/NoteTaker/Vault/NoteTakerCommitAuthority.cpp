#include "Services/NoteTaker/Vault/NoteTakerCommitAuthority.h"

namespace brintovale {

void NoteTakerCommitAuthority::Lease::finish()
{
    if (!m_owner)
        return;
    {
        std::lock_guard lock(m_owner->m_lock);
        --m_owner->m_active;
    }
    m_owner.reset();
}

std::unique_ptr<NoteTakerCommitAuthority::Lease> NoteTakerCommitAuthority::admit()
{
    {
        std::lock_guard lock(m_lock);
        if (m_revoked)
            throw Failure();
        ++m_active;
    }
    return std::make_unique<Lease>(shared_from_this());
}

void NoteTakerCommitAuthority::revoke()
{
    std::lock_guard lock(m_lock);
    m_revoked = true;
}

bool NoteTakerCommitAuthority::isRevoked() const
{
    std::lock_guard lock(m_lock);
    return m_revoked;
}

int NoteTakerCommitAuthority::activeLeases() const
{
    std::lock_guard lock(m_lock);
    return m_active;
}

} // namespace brintovale
