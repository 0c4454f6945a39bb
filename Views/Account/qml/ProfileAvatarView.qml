import QtQuick
import Brintovale.Account

// The signed-in avatar: the account's picture, with the initials disc under it
// while there is none (or it cannot be loaded).
Item {
    id: root
    property string avatarURL: ""
    property string initials: ""
    implicitWidth: 36
    implicitHeight: 36
    AccountPalette { id: palette }

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: Qt.rgba(palette.accent.r, palette.accent.g, palette.accent.b, 0.16)
        antialiasing: true
        visible: !picture.ready
        Text {
            anchors.centerIn: parent
            text: root.initials
            color: palette.accent
            font.pixelSize: 12
            font.bold: true
        }
    }
    AvatarImage {
        id: picture
        anchors.fill: parent
        source: root.avatarURL
        Accessible.ignored: true
    }
}
