#pragma once
#include "Services/Agents/AgentAdapter.h"

#include <QStringList>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace brintovale {

// What one dispatch came to.
struct AgentDispatchOutcome {
    enum class Kind { dispatched, fellBackToClipboard, failed };
    Kind kind = Kind::failed;
    std::shared_ptr<AgentAdapter> agent; // dispatched
    DispatchResult output;               // dispatched
    std::exception_ptr error;            // fellBackToClipboard, failed
};

// The one entry point for handing a spoken instruction to a coding agent: finds
// the usable agents, chooses the preferred or the first one, and falls back to the
// clipboard. Blocking: call off the main thread. Scans publish their lists whole.
class AgentRouter {
public:
    using Adapters = std::vector<std::shared_ptr<AgentAdapter>>;

    // No adapters: the default list in router order.
    AgentRouter(std::optional<Adapters> adapters, std::shared_ptr<AgentAdapter> clipboardFallback,
                std::function<QString()> preferredIdentifier, AgentAdapterEnvironment environment = {});

    static Adapters defaultAdapters(const AgentAdapterEnvironment &env);
    static QString unavailableAgentName(const QString &identifier);

    void refreshDetection();
    std::optional<QString> detectionHint(const QString &name) const;
    // Fails only with CancellationError.
    AgentDispatchOutcome dispatch(const QString &text, const AgentDispatchContext &context);

    Adapters detectedAgents() const;
    QStringList detectionHints() const;

    // Forgets the path resolver's caches before each scan (the shared one by default).
    std::function<void()> clearResolverCache;

private:
    struct Resolution {
        std::shared_ptr<AgentAdapter> adapter;
        QString unavailable;
    };
    Resolution resolveDestination();
    AgentDispatchOutcome fallBack(const QString &text, const AgentDispatchContext &context, std::exception_ptr agentError,
                                  const QString &afterAgent, const QString &unavailableName);

    Adapters m_adapters;
    std::shared_ptr<AgentAdapter> m_clipboardFallback;
    std::function<QString()> m_preferredIdentifier;
    mutable std::mutex m_mutex;
    std::mutex m_scanMutex;
    Adapters m_detected;
    QStringList m_hints;
    bool m_hasScanned = false;
};

} // namespace brintovale
