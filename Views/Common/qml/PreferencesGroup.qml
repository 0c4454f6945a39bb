import QtQuick
import QtQuick.Layouts

// A card of the settings look: optional header and footer around rows 18 apart.
ColumnLayout {
    id: group
    property string header
    property string footer
    default property alias rows: body.data
    Layout.fillWidth: true
    spacing: 8

    Text {
        visible: group.header.length > 0
        text: group.header
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: T.c.ink
        Layout.leftMargin: 4
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 32
        radius: 10
        color: T.c.surface
        border.color: T.c.line
        border.width: 1
        ColumnLayout {
            id: body
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 18
        }
    }
    Text {
        visible: group.footer.length > 0
        text: group.footer
        font.pixelSize: 11
        color: T.c.muted
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Accessible.name: text
    }
}
