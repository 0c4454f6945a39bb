/*
 * Hands the instruction to the copy function given at construction and reports it as sent, with no
 * process to run and no outcome to interpret.
 */
#include "Services/Agents/ClipboardFallbackAdapter.h"

#include "Platform/Logging/AppLog.h"

namespace brintovale {

ClipboardFallbackAdapter::ClipboardFallbackAdapter(std::function<void(const QString &)> copy, QString name,
                                                   QString iconName)
    : AgentAdapter(std::move(name), std::move(iconName)), m_copy(std::move(copy))
{
}

DispatchResult ClipboardFallbackAdapter::dispatch(const QString &text, const AgentDispatchContext &)
{
    if (m_copy)
        m_copy(text);
    // Only the length is logged, not the text.
    AppLog(QStringLiteral("AgentAdapter")).info(QStringLiteral("Text copied to clipboard (%1 chars)").arg(text.size()));
    return DispatchResult::sent();
}

} // namespace brintovale
