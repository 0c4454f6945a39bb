#pragma once
#include "Platform/Workspace/Workspace.h"

#include <QSet>

namespace brintovale {

// A scripted workspace for tests: set the front application, mark instances
// terminated, and fire activation changes.
class FakeWorkspace : public Workspace {
    Q_OBJECT
public:
    using Workspace::Workspace;

    std::optional<RunningApplication> frontmostApplication() override;
    bool isTerminated(const RunningApplication &app) const override;
    DisplaySessionType sessionType() const override { return m_sessionType; }

    // Changes the front application and emits the change signal.
    void setFrontmost(std::optional<RunningApplication> app);
    void setTerminated(const RunningApplication &app, bool terminated = true);
    void setSessionType(DisplaySessionType t) { m_sessionType = t; }

    // Called before each frontmostApplication() answer (to move focus mid-call).
    std::function<void()> onQuery;
    int queryCount() const { return m_queries; }

    static RunningApplication makeApp(qint32 pid, const QString &bundleID, quint64 startTicks = 1);

private:
    std::optional<RunningApplication> m_front;
    QSet<QString> m_terminated;
    DisplaySessionType m_sessionType = DisplaySessionType::x11;
    int m_queries = 0;
};

} // namespace brintovale
