import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The main window's getting-started page: the three voice features with their
// shortcuts, a restart of the walkthrough and the export of the diagnostic report.
Item {
    id: slot
    property var vm
    property int setupTrigger: 0

    PreferencesPage {
        anchors.fill: parent
        title: T.t("入门指南")
        subtitle: T.t("了解 Brintovale 的核心功能和使用方法。")

        PreferencesGroup {
            AbstractButton {
                Accessible.onPressAction: if (enabled) clicked()
                FocusRing {}
                Layout.fillWidth: true
                hoverEnabled: true
                onHoveredChanged: if (hovered) slot.setupTrigger += 1
                onClicked: slot.vm.restartOnboarding()
                Accessible.role: Accessible.Button
                Accessible.name: T.t("运行引导流程")
                contentItem: RowLayout {
                    spacing: 12
                    NavigationMotionIcon { symbol: "hat-glasses"; size: 20; trigger: slot.setupTrigger; color: T.c.icon; Layout.preferredWidth: 32 }
                    ColumnLayout {
                        spacing: 2
                        Text { text: T.t("运行引导流程"); font.pixelSize: 14; font.weight: Font.DemiBold; color: T.c.ink }
                        Text { text: T.t("测试各项功能是否正常工作"); font.pixelSize: 11; color: T.c.muted }
                    }
                    Item { Layout.fillWidth: true }
                    Icon { name: "chevron.right"; size: 16; color: T.c.muted }
                }
                background: null
            }
        }
        PreferencesGroup {
            header: T.t("功能")
            Repeater {
                model: [["audio-lines", T.t("语音输入"), slot.vm.dictateShortcut,
                         slot.vm.holdToTalk ? T.t("按住说话，松开自动粘贴文字。短按切换录音开关。") : T.t("按一下开始，再按一下结束")],
                        ["earth", T.t("翻译"), slot.vm.translateShortcut, T.t("开始录音，语音自动翻译为目标语言。")],
                        ["sparkles", T.t("AI 助手"), slot.vm.askAnythingShortcut, T.t("选中文本后按快捷键，用语音指令让 AI 处理选中内容。")]]
                RowLayout {
                    id: row
                    property int trigger: 0
                    Layout.fillWidth: true
                    spacing: 12
                    HoverHandler { onHoveredChanged: if (hovered) row.trigger += 1 }
                    NavigationMotionIcon { symbol: modelData[0]; size: 18; trigger: row.trigger; color: T.c.icon; Layout.preferredWidth: 28 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Row {
                            spacing: 8
                            Text { text: modelData[1]; font.pixelSize: 14; font.weight: Font.DemiBold; color: T.c.ink }
                            Rectangle {
                                width: chip.implicitWidth + 12; height: chip.implicitHeight + 4; radius: 4
                                color: Qt.rgba(T.c.muted.r, T.c.muted.g, T.c.muted.b, 0.12)
                                Text { id: chip; anchors.centerIn: parent; text: modelData[2]; textFormat: Text.PlainText; font.pixelSize: 11; font.weight: Font.Medium; color: T.c.ink }
                            }
                        }
                        Text { Layout.fillWidth: true; wrapMode: Text.Wrap; text: modelData[3]; font.pixelSize: 11; color: T.c.muted }
                    }
                }
            }
            // Where the desktop's shortcut service owns the keys: the keys row's own lines.
            Text {
                objectName: "desktopKeys"
                visible: text.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: slot.vm.desktopKeysText
                font.pixelSize: 11
                color: T.c.muted
                Accessible.role: Accessible.StaticText
                Accessible.name: T.t("桌面绑定的按键")
                Accessible.description: text
            }
        }
        PreferencesGroup {
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                AbstractButton {
                    id: exportButton
                    Accessible.onPressAction: if (enabled) clicked()
                    FocusRing {}
                    objectName: "exportDiagnostics"
                    Accessible.role: Accessible.Button
                    Accessible.name: T.t("导出诊断日志")
                    contentItem: Row {
                        spacing: 6
                        Icon { name: "square.and.arrow.up"; size: 14; color: T.c.muted }
                        Text { text: T.t("导出诊断日志"); font.pixelSize: 11; color: T.c.muted }
                    }
                    background: null
                    onClicked: slot.vm.exportReport()
                }
                Text {
                    objectName: "exportMessage"
                    visible: slot.vm.exportMessage.length > 0
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: slot.vm.exportMessage
                    font.pixelSize: 11
                    color: slot.vm.exportFailed ? T.orange : T.c.muted
                }
            }
        }
    }
}
