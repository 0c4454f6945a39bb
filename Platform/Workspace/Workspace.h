#pragma once
#include "Platform/Workspace/RunningApplication.h"

#include <QObject>
#include <memory>
#include <optional>

namespace brintovale {

enum class DisplaySessionType { x11, wayland, unknown };

// The desktop's notion of the front application. Main thread only.
class Workspace : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Workspace() override;

    // The application owning the active window; empty when there is none.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // Its process alone; the same answer as frontmostApplication()'s.
    virtual std::optional<qint32> frontmostPID();

    // True once the process has exited or its pid was reused by another process.
    virtual bool isTerminated(const RunningApplication &app) const;

    virtual DisplaySessionType sessionType() const;

    // The process-wide instance: X11 when a display is reachable, else one that
    // reports no front application. Tests replace it with setShared.
    static Workspace &shared();
    static void setShared(std::shared_ptr<Workspace> workspace);

    // /proc based facts about a process (empty when it is gone).
    static std::optional<quint64> processStartTicks(qint32 pid);
    static std::optional<QDateTime> processStartDate(qint32 pid);
    static QString processExecutable(qint32 pid);
    static DisplaySessionType detectSessionType();

Q_SIGNALS:
    // Another application (or another instance) became the front one; `app` is
    // empty when no application is in front any more.
    void frontmostApplicationChanged(std::optional<brintovale::RunningApplication> app);

protected:
    // Called by implementations when they notice a change.
    void noteFrontmost(const std::optional<RunningApplication> &app);
    // What the last change report said.
    const std::optional<RunningApplication> &lastNotedFrontmost() const { return m_lastFront; }

private:
    std::optional<RunningApplication> m_lastFront;
    bool m_haveLast = false;
};

} // namespace brintovale
