#include "Platform/Core/CancellationToken.h"

namespace brintovale {

bool CancellationToken::isCancelled() const
{
    return m_state && m_state->cancelled.load();
}

void CancellationToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CancellationError();
}

int CancellationToken::onCancel(std::function<void()> fn) const
{
    if (!m_state)
        return 0;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled.load()) {
            int id = m_state->nextId++;
            m_state->callbacks.emplace_back(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void CancellationToken::removeCallback(int id) const
{
    if (!m_state || id == 0)
        return;
    std::lock_guard lock(m_state->mutex);
    std::erase_if(m_state->callbacks, [id](const auto &p) { return p.first == id; });
}

CancellationSource::CancellationSource() : m_state(std::make_shared<CancellationToken::State>()) {}

void CancellationSource::cancel()
{
    std::vector<std::pair<int, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled.exchange(true))
            return;
        callbacks.swap(m_state->callbacks);
    }
    for (auto &cb : callbacks)
        cb.second();
}

} // namespace brintovale
