import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// Step 8: where the recording HUD shows. A click stores the position at once;
// continue only moves on.
ColumnLayout {
    id: step
    property var vm
    spacing: 0

    OnboardingPage {
        Layout.fillWidth: true
        Layout.fillHeight: true
        eyebrow: T.t("最后，把工具放顺手")
        title: T.t("位置，\n由你掌握。")
        subtitle: T.t("贴在屏幕边缘，或悬浮在下方。\n选一个顺手的位置，把空间留给正在做的事。")
        accent: OnboardingTheme.lilac

        ColumnLayout {
            anchors.fill: parent
            spacing: 18
            HUDDesktop {
                Layout.fillWidth: true
                Layout.preferredHeight: 296
                position: step.vm.hudPosition
                border.width: 5
                border.color: OnboardingTheme.ink
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: [["顶部", "rectangle.topthird.inset.filled"], ["底部", "rectangle.bottomthird.inset.filled"],
                            ["左侧", "rectangle.leadingthird.inset.filled"], ["右侧", "rectangle.trailingthird.inset.filled"]]
                    AbstractButton {
                        id: option
                        Accessible.onPressAction: if (enabled) clicked()
                        FocusRing {}
                        readonly property bool selected: step.vm.hudPosition === modelData[0]
                        Layout.fillWidth: true
                        Layout.preferredHeight: 66
                        Accessible.role: Accessible.RadioButton
                        Accessible.name: T.t("HUD 位置：{0}", [T.t(modelData[0])])
                        Accessible.checkable: true
                        Accessible.checked: selected
                        onClicked: step.vm.hudPosition = modelData[0]
                        background: Rectangle {
                            radius: 15
                            color: option.selected ? OnboardingTheme.ink : OnboardingTheme.paper
                            border.width: 1
                            border.color: OnboardingTheme.line
                        }
                        contentItem: Column {
                            spacing: 7
                            topPadding: 12
                            Icon { anchors.horizontalCenter: parent.horizontalCenter; name: modelData[1]; size: 19; color: option.selected ? OnboardingTheme.paper : OnboardingTheme.ink }
                            Text {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: T.t(modelData[0])
                                font.pixelSize: 12
                                font.weight: Font.Medium
                                color: option.selected ? OnboardingTheme.paper : OnboardingTheme.ink
                            }
                        }
                    }
                }
            }
            Text {
                Layout.preferredHeight: 20
                // The choice is kept, but a desktop that would give the capsule the keyboard shows none.
                text: !step.vm.hudShown ? T.t("这个桌面不显示录音胶囊：录音时，托盘图标会亮起红点，没有托盘时会显示一条通知。")
                    : step.vm.hudPosition === "顶部" ? T.t("融入屏幕顶部中央，录音状态随手可见。")
                    : T.t("已选{0} · 随时可在「语音输入 / 翻译 → 录音胶囊」调整", [T.t(step.vm.hudPosition)])
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                font.pixelSize: 12
                color: OnboardingTheme.muted
            }
        }
    }
    OnboardingFooter {
        Layout.fillWidth: true
        coordinator: step.vm.coordinator
        nextTitle: T.t("就用这个位置")
    }
}
