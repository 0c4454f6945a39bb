import QtQuick
import QtQuick.Controls

// A bordered button of the settings look; `role` "destructive" draws it in the
// destructive colour, "primary" filled with ink. `iconName` puts a line icon before the title.
Button {
    id: button
    property string role: ""
    property string iconName: ""
    font.pixelSize: 13
    // Room beside the title, so a wide one (and a CJK one) never touches the rim.
    leftPadding: 12
    rightPadding: 12
    hoverEnabled: true
    Accessible.name: text
    FocusRing { cornerRadius: 7 }
    readonly property color foreground: !button.enabled ? T.c.muted : button.role === "destructive" ? T.c.destructive
                                        : button.role === "primary" ? T.c.surface : T.c.ink
    // Centred in the button whatever its width; the icon only when named.
    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Row {
            id: label
            anchors.centerIn: parent
            spacing: 6
            Icon {
                visible: button.iconName.length > 0
                name: button.iconName
                size: 14
                color: button.foreground
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: button.text
                font: button.font
                color: button.foreground
                anchors.verticalCenter: parent.verticalCenter
            }
        }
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
