import QtQuick
import Brintovale.Common

// The key glyph of a selectable card; stronger rim and a soft glow while active.
Rectangle {
    id: cap
    property string label
    property bool isActive: false
    implicitWidth: Math.max(text.implicitWidth + 32, 52)
    implicitHeight: text.implicitHeight + 20
    radius: 8
    color: "white"
    border.width: 1
    border.color: isActive ? OnboardingTheme.alpha(OnboardingTheme.ink, 0.35) : OnboardingTheme.line
    Behavior on border.color { enabled: !T.reduceMotion; ColorAnimation { duration: 150 } }
    Rectangle {
        anchors.fill: parent
        anchors.margins: -4
        z: -1
        radius: 12
        color: OnboardingTheme.alpha(OnboardingTheme.ink, cap.isActive ? 0.06 : 0)
        Behavior on color { enabled: !T.reduceMotion; ColorAnimation { duration: 150 } }
    }
    Text {
        id: text
        anchors.centerIn: parent
        text: cap.label
        font.pixelSize: 16
        font.weight: Font.DemiBold
        color: OnboardingTheme.ink
    }
}
