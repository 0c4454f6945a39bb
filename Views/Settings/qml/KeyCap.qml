import QtQuick

// One key cap: the label on a small rounded plate with a faint outline.
Rectangle {
    id: cap
    property string label
    property bool onboarding: false

    implicitWidth: text.implicitWidth + 16
    implicitHeight: text.implicitHeight + 8
    radius: 5
    color: palette.base
    border.width: 1
    border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.2)

    Text {
        id: text
        anchors.centerIn: parent
        text: cap.label
        font.pixelSize: 12
        font.weight: Font.Medium
        color: palette.text
    }
}
