/*
 * Declares an adapter whose scan result hint is shared between threads under a mutex, while its
 * environment is set once at construction.
 */
#pragma once
#include "Services/Agents/AgentAdapter.h"

#include <mutex>

namespace brintovale {

// WorkBuddy, driven through the "codebuddy" program in its headless JSON mode.
class WorkBuddyAdapter : public AgentAdapter {
public:
    WorkBuddyAdapter(AgentAdapterEnvironment env, QString name = QStringLiteral("WorkBuddy"),
                     QString iconName = QStringLiteral("sparkles"));
    bool detect() override;
    DispatchResult dispatch(const QString &text, const AgentDispatchContext &context) override;
    std::optional<QString> detectionHint() const override;

    // Takes a binary already found and a time limit in seconds; the override above looks both up
    // and calls it.
    DispatchResult dispatch(const QString &binary, const QString &text, int timeout, const AgentDispatchContext &context);
    static DispatchResult parseResponse(const QString &stdoutText);

private:
    AgentAdapterEnvironment m_env;
    // Guards m_hint; mutable so the const reader can lock it.
    mutable std::mutex m_mutex;
    std::optional<QString> m_hint;
};

} // namespace brintovale
