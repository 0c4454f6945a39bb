/*
 * Keeps a list of named observers and calls the matching ones on the posting thread. The mutex
 * guards the list and the token counter but is not held during the calls. A
 * NotificationObservation ties one registration to an object's lifetime.
 */
#include "Platform/Core/NotificationCenter.h"

namespace brintovale {

NotificationCenter &NotificationCenter::shared()
{
    static NotificationCenter center;
    return center;
}

int NotificationCenter::addObserver(const QString &name, Observer observer)
{
    std::lock_guard lock(m_mutex);
    int token = m_nextToken++;
    // The shared_ptr lets a running post keep the callback alive after its entry is gone.
    m_entries.push_back({token, name, std::make_shared<Observer>(std::move(observer))});
    return token;
}

// A post already under way works from its own copies and can still call the observer after this
// returns, so what the observer captures must stay valid until then. An unknown token removes
// nothing.
void NotificationCenter::removeObserver(int token)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [token](const Entry &e) { return e.token == token; });
}

void NotificationCenter::post(const QString &name, const QVariantMap &userInfo)
{
    // Copy the matching observers so one may add or remove observers while called.
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const Entry &e : m_entries)
            if (e.name == name)
                targets.push_back(e.observer);
    }
    const Notification n{name, userInfo};
    for (const auto &observer : targets)
        (*observer)(n);
}

NotificationObservation::NotificationObservation(const QString &name, NotificationCenter::Observer observer,
                                                 NotificationCenter &center)
    : m_center(&center), m_token(center.addObserver(name, std::move(observer)))
{
}

NotificationObservation::~NotificationObservation()
{
    if (m_center)
        m_center->removeObserver(m_token);
}

NotificationObservation::NotificationObservation(NotificationObservation &&other) noexcept
    : m_center(other.m_center), m_token(other.m_token)
{
    // A null center marks the moved-from object as holding nothing, so its destructor leaves the
    // observer registered for the new owner.
    other.m_center = nullptr;
}

NotificationObservation &NotificationObservation::operator=(NotificationObservation &&other) noexcept
{
    if (this != &other) {
        // The observer held until now goes first; once its token is overwritten nothing here could
        // remove it.
        if (m_center)
            m_center->removeObserver(m_token);
        m_center = other.m_center;
        m_token = other.m_token;
        other.m_center = nullptr;
    }
    return *this;
}

} // namespace brintovale
