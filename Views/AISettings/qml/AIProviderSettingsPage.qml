import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The AI model page; a pushed route shows the add or edit provider page instead.
Item {
    id: root
    property var vm
    readonly property var p: vm ? vm.page : ({})
    implicitWidth: 800
    implicitHeight: 700

    component Heading: ColumnLayout {
        property string title
        property string detail
        spacing: 5
        Layout.topMargin: 8
        Text { text: parent.title; font.pixelSize: 18; font.weight: Font.DemiBold; color: T.c.ink; Accessible.role: Accessible.Heading; Accessible.name: text }
        Text { visible: parent.detail.length > 0; text: parent.detail; font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
    }

    PreferencesPage {
        visible: !!(root.vm && root.vm.route.length === 0)
        anchors.fill: parent
        title: T.t("AI 模型")
        subtitle: T.t("管理语音转录、文本处理与辅助工具。")

        Heading { title: T.t("语音转录"); detail: T.t("本地语音模型将录音转换为文字。") }
        PreferencesGroup { SpeechModelRow { vm: root.vm; row: root.p.speech || ({}) } }

        Heading { title: T.t("文本处理"); detail: T.t("用于改写、翻译和 AI 助手；选择内置服务或自己的模型供应商。") }
        // Only where this build offers a built-in channel: an empty card says nothing.
        PreferencesGroup {
            visible: root.p.builtInDoubao === true || root.p.builtInOpenAI === true
            header: T.t("Brintovale 内置 AI 服务")
            footer: T.t("Brintovale 内置的 AI 模型通道，开箱即用。")
            SwitchRow {
                visible: root.p.builtInDoubao === true
                icon: "sparkles"; name: T.t("豆包"); detail: T.t("豆包 1.5 Pro 32k")
                checked: root.p.doubaoOn === true
                onToggled: (on) => root.vm.setOfficial("doubao", on)
            }
            RowSeparator { visible: root.p.builtInDoubao === true && root.p.builtInOpenAI === true }
            SwitchRow {
                visible: root.p.builtInOpenAI === true
                icon: "brain"; name: "OpenAI"; detail: "GPT-4o Mini"
                checked: root.p.openaiOn === true
                onToggled: (on) => root.vm.setOfficial("openai", on)
            }
        }
        PreferencesGroup {
            visible: root.p.localVisible === true
            header: T.t("本地模型")
            SwitchRow {
                icon: "cpu"; name: T.t("本地 Gemma 模型处理"); detail: root.p.localDetail || ""
                checked: root.p.localOn === true
                switchEnabled: root.p.localEnabled === true
                onToggled: (on) => root.vm.setLocal(on)
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Text { text: T.t("模型供应商"); font.pixelSize: 13; font.weight: Font.DemiBold; color: T.c.ink; Layout.fillWidth: true; Layout.leftMargin: 4 }
                ToolbarButton { objectName: "addProviderButton"; role: "primary"; text: "+ " + T.t("添加配置"); onClicked: root.vm.addProvider() }
            }
            PreferencesGroup {
                Repeater {
                    model: root.p.providers || []
                    ColumnLayout {
                        Layout.fillWidth: true
                        RowSeparator { visible: index > 0 }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            Icon { name: "cloud"; size: 16; color: T.c.muted }
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                RowLayout {
                                    spacing: 6
                                    Text { text: modelData.title; font.pixelSize: 13; color: T.c.ink }
                                    Rectangle {
                                        implicitWidth: badgeText.implicitWidth + 10; implicitHeight: badgeText.implicitHeight + 2; radius: 3
                                        color: Qt.rgba(T.c.muted.r, T.c.muted.g, T.c.muted.b, 0.1)
                                        Text { id: badgeText; anchors.centerIn: parent; text: modelData.badge; font.pixelSize: 10; color: T.c.muted }
                                    }
                                }
                                Text { text: modelData.baseURL; font.pixelSize: 11; color: T.c.muted; elide: Text.ElideMiddle; Layout.fillWidth: true }
                            }
                            ToolbarButton { text: T.t("编辑"); Accessible.name: modelData.editLabel; onClicked: root.vm.editProvider(modelData.id) }
                            Switch {
                                checked: modelData.isOn
                                Accessible.name: modelData.switchLabel
                                onToggled: root.vm.setCustom(modelData.id, checked)
                            }
                        }
                    }
                }
                ColumnLayout {
                    visible: !root.p.providers || root.p.providers.length === 0
                    Layout.fillWidth: true
                    Layout.topMargin: 24
                    Layout.bottomMargin: 24
                    spacing: 6
                    Text { text: T.t("尚未添加任何模型供应商"); font.pixelSize: 13; color: T.c.muted; Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap }
                    Text { text: T.t("点击「添加配置」连接您自己的 AI 服务。"); font.pixelSize: 11; color: T.c.muted; opacity: 0.7; Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap }
                }
            }
        }
        Heading { title: T.t("辅助工具") }
        PreferencesGroup {
            SwitchRow {
                icon: "magnifyingglass"; name: T.t("Brave 网络搜索"); detail: T.t("AI 助手自动搜索网络获取实时信息")
                checked: root.p.webSearchOn === true
                switchEnabled: false
            }
        }
    }

    Loader {
        // The form's pickers are emptied before the form goes: left to the item
        // tree's teardown, a picker whose list had been opened deletes the list's
        // rows inside its half-destroyed pop-up, and that crashed the application.
        readonly property bool wanted: !!(root.vm && root.vm.editor)
        anchors.fill: parent
        active: false
        onWantedChanged: {
            if (!wanted && item)
                item.emptyPickers()
            active = wanted
        }
        Component.onCompleted: active = wanted
        sourceComponent: AddProviderPage { vm: root.vm.editor }
    }

    ConfirmationSheet {
        presented: !!(root.p.speech && root.p.speech.showDeleteConfirm === true)
        title: T.t("删除语音转写模型")
        message: T.t("删除后需要重新下载才能使用语音转写功能。确定要删除 Qwen3-ASR 模型吗？")
        actions: [{ text: T.t("取消"), role: "cancel" }, { text: T.t("删除"), role: "destructive" }]
        onTriggered: (index) => index === 0 ? root.vm.cancelSpeechModelDelete() : root.vm.confirmSpeechModelDelete()
        onDismissed: root.vm.cancelSpeechModelDelete()
    }

    Component.onCompleted: if (vm) vm.appear()
}
