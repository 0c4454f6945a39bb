import QtQuick

// Over a scrolling area's lower edge while more lies below it: a line the edge
// cuts fades out instead of ending mid-letter, and reads as "more below".
// Declared inside the area, it moves onto the area itself so it stays put.
Rectangle {
    id: fade
    required property Flickable area
    property color tint: OnboardingTheme.cream
    Component.onCompleted: parent = area
    x: 0
    y: area.height - height
    z: 1
    width: area.width
    height: Math.min(36, area.height / 4)
    visible: area.contentHeight > area.height + 1 && area.contentY + area.height < area.contentHeight - 1
    gradient: Gradient {
        GradientStop { position: 0; color: Qt.rgba(fade.tint.r, fade.tint.g, fade.tint.b, 0) }
        GradientStop { position: 1; color: fade.tint }
    }
}
