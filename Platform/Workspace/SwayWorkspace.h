#pragma once
#include "Platform/Workspace/Workspace.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace brintovale {

// The front application on sway, asked of the compositor over its IPC socket
// ($SWAYSOCK): the focused window's process and app id (a Wayland client's
// app_id, an XWayland window's class), which is what the delivery's terminal and
// target checks need and what no portable Wayland protocol tells.
class SwayWorkspace : public Workspace {
    Q_OBJECT
public:
    // Null when no sway answers at the socket ($SWAYSOCK when empty).
    static std::shared_ptr<SwayWorkspace> connect(QString socketPath = {});

    std::optional<RunningApplication> frontmostApplication() override;
    // Runs sway commands (RUN_COMMAND); false when sway refused one or did not answer.
    bool runCommand(const QString &command) const;
    DisplaySessionType sessionType() const override { return DisplaySessionType::wayland; }

    // The focused window of a sway tree (GET_TREE's answer); empty when none is.
    static std::optional<RunningApplication> focusedApplication(const QJsonObject &tree);
    // sway's tree of outputs, workspaces and windows (GET_TREE); empty when it did not answer.
    std::optional<QJsonObject> tree() const;

private:
    explicit SwayWorkspace(QString socketPath) : m_socketPath(std::move(socketPath)) {}
    std::optional<QJsonDocument> ask(quint32 type, const QByteArray &payload) const;
    QString m_socketPath;
};

} // namespace brintovale
