import QtQuick
import QtQuick.Layouts
import Brintovale.Common

// Step 3: the three voice uses with the key caps of their saved shortcuts.
ColumnLayout {
    id: step
    property var vm
    spacing: 0

    OnboardingPage {
        Layout.fillWidth: true
        Layout.fillHeight: true
        eyebrow: T.t("03 / 快捷键")
        title: T.t("你的声音，\n三种用法。")
        subtitle: T.t("记住这三个组合。从日常输入，到翻译和处理文字，接下来逐个试试看。")
        accent: OnboardingTheme.apricot

        ColumnLayout {
            width: Math.min(parent.width, 500)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 14
            Repeater {
                model: [
                    {keys: step.vm.dictateKeys, title: T.t("语音输入"), description: step.vm.holdToTalk ? T.t("按住说话，松开粘贴") : T.t("按一下开始，再按一下结束"), icon: "mic.fill"},
                    {keys: step.vm.translateKeys, title: T.t("翻译"), description: T.t("说母语，出对方语言"), icon: "globe"},
                    {keys: step.vm.askAnythingKeys, title: T.t("AI 助手"), description: T.t("选中文字，语音指令"), icon: "sparkles"}
                ]
                OnboardingCard {
                    Layout.fillWidth: true
                    fill: OnboardingTheme.alpha(OnboardingTheme.line, 0.34)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: T.t("{0}：{1}", [modelData.title, modelData.keys.join(" + ")])
                    RowLayout {
                        width: parent.width
                        spacing: 16
                        Rectangle {
                            width: 46; height: 46; radius: 13
                            color: OnboardingTheme.alpha(OnboardingTheme.paper, 0.7)
                            Icon { anchors.centerIn: parent; name: modelData.icon; size: 20; color: OnboardingTheme.ink }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 5
                            Text { text: modelData.title; font.pixelSize: 16; font.weight: Font.DemiBold; color: OnboardingTheme.ink }
                            Text { text: modelData.description; font.pixelSize: 12; color: OnboardingTheme.muted }
                        }
                        Row {
                            spacing: 3
                            Repeater { model: modelData.keys; KeyCap { label: modelData } }
                        }
                    }
                }
            }
            Row {
                Layout.leftMargin: 4
                spacing: 8
                Icon { name: "arrow.right"; size: 11; color: OnboardingTheme.muted; anchors.verticalCenter: parent.verticalCenter }
                Text { text: T.t("接下来，逐个试试看。"); font.pixelSize: 12; font.weight: Font.Medium; color: OnboardingTheme.muted }
            }
        }
    }
    OnboardingFooter {
        Layout.fillWidth: true
        coordinator: step.vm.coordinator
        nextTitle: T.t("开始体验")
    }
}
