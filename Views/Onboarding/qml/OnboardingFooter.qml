import QtQuick
import QtQuick.Layouts
import Brintovale.Common

// The navigation bar under every page: close, back (not on the first step) and continue.
Rectangle {
    id: footer
    property var coordinator
    property string nextTitle
    property bool canContinue: true
    property var continueAction: null
    implicitHeight: 76
    color: "transparent"

    Rectangle { width: parent.width; height: 1; color: OnboardingTheme.line }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 36
        anchors.rightMargin: 36
        spacing: 12
        Text {
            id: close
            text: T.t("关闭引导")
            font.pixelSize: 12
            color: OnboardingTheme.muted
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.onPressAction: footer.coordinator.finish()
            // Reached with Tab like the other footer buttons.
            activeFocusOnTab: true
            readonly property bool visualFocus: activeFocus
            Keys.onSpacePressed: footer.coordinator.finish()
            Keys.onReturnPressed: footer.coordinator.finish()
            FocusRing { cornerRadius: 4 }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: footer.coordinator.finish()
            }
        }
        Item { Layout.fillWidth: true }
        SecondaryButton {
            visible: footer.coordinator.currentStep !== 0
            text: T.t("上一步")
            iconName: "arrow.left"
            onClicked: footer.coordinator.goBack()
        }
        PrimaryButton {
            objectName: "continueButton"
            text: footer.nextTitle
            iconName: "arrow.up.right"
            enabled: footer.canContinue && !footer.coordinator.isModelReadinessChecking
            onClicked: footer.continueAction ? footer.continueAction() : footer.coordinator.advance()
        }
    }
}
