import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The answer window's content: the answer, a hairline, and the bar with the actions.
Rectangle {
    id: root
    property var vm
    // Drawn as a panel of its own (no window frame around it): a hairline edge.
    property bool framed: false
    color: T.c.canvas
    border.width: framed ? 1 : 0
    border.color: T.c.line
    implicitWidth: 500
    implicitHeight: 400

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: root.border.width
        spacing: 0

        ScrollView {
            id: scroll
            objectName: "answerScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            ColumnLayout {
                width: scroll.availableWidth
                spacing: 20
                MarkdownTextView {
                    model: root.vm ? root.vm.markdown : null
                    Layout.fillWidth: true
                    Layout.margins: 24
                }
            }
        }
        RowSeparator { Layout.leftMargin: 24; Layout.rightMargin: 24 }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            spacing: 12
            ToolbarButton {
                objectName: "askResult.checkAgentSettings"
                visible: !!(root.vm && root.vm.isAgentFailure)
                role: "primary"
                text: T.t("检查 Agent 设置")
                Layout.fillWidth: true
                implicitHeight: 36
                onClicked: root.vm.checkAgentSettings()
            }
            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                ToolbarButton {
                    objectName: "answerClose"
                    text: T.t("关闭")
                    onClicked: root.vm.close()
                }
                ToolbarButton {
                    objectName: "answerCopy"
                    text: root.vm && root.vm.copied ? T.t("已复制正文") : T.t("复制正文")
                    onClicked: root.vm.copyToClipboard()
                }
            }
        }
    }
    Shortcut { sequence: "Escape"; onActivated: root.vm.close() }
    Shortcut { sequences: ["Ctrl+Return", "Ctrl+Enter"]; onActivated: root.vm.copyToClipboard() }
}
