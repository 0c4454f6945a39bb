/*
 * Forwards log calls, with the handle's subsystem and category, to AppLogger::enqueue, which
 * stamps the time and hands the line on. The methods differ in the level they pass, and warning
 * also in its text.
 */
#include "Platform/Logging/AppLog.h"

#include "Platform/Logging/AppLogger.h"

namespace brintovale {

void AppLog::info(const QString &message) const
{
    AppLogger::enqueue(LogLevel::info, m_subsystem, m_category, message);
}

void AppLog::warning(const QString &message) const
{
    // LogLevel has no warning value, so the marker travels in the message, after the "📝 [DEFAULT]"
    // prefix.
    AppLogger::enqueue(LogLevel::defaultLevel, m_subsystem, m_category,
                       QStringLiteral("⚠️ [WARNING] ") + message);
}

void AppLog::error(const QString &message) const
{
    AppLogger::enqueue(LogLevel::error, m_subsystem, m_category, message);
}

void AppLog::debug(const QString &message) const
{
    AppLogger::enqueue(LogLevel::debug, m_subsystem, m_category, message);
}

void AppLog::fault(const QString &message) const
{
    AppLogger::enqueue(LogLevel::fault, m_subsystem, m_category, message);
}

} // namespace brintovale
