/*
 * Gives the in-memory login item its register and unregister calls: each counts the call, then
 * either refuses with a text or changes the stored status.
 */
#include "Platform/LoginItem/LoginItemService.h"

namespace brintovale {

LoginItemService::~LoginItemService() = default;

bool InMemoryLoginItemService::registerItem(QString *error)
{
    // Counted before the failure check, so refused calls count too.
    ++m_calls;
    if (m_failing) {
        if (error)
            *error = QStringLiteral("registration refused");
        return false;
    }
    m_status = LoginItemStatus::enabled;
    return true;
}

bool InMemoryLoginItemService::unregisterItem(QString *error)
{
    ++m_calls;
    if (m_failing) {
        if (error)
            *error = QStringLiteral("unregistration refused");
        return false;
    }
    m_status = LoginItemStatus::notRegistered;
    return true;
}

} // namespace brintovale
