/*
 * Delivers a text to one agent adapter and falls back to the clipboard adapter when that cannot be
 * done. A dispatch scans the adapters if no scan has finished yet, picks a destination from the
 * published list and runs it; with no destination, or after an exception, the same text goes to
 * the clipboard. One mutex serialises whole scans, while the other covers just the copying of the
 * lists and the flag, so readers do not wait for detection. Adapter failures travel in the outcome
 * as exception pointers, whereas cancellation leaves as CancellationError.
 */
#include "Services/Agents/AgentRouter.h"

#include "Platform/Logging/AppLog.h"
#include "Services/Agents/AgentDispatchError.h"
#include "Services/Agents/AgentPathResolver.h"
#include "Services/Agents/ClaudeCodeAdapter.h"
#include "Services/Agents/ClipboardFallbackAdapter.h"
#include "Services/Agents/CodexAdapter.h"
#include "Services/Agents/OpenClawAdapter.h"
#include "Services/Agents/WorkBuddyAdapter.h"

namespace brintovale {

namespace {

const AppLog &agentRouterLog()
{
    static const AppLog l(QStringLiteral("AgentRouter"));
    return l;
}

// An exception pointer cannot be inspected directly, so it is rethrown and sorted by handler. It
// must not be null, because rethrowing a null pointer is undefined.
QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AgentDispatchError &e) {
        return e.localizedDescription();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// A list that is passed in, even an empty one, is used as it is and the environment is ignored.
// Nothing is detected here.
AgentRouter::AgentRouter(std::optional<Adapters> adapters, std::shared_ptr<AgentAdapter> clipboardFallback,
                         std::function<QString()> preferredIdentifier, AgentAdapterEnvironment environment)
    : clearResolverCache([] { AgentPathResolver::shared().clearCache(); }),
      m_adapters(adapters ? std::move(*adapters) : defaultAdapters(environment)),
      m_clipboardFallback(std::move(clipboardFallback)), m_preferredIdentifier(std::move(preferredIdentifier))
{
}

// The order matters: scans preserve it and the automatic choice takes the front of the detected
// list. The clipboard adapter comes last, so it reaches the front only when no other adapter was
// detected.
AgentRouter::Adapters AgentRouter::defaultAdapters(const AgentAdapterEnvironment &env)
{
    return {std::make_shared<OpenClawAdapter>(env), std::make_shared<CodexAdapter>(env),
            std::make_shared<ClaudeCodeAdapter>(env), std::make_shared<WorkBuddyAdapter>(env),
            std::make_shared<ClipboardFallbackAdapter>(env.copyToClipboard)};
}

QString AgentRouter::unavailableAgentName(const QString &identifier)
{
    if (identifier == QLatin1String("claude-code"))
        return QStringLiteral("claude");
    if (identifier == QLatin1String("openclaw") || identifier == QLatin1String("openclaw-remote"))
        return QStringLiteral("openclaw");
    if (identifier == QLatin1String("workbuddy"))
        return QStringLiteral("codebuddy");
    if (identifier == QLatin1String("auto"))
        return QStringLiteral("Agent");
    return identifier;
}

void AgentRouter::refreshDetection()
{
    // Held for the whole scan, so that one caller cannot clear the cache while another is still
    // detecting.
    std::lock_guard scan(m_scanMutex);
    if (clearResolverCache)
        clearResolverCache();
    Adapters detected;
    QStringList hints;
    for (const auto &adapter : m_adapters) {
        if (adapter->detect())
            detected.push_back(adapter);
        else if (const auto hint = adapter->detectionHint())
            hints << *hint;
    }
    QStringList names;
    for (const auto &a : detected)
        names << a->name();
    {
        // The lists were built in locals, so this lock is held only for the copies, and the flag
        // turns true together with the lists it vouches for.
        std::lock_guard lock(m_mutex);
        m_detected = detected;
        m_hints = hints;
        m_hasScanned = true;
    }
    agentRouterLog().info(QStringLiteral("Agent scan complete: %1 agents detected [%2]").arg(detected.size()).arg(names.join(QStringLiteral(", "))));
    if (!hints.isEmpty())
        agentRouterLog().info(QStringLiteral("Detection hints: %1").arg(hints.join(QStringLiteral("; "))));
}

// Asks the adapter now instead of reading the hints of the last scan. The name must match exactly,
// including case.
std::optional<QString> AgentRouter::detectionHint(const QString &name) const
{
    for (const auto &adapter : m_adapters)
        if (adapter->name() == name)
            return adapter->detectionHint();
    return std::nullopt;
}

// Returns a copy, so a later scan can replace the list while the caller still walks its own.
AgentRouter::Adapters AgentRouter::detectedAgents() const
{
    std::lock_guard lock(m_mutex);
    return m_detected;
}

QStringList AgentRouter::detectionHints() const
{
    std::lock_guard lock(m_mutex);
    return m_hints;
}

AgentRouter::Resolution AgentRouter::resolveDestination()
{
    bool scanned;
    {
        // The lock is released before scanning because refreshDetection() takes the same mutex,
        // which is not recursive.
        std::lock_guard lock(m_mutex);
        scanned = m_hasScanned;
    }
    if (!scanned)
        refreshDetection();
    const QString identifier = m_preferredIdentifier ? m_preferredIdentifier() : QStringLiteral("auto");
    const Adapters detected = detectedAgents();
    if (identifier == QLatin1String("auto") || identifier == QLatin1String("openclaw-remote")) {
        // A clipboard adapter at the front counts as no agent, so the outcome becomes
        // fellBackToClipboard and not dispatched.
        if (detected.empty() || detected.front()->isClipboardFallback())
            return {nullptr, unavailableAgentName(identifier)};
        return {detected.front(), {}};
    }
    QString search = identifier;
    // Turns "claude-code" into "claude code", which is then sought anywhere in the lower-cased
    // adapter name. The identifier itself is not lower-cased.
    search.replace(u'-', u' ');
    for (const auto &adapter : detected) {
        if (adapter->name().toLower().contains(search)) {
            if (adapter->isClipboardFallback())
                break;
            return {adapter, {}};
        }
    }
    return {nullptr, unavailableAgentName(identifier)};
}

// An empty afterAgent means that no agent was tried. If the copy succeeds, the outcome carries
// agentError as the reason for falling back; if it fails, the clipboard's own error takes that
// place.
AgentDispatchOutcome AgentRouter::fallBack(const QString &text, const AgentDispatchContext &context,
                                           std::exception_ptr agentError, const QString &afterAgent,
                                           const QString &unavailableName)
{
    try {
        m_clipboardFallback->dispatch(text, context);
    } catch (...) {
        const std::exception_ptr fallbackError = std::current_exception();
        if (context.cancellation.isCancelled())
            throw CancellationError();
        agentRouterLog().error(QStringLiteral("Clipboard fallback also failed: %1").arg(describe(fallbackError)));
        return {AgentDispatchOutcome::Kind::failed, nullptr, {}, fallbackError};
    }
    // Checked after a successful copy too, so a cancelled caller gets the exception and no
    // outcome.
    if (context.cancellation.isCancelled())
        throw CancellationError();
    if (afterAgent.isEmpty())
        agentRouterLog().info(QStringLiteral("No agent accepted the dispatch (preferred: %1); text copied to clipboard").arg(unavailableName));
    else
        agentRouterLog().info(QStringLiteral("Fallback to clipboard after %1 failure").arg(afterAgent));
    return {AgentDispatchOutcome::Kind::fellBackToClipboard, nullptr, {}, agentError};
}

AgentDispatchOutcome AgentRouter::dispatch(const QString &text, const AgentDispatchContext &context)
{
    const Resolution destination = resolveDestination();
    if (!destination.adapter)
        return fallBack(text, context,
                        std::make_exception_ptr(AgentDispatchError::binaryNotFound(destination.unavailable)), {},
                        destination.unavailable);
    const std::shared_ptr<AgentAdapter> &agent = destination.adapter;
    try {
        DispatchResult result = agent->dispatch(text, context);
        agentRouterLog().info(QStringLiteral("Dispatch to %1 succeeded").arg(agent->name()));
        // The token is not consulted after a success: a dispatch that finished counts as
        // dispatched even if cancellation arrived meanwhile.
        return {AgentDispatchOutcome::Kind::dispatched, agent, std::move(result), nullptr};
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // An adapter may throw CancellationError itself or fail in another way once the token is
        // set. Either case must end here, before the clipboard is touched.
        if (isCancellation(error) || context.cancellation.isCancelled())
            throw CancellationError();
        agentRouterLog().error(QStringLiteral("Dispatch to %1 failed: %2").arg(agent->name(), describe(error)));
        return fallBack(text, context, error, agent->name(), {});
    }
}

} // namespace brintovale
