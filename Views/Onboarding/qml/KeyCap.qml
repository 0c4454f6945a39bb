import QtQuick

// One key of a shortcut in the walkthrough's colours.
Rectangle {
    id: cap
    property string label
    implicitWidth: text.implicitWidth + 16
    implicitHeight: text.implicitHeight + 8
    radius: 5
    color: OnboardingTheme.paper
    border.width: 1
    border.color: OnboardingTheme.line
    Text {
        id: text
        anchors.centerIn: parent
        text: cap.label
        font.pixelSize: 12
        font.weight: Font.Medium
        color: OnboardingTheme.ink
    }
}
