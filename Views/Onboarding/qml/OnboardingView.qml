import QtQuick
import QtQuick.Layouts
import Brintovale.Common

// The onboarding window's content: the header with the four-stage bar above the
// page of the current step. A step change replaces the page, sliding in from the
// side the user moved towards (or at once under reduce motion).
Rectangle {
    id: root
    property var vm
    width: 960
    height: 660
    color: OnboardingTheme.cream
    readonly property var coordinator: vm.coordinator
    readonly property var stages: [T.t("准备"), T.t("快捷键"), T.t("动手试试"), T.t("就位")]

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 72
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 32
                anchors.rightMargin: 32
                spacing: 24
                Row {
                    spacing: 9
                    Image { width: 27; height: 27; source: root.vm.appIcon; sourceSize: Qt.size(54, 54); anchors.verticalCenter: parent.verticalCenter }
                    Text { text: "Brintovale"; font.pixelSize: 17; font.bold: true; color: OnboardingTheme.ink; anchors.verticalCenter: parent.verticalCenter }
                }
                Item { Layout.fillWidth: true }
                Row {
                    spacing: 20
                    Repeater {
                        model: root.stages
                        Row {
                            readonly property bool current: index === root.vm.stage
                            readonly property bool done: index < root.vm.stage
                            spacing: 6
                            Accessible.role: Accessible.StaticText
                            Accessible.name: T.t("{0}，{1}", [modelData, current ? T.t("当前阶段") : done ? T.t("已完成") : T.t("待完成")])
                            Rectangle {
                                width: 21; height: 21; radius: 10.5
                                color: parent.current ? OnboardingTheme.ink : OnboardingTheme.line
                                Icon { visible: parent.parent.done; anchors.centerIn: parent; name: "checkmark"; size: 8; color: OnboardingTheme.muted }
                                Text {
                                    visible: !parent.parent.done
                                    anchors.centerIn: parent
                                    text: index + 1
                                    font.pixelSize: 10
                                    font.weight: Font.DemiBold
                                    color: parent.parent.current ? OnboardingTheme.paper : OnboardingTheme.muted
                                }
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData
                                font.pixelSize: 12
                                font.weight: parent.current ? Font.DemiBold : Font.Normal
                                color: parent.current ? OnboardingTheme.ink : OnboardingTheme.muted
                            }
                        }
                    }
                }
            }
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: OnboardingTheme.line }
        }
        Item {
            id: stepArea
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            Loader {
                id: page
                objectName: "stepPage"
                width: stepArea.width
                height: stepArea.height
                property int shownStep: -1
                sourceComponent: {
                    switch (root.coordinator.currentStep) {
                    case 0: return permissions
                    case 1: return magicKey
                    case 2: return overview
                    case 3: return practiceDictate
                    case 4: return practiceTranslate
                    case 5: return practiceAsk
                    case 6: return fileTranscription
                    case 7: return hud
                    default: return complete
                    }
                }
                onLoaded: {
                    if (T.reduceMotion) { page.x = 0; page.opacity = 1; return }
                    slide.from = root.coordinator.movedBackward ? -18 : 18
                    slideIn.restart()
                }
                ParallelAnimation {
                    id: slideIn
                    NumberAnimation { id: slide; target: page; property: "x"; to: 0; duration: 350; easing.type: Easing.InOutQuad }
                    NumberAnimation { target: page; property: "opacity"; from: 0; to: 1; duration: 350; easing.type: Easing.InOutQuad }
                }
            }
        }
    }

    Component { id: permissions; PermissionsStep { vm: root.vm } }
    Component { id: magicKey; MagicKeySetup { vm: root.vm } }
    Component { id: overview; ShortcutOverview { vm: root.vm } }
    Component { id: practiceDictate; FeatureTestStep { vm: root.vm; practiceStep: 3 } }
    Component { id: practiceTranslate; FeatureTestStep { vm: root.vm; practiceStep: 4 } }
    Component { id: practiceAsk; FeatureTestStep { vm: root.vm; practiceStep: 5 } }
    Component { id: fileTranscription; FileTranscriptionIntro { vm: root.vm } }
    Component { id: hud; HUDPositionStep { vm: root.vm } }
    Component { id: complete; CompleteStep { vm: root.vm } }
}
