/*
 * Sends each line either to the observer, while one is set, or to syslog as "[category] text". The
 * observer is shared by all instances and guarded by one mutex.
 */
#include "Services/Agents/AgentSystemLog.h"

#include <mutex>
#include <syslog.h>

namespace brintovale {

namespace {
std::mutex &observerMutex()
{
    static std::mutex m;
    return m;
}
AgentSystemLog::Observer &observer()
{
    static AgentSystemLog::Observer o;
    return o;
}
} // namespace

void AgentSystemLog::setObserverForTesting(Observer o)
{
    std::lock_guard lock(observerMutex());
    observer() = std::move(o);
}

void AgentSystemLog::write(Level level, const QString &message) const
{
    {
        std::lock_guard lock(observerMutex());
        if (observer()) {
            // Called with the lock held, so an observer must neither log through this class nor
            // replace the observer: the mutex is not recursive.
            observer()(m_category, level, message);
            return; // tests keep the machine's journal clean
        }
    }
    const QByteArray line = (QStringLiteral("[") + m_category + QStringLiteral("] ") + message).toUtf8();
    // The fixed format keeps a percent sign in a message literal.
    syslog(LOG_USER | (level == Level::error ? LOG_ERR : LOG_INFO), "%s", line.constData());
}

} // namespace brintovale
