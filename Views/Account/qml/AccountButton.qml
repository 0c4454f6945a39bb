import QtQuick
import QtQuick.Controls

// The settings look's buttons: a filled primary capsule or a light toolbar capsule.
// Space triggers it only while it has keyboard focus; the ring shows for keyboard focus only.
AbstractButton {
    id: control
    Accessible.onPressAction: if (enabled) clicked()
    property bool primary: false
    property bool destructive: false
    AccountPalette { id: palette }
    implicitHeight: 28
    implicitWidth: Math.max(label.implicitWidth + (primary ? 28 : 24), 28)
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.name: text
    Keys.onSpacePressed: (event) => { if (event.modifiers === Qt.NoModifier) control.clicked(); else event.accepted = false }

    readonly property color textColor: destructive ? palette.destructive : palette.ink
    background: Rectangle {
        radius: height / 2
        color: control.primary
               ? (control.enabled ? Qt.rgba(palette.ink.r, palette.ink.g, palette.ink.b, control.pressed ? 0.72 : control.hovered ? 0.88 : 1.0)
                                  : Qt.rgba(0, 0, 0, 0.06))
               : Qt.rgba(control.textColor.r, control.textColor.g, control.textColor.b,
                         control.pressed ? 0.16 : control.hovered ? 0.10 : 0.05)
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: 8
            color: "transparent"
            border.width: 2
            border.color: palette.ink
            visible: control.visualFocus
        }
    }
    contentItem: Text {
        id: label
        text: control.text
        font.pixelSize: 13
        font.weight: control.primary ? Font.DemiBold : Font.Normal
        color: control.primary ? (control.enabled ? palette.surface : "#8A8690")
                               : (control.enabled ? control.textColor : "#A5A1AB")
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
