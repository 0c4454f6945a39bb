import QtQuick
import QtQuick.Controls

// A plain icon button: its help text is both tooltip and accessible name.
AbstractButton {
    id: button
    Accessible.onPressAction: if (enabled) clicked()
    FocusRing {}
    property string iconName
    property real iconSize: 16
    property string help
    property color tint: T.c.muted
    implicitWidth: 28
    implicitHeight: 28
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: help
    ToolTip.visible: hovered && help.length > 0
    ToolTip.text: help
    ToolTip.delay: 600
    background: Rectangle {
        radius: width / 2
        color: button.hovered && button.enabled ? Qt.rgba(T.c.line.r, T.c.line.g, T.c.line.b, 0.45) : "transparent"
    }
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: button.iconName
            size: button.iconSize
            color: button.tint
            opacity: button.enabled ? 1 : 0.4
        }
    }
}
