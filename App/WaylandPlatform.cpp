#include "App/WaylandPlatform.h"

#include <QCoreApplication>

#include "Platform/Input/SyntheticKeyboard.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Wayland/WaylandConnection.h"
#include "Platform/Wayland/WaylandPasteboard.h"
#include "Platform/Wayland/WaylandSyntheticKeyboard.h"
#include "Platform/Workspace/SwayWorkspace.h"

namespace brintovale {

namespace {
WaylandPlatform &currentRef()
{
    static WaylandPlatform current;
    return current;
}
} // namespace

WaylandPlatform WaylandPlatform::install()
{
    WaylandPlatform out;
    const auto connection = WaylandConnection::shared();
    if (auto keyboard = WaylandSyntheticKeyboard::connect(connection)) {
        SyntheticKeyboard::setShared(keyboard);
        out.virtualKeyboard = true;
    }
    if (auto board = WaylandPasteboard::connect()) {
        Pasteboard::setGeneral(board);
        out.dataControl = true;
    }
    // Which window is in front: only sway tells (over its IPC socket).
    if (auto sway = SwayWorkspace::connect()) {
        // sway focuses and tiles every new window; the HUD and our other panels must
        // neither take the keyboard from the field being dictated into nor push it aside.
        const qint64 pid = QCoreApplication::applicationPid();
        sway->runCommand(QStringLiteral("no_focus [pid=%1]").arg(pid));
        sway->runCommand(QStringLiteral("for_window [pid=%1] floating enable").arg(pid));
        Workspace::setShared(sway);
        out.frontWindow = QStringLiteral("sway");
    }
    currentRef() = out;
    return out;
}

const WaylandPlatform &WaylandPlatform::current() { return currentRef(); }

QString WaylandPlatform::describe() const
{
    return QStringLiteral("virtualKeyboard=%1 dataControl=%2 frontWindow=%3")
        .arg(virtualKeyboard ? QStringLiteral("yes") : QStringLiteral("no"),
             dataControl ? QStringLiteral("yes") : QStringLiteral("no"),
             frontWindow.isEmpty() ? QStringLiteral("unknown") : frontWindow);
}

} // namespace brintovale
