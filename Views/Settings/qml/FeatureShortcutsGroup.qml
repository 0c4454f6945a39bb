import QtQuick
import QtQuick.Layouts

// A settings card holding its content, with the editing hint underneath.
ColumnLayout {
    id: group
    property string hint
    default property alias content: card.data

    spacing: 8

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: card.implicitHeight + 16
        radius: 8
        color: palette.base
        ColumnLayout {
            id: card
            anchors.fill: parent
            anchors.margins: 8
        }
    }
    Text {
        Layout.fillWidth: true
        Layout.leftMargin: 2
        Layout.rightMargin: 2
        text: group.hint
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        wrapMode: Text.WordWrap
        font.pixelSize: 11
        color: palette.placeholderText
    }
}
