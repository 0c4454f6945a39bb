import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

// The assistant page: built-in models or a local coding agent for Ask Anything.
Item {
    id: root
    property var vm
    implicitWidth: 800
    implicitHeight: 700

    Connections {
        target: root.vm
        function onScrollToAgentSection() { page.contentY = Math.min(agentSection.y + 24, Math.max(0, page.contentHeight - page.height)) }
    }
    PreferencesPage {
        id: page
        anchors.fill: parent
        title: T.t("AI 助手")
        subtitle: T.t("选择由 AI 模型或本地 Agent 处理你的语音指令。")

        Loader {
            Layout.fillWidth: true
            Component.onCompleted: setSource("qrc:/Brintovale/Settings/ShortcutSection.qml", { mode: "askAnything", embedded: false, language: Env.english ? "en" : "zh" })
        }
        ColumnLayout {
            id: agentSection
            objectName: "agentConfiguration"
            Layout.fillWidth: true
            spacing: 12
            Component.onCompleted: root.vm.sectionAppeared()
            PreferencesGroup {
                header: T.t("处理模式")
                footer: root.vm.footer
                RowLayout {
                    Layout.fillWidth: true
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text { text: T.t("内置 AI"); font.pixelSize: 13; color: T.c.ink }
                        Text { text: T.t("直接提问、改写或翻译，使用你在「AI 模型」中选择的服务。"); font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        TapHandler { onTapped: root.vm.chooseBuiltIn() }
                    }
                    RadioButton { objectName: "builtInMode"; Layout.alignment: Qt.AlignTop; topPadding: 0; checked: !root.vm.agentModeEnabled; onClicked: root.vm.chooseBuiltIn(); Accessible.name: T.t("内置 AI") }
                }
                RowSeparator {}
                RowLayout {
                    Layout.fillWidth: true
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text { text: T.t("电脑上的 AI 助手"); font.pixelSize: 13; color: T.c.ink }
                        Text { text: T.t("交给 WorkBuddy 等已安装的 AI 助手，继续完成任务。"); font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        TapHandler { onTapped: root.vm.chooseAgents() }
                    }
                    RadioButton { objectName: "agentMode"; Layout.alignment: Qt.AlignTop; topPadding: 0; checked: root.vm.agentModeEnabled; onClicked: root.vm.chooseAgents(); Accessible.name: T.t("电脑上的 AI 助手") }
                }
            }
            RowLayout {
                visible: !!(root.vm.agentModeEnabled && root.vm.isScanning)
                spacing: 8
                BusyIndicator { running: visible; implicitWidth: 16; implicitHeight: 16 }
                Text { text: T.t("正在检测已安装的 Agent..."); font.pixelSize: 11; color: T.c.muted }
            }
            ColumnLayout {
                visible: !!(root.vm.agentModeEnabled && !root.vm.isScanning)
                Layout.fillWidth: true
                spacing: 0
                Repeater {
                    model: root.vm.cards
                    AgentCard { vm: root.vm; card: modelData; Layout.topMargin: 4; Layout.bottomMargin: 4 }
                }
                RowLayout {
                    Layout.topMargin: 4
                    ToolbarButton { objectName: "rescanAgents"; text: "⟳ " + T.t("重新扫描"); onClicked: root.vm.scanAgents() }
                    Item { Layout.fillWidth: true }
                }
            }
        }
    }
}
