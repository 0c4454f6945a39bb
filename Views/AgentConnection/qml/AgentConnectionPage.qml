import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

// The "AI Agent" page: whether the local transcription service runs, the one
// action that copies the MCP setup text for an AI assistant, the assistants it
// works with, and the agent job in progress. Everything comes from `vm`.
Item {
    id: root
    property var vm
    implicitWidth: 800
    implicitHeight: 600
    // Texts follow the interface language at once.
    readonly property string lang: Env.language
    onLangChanged: if (vm) vm.refresh()

    PreferencesPage {
        anchors.fill: parent
        title: T.t("AI Agent 连接")
        titleTag: "MCP"
        subtitle: T.t("让 AI 使用 Brintovale 转录音视频。")

        PreferencesGroup {
            header: T.t("本地服务")
            RowLayout {
                Layout.fillWidth: true
                Text { text: T.t("服务状态"); font.pixelSize: 13; color: T.c.ink; Layout.fillWidth: true }
                Text {
                    objectName: "serviceStatus"
                    text: root.vm.serviceStatus
                    font.pixelSize: 13
                    color: root.vm.serverRunning ? T.c.success : T.c.muted
                    Accessible.name: T.t("服务状态") + " " + text
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 12
            // The texts on the left, the copy button at the trailing edge, never compressed.
            Item {
                Layout.fillWidth: true
                implicitHeight: Math.max(connectTexts.implicitHeight, copyButton.implicitHeight)
                ColumnLayout {
                    id: connectTexts
                    spacing: 4
                    anchors.left: parent.left
                    anchors.right: copyButton.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    Text { text: T.t("连接你的 AI Agent"); font.pixelSize: 13; font.weight: Font.Medium; color: T.c.ink }
                    Text {
                        text: T.t("复制指引，粘贴给你的 AI 完成连接。")
                        font.pixelSize: 12
                        color: T.c.muted
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                Button {
                    id: copyButton
                    objectName: "copyMCPConfiguration"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    hoverEnabled: true
                    Accessible.name: root.vm.copyTitle
                    onClicked: root.vm.copyMCPConfiguration()
                    contentItem: AgentCopyButtonLabel {
                        title: root.vm.copyTitle
                        isCopied: root.vm.isCopied
                        isError: root.vm.isError
                        color: T.c.surface
                        fadeColor: copyButton.hovered ? Qt.darker(T.c.ink, 1.2) : T.c.ink
                    }
                    background: Rectangle {
                        implicitHeight: 30
                        radius: 7
                        color: copyButton.hovered ? Qt.darker(T.c.ink, 1.2) : T.c.ink
                    }
                    leftPadding: 12
                    rightPadding: 14
                }
            }
            AgentConnectionLogoGrid { Layout.fillWidth: true }
            Text {
                objectName: "copyError"
                visible: root.vm.copyErrorText.length > 0
                text: root.vm.copyErrorText
                font.pixelSize: 11
                color: T.c.destructive
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
        }

        PreferencesGroup {
            objectName: "agentJobGroup"
            visible: root.vm.hasActiveJob
            header: T.t("AI 工具任务")
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                Icon { name: "waveform"; size: 14; color: T.c.icon }
                Text {
                    objectName: "agentJob"
                    text: root.vm.jobText
                    font.pixelSize: 13
                    color: T.c.ink
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    Accessible.name: text
                }
            }
        }
    }
}
