#pragma once
#include "Services/LanguageModels/PromptSelfCheckResult.h"
#include "Services/SelfCheck/HeadlessCheckDescriptor.h"

#include <QList>
#include <QRectF>
#include <functional>

namespace brintovale {

class AgentProgressWindow;
class RecordingHUDWindow;

// The floating panels' rules as 23 named checks: levels, click-through, the panel
// host's size, the island's panel released after use, the HUD at rest, display
// edges, and stale deferred HUD updates. The layout values fixed in this system
// are reported as they stand. Main thread.
class WindowLifecycleSelfCheckRunner {
public:
    struct Ports {
        std::function<AgentProgressWindow *()> agentIsland;
        std::function<RecordingHUDWindow *()> recordingHUD;
    };
    static QList<PromptSelfCheckResult> runAll(const Ports &ports);
    // Over the application's island and a HUD window of its own.
    static QList<PromptSelfCheckResult> runAll();

    // Whether the 2-point strip outside a side of `frame` meets another display.
    enum class Side { left, right };
    static bool isSharedEdge(const QRectF &frame, Side side, const QList<QRectF> &displays);
};

class WindowLifecycleSelfCheckDescriptor {
public:
    static inline const QString flag = QStringLiteral("--run-window-lifecycle-self-check");
    static HeadlessCheckDescriptor descriptor();
};

} // namespace brintovale
