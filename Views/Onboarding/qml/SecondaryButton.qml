import QtQuick
import QtQuick.Controls
import Brintovale.Common

// The quiet action: a paper capsule that warms to cream under the pointer.
AbstractButton {
    id: button
    Accessible.onPressAction: if (enabled) clicked()
    FocusRing {}
    property string iconName
    padding: 0
    hoverEnabled: true
    implicitWidth: row.implicitWidth + 30
    implicitHeight: row.implicitHeight + 22
    Accessible.role: Accessible.Button
    Accessible.name: text
    background: Rectangle {
        radius: height / 2
        color: button.pressed ? OnboardingTheme.line : (button.hovered ? OnboardingTheme.cream : OnboardingTheme.paper)
        border.width: 1
        border.color: button.hovered ? OnboardingTheme.alpha(OnboardingTheme.ink, 0.3) : OnboardingTheme.line
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            Icon {
                visible: button.iconName.length > 0
                name: button.iconName
                size: 13
                color: OnboardingTheme.ink
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: button.text
                font.pixelSize: 12
                font.weight: Font.Medium
                color: OnboardingTheme.ink
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
