import QtQuick
import QtQuick.Layouts
import Brintovale.Common

// Step 9: the summary of the shortcuts and the HUD place, and the button that ends
// the walkthrough.
ColumnLayout {
    id: step
    property var vm
    spacing: 0

    OnboardingPage {
        Layout.fillWidth: true
        Layout.fillHeight: true
        eyebrow: T.t("一切就绪")
        title: T.t("准备好了，\n开口吧。")
        subtitle: T.t("从第一句话，到一天的工作。\n让输入少一点，让表达多一点。")
        accent: OnboardingTheme.apricot

        ColumnLayout {
            anchors.fill: parent
            spacing: 16
            Item { Layout.fillHeight: true }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: card.implicitHeight + 52
                radius: 24
                color: OnboardingTheme.ink
                ColumnLayout {
                    id: card
                    x: 26; y: 26
                    width: parent.width - 52
                    spacing: 0
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.bottomMargin: 18
                        Text { text: T.t("你的快捷键"); font.pixelSize: 12; font.weight: Font.Medium; color: OnboardingTheme.paper }
                        Item { Layout.fillWidth: true }
                        OnboardingWaveform { color: "white"; active: true; scale: 0.65; Layout.preferredWidth: 62 }
                    }
                    Repeater {
                        model: [[T.t("语音输入"), step.vm.holdToTalk ? T.t("按住说话，松开后转为文字") : T.t("按一下开始，再按一下结束"), step.vm.dictateKeys],
                                [T.t("翻译"), T.t("用母语表达，翻译后粘贴"), step.vm.translateKeys],
                                [T.t("AI 助手"), T.t("选中文字，再说出你的指令"), step.vm.askAnythingKeys]]
                        Item {
                            Layout.fillWidth: true
                            implicitHeight: row.implicitHeight + 36
                            RowLayout {
                                id: row
                                y: 18
                                width: parent.width
                                spacing: 16
                                ColumnLayout {
                                    spacing: 5
                                    Text { text: modelData[0]; font.pixelSize: 15; font.weight: Font.Medium; color: OnboardingTheme.paper }
                                    Text { text: modelData[1]; font.pixelSize: 11; color: OnboardingTheme.alpha(OnboardingTheme.paper, 0.66) }
                                }
                                Item { Layout.fillWidth: true; Layout.minimumWidth: 6 }
                                Row {
                                    spacing: 4
                                    Repeater {
                                        model: modelData[2]
                                        Rectangle {
                                            width: chip.implicitWidth + 16; height: 29; radius: 7
                                            color: OnboardingTheme.lilac
                                            Text { id: chip; anchors.centerIn: parent; text: modelData; font.pixelSize: 12; font.weight: Font.Medium; color: OnboardingTheme.ink }
                                        }
                                    }
                                }
                            }
                            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: OnboardingTheme.alpha(OnboardingTheme.paper, 0.14) }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 18
                        Icon { name: "macwindow"; size: 16; color: OnboardingTheme.paper }
                        Text { text: T.t("录音入口"); font.pixelSize: 12; color: OnboardingTheme.paper }
                        Item { Layout.fillWidth: true }
                        Text { text: T.t(step.vm.hudPosition); font.pixelSize: 12; font.weight: Font.DemiBold; color: OnboardingTheme.paper }
                    }
                }
            }
            Text {
                Layout.fillWidth: true
                text: T.t("快捷键和位置随时可改。需要时，在「入门指南」重新查看。")
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: OnboardingTheme.muted
            }
            Item { Layout.fillHeight: true }
        }
    }
    OnboardingFooter {
        Layout.fillWidth: true
        coordinator: step.vm.coordinator
        nextTitle: T.t("开始使用")
        continueAction: function() { step.vm.finishFromCompletion() }
    }
}
