#include "Services/Agents/AgentAdapter.h"

#include "Models/AgentPreferences.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Services/Agents/AgentPathResolver.h"
#include "Services/Agents/AgentProcessSupervisor.h"

#include <QDir>
#include <cmath>
#include <limits>

namespace brintovale {

QString AgentAdapterEnvironment::defaultWorkingDirectory()
{
    return AppPaths::applicationSupportURL() + QStringLiteral("/Agents");
}

int AgentAdapterEnvironment::wholeSeconds(double setting)
{
    if (!std::isfinite(setting))
        return std::numeric_limits<int>::max();
    const double t = std::trunc(setting);
    if (t >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (t <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(t);
}

AgentAdapterEnvironment AgentAdapterEnvironment::live()
{
    AgentAdapterEnvironment env;
    env.findBinary = [](const QString &name) { return AgentPathResolver::shared().findBinary(name); };
    env.environment = [] { return AgentPathResolver::shared().resolvedEnvironment(LaunchEnvironment::processEnvironment()); };
    env.timeoutSetting = [] {
        double value = AgentPreferences::defaultTimeout;
        runOnMainBlocking([&] { value = AgentPreferences::shared().agentDispatchTimeout(); });
        return value;
    };
    env.workingDirectory = [] {
        QString dir;
        runOnMainBlocking([&] { dir = AgentPreferences::shared().agentWorkingDirectory(); });
        if (dir.isEmpty())
            dir = defaultWorkingDirectory();
        QDir().mkpath(dir);
        return dir;
    };
    env.toolsPreapproved = [] {
        bool on = false;
        runOnMainBlocking([&] { on = AgentPreferences::shared().agentToolsPreapproved(); });
        return on;
    };
    env.copyToClipboard = [](const QString &text) {
        Pasteboard &board = Pasteboard::general();
        board.clearContents();
        board.setString(text);
    };
    env.sink = std::make_shared<AgentHookServerProgressSink>();
    return env;
}

} // namespace brintovale
