import QtQuick
import QtQuick.Controls
import Brintovale.Common

// The primary action: a lilac capsule with an ink rim and a hard ink shadow below,
// which the capsule meets when pressed.
AbstractButton {
    id: button
    Accessible.onPressAction: if (enabled) clicked()
    FocusRing {}
    property string iconName
    padding: 0
    implicitWidth: content.implicitWidth + 40
    implicitHeight: content.implicitHeight + 24 + 3
    opacity: enabled ? 1 : 0.4
    Accessible.role: Accessible.Button
    Accessible.name: text
    hoverEnabled: true

    background: null
    contentItem: Item {
        Rectangle {
            width: parent.width
            height: parent.height - 3
            y: button.pressed ? 3 : 3
            radius: height / 2
            color: OnboardingTheme.ink
        }
        Rectangle {
            id: face
            width: parent.width
            height: parent.height - 3
            y: button.pressed ? 2 : 0
            radius: height / 2
            color: OnboardingTheme.lilac
            border.width: 1.2
            border.color: OnboardingTheme.ink
            Behavior on y { enabled: !T.reduceMotion; NumberAnimation { duration: 160; easing.type: Easing.OutQuad } }
            Row {
                id: content
                anchors.centerIn: parent
                spacing: 16
                Text {
                    text: button.text
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: OnboardingTheme.ink
                    anchors.verticalCenter: parent.verticalCenter
                }
                Icon {
                    visible: button.iconName.length > 0
                    name: button.iconName
                    size: 16
                    color: OnboardingTheme.ink
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
