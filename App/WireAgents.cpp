#include "App/AppDelegate.h"
#include "App/LaterServices.h"
#include "Models/AgentPreferences.h"
#include "Platform/Core/MainThread.h"
#include "Services/Agents/AgentHookInstaller.h"
#include "Services/Agents/AgentHookServer.h"
#include "Services/Agents/AgentRouter.h"
#include "Services/Agents/ClipboardFallbackAdapter.h"

namespace brintovale {

AgentsSlot LaterServices::wireAgents(AppDelegate &app)
{
    // The unit-test host starts no agents and installs no hooks.
    if (app.launchOptions().unitTestHost)
        return {};
    const AgentAdapterEnvironment env = AgentAdapterEnvironment::live();
    auto router = std::make_shared<AgentRouter>(
        std::nullopt, std::make_shared<ClipboardFallbackAdapter>(env.copyToClipboard),
        [] {
            // Read at each dispatch, so a change of the setting applies to the next instruction.
            QString identifier;
            runOnMainBlocking([&] { identifier = AgentPreferences::shared().defaultAgentIdentifier(); });
            return identifier;
        },
        env);
    AgentsSlot slot;
    slot.available = true;
    slot.agentRouter = router;
    slot.router = DictationAgentRouting::live(router);
    slot.installHooks = [] { AgentHookInstaller::installIfNeeded(); };
    slot.startHookListener = [] { AgentHookServer::shared().start(); };
    slot.stopHookListener = [] { AgentHookServer::shared().stop(); };
    return slot;
}

} // namespace brintovale
