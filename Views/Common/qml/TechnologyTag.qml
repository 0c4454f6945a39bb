import QtQuick

Rectangle {
    property alias text: label.text
    implicitWidth: label.implicitWidth + 10
    implicitHeight: label.implicitHeight + 4
    radius: 4
    color: "transparent"
    border.color: T.c.line
    Text { id: label; anchors.centerIn: parent; font.pixelSize: 9; font.weight: Font.Medium; color: T.c.muted }
    Accessible.ignored: true
}
