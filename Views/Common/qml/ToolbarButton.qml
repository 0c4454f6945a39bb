import QtQuick
import QtQuick.Controls

// A bordered button of the settings look; `role` "destructive" draws it in the
// destructive colour, "primary" filled with ink.
Button {
    id: button
    property string role: ""
    font.pixelSize: 13
    hoverEnabled: true
    Accessible.name: text
    contentItem: Text {
        text: button.text
        font: button.font
        color: !button.enabled ? T.c.muted : button.role === "destructive" ? T.c.destructive
                                : button.role === "primary" ? T.c.surface : T.c.ink
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitHeight: 28
        implicitWidth: 72
        radius: 7
        color: button.role === "primary" ? (button.enabled ? T.c.ink : T.c.line)
                                         : (button.hovered ? Qt.rgba(T.c.ink.r, T.c.ink.g, T.c.ink.b, 0.06) : T.c.surface)
        border.color: button.role === "destructive" ? T.c.destructive : T.c.line
        border.width: 1
    }
}
