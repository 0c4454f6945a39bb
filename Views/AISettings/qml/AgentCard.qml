import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// One coding agent: detected or not, where, how to install it, and for the default
// agent the island switch.
Rectangle {
    id: card
    property var vm
    property var card: ({})
    property bool copied: false
    objectName: "agentCard_" + card.card.identifier
    Layout.fillWidth: true
    radius: 10
    color: T.c.surface
    border.color: card.card.isDefault ? T.c.ink : Qt.rgba(T.c.line.r, T.c.line.g, T.c.line.b, 0.3)
    border.width: card.card.isDefault ? 1.5 : 0.5
    implicitHeight: column.implicitHeight
    TapHandler { onTapped: card.choose() }
    // A click on a connected agent's card makes it the default: for the keyboard and
    // screen readers the card is a radio button of the agent list.
    function choose() { if (card.card.isConnected) card.vm.selectDefault(card.card.identifier) }
    Accessible.role: Accessible.RadioButton
    Accessible.name: card.card.name || ""
    Accessible.checkable: true
    Accessible.checked: !!card.card.isDefault
    Accessible.onPressAction: choose()
    activeFocusOnTab: !!card.card.isConnected
    readonly property bool visualFocus: activeFocus
    Keys.onSpacePressed: choose()
    Keys.onReturnPressed: choose()
    FocusRing { cornerRadius: 10 }
    Timer { id: copiedReset; interval: 2000; onTriggered: card.copied = false }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 12
            // Sized for the layout: a bare width and height are dropped on its first pass.
            Rectangle {
                Layout.preferredWidth: 36; Layout.preferredHeight: 36; radius: 8; color: T.c.canvas
                Text { anchors.centerIn: parent; text: card.card.icon && card.card.icon.endsWith("-icon") ? card.card.name.charAt(0) : card.card.icon; font.pixelSize: 20; color: T.c.ink }
            }
            ColumnLayout {
                spacing: 3
                Layout.fillWidth: true
                Text { text: card.card.name; font.pixelSize: 13; font.weight: Font.Medium; color: T.c.ink }
                Text { text: card.card.statusText; font.pixelSize: 11; color: T.c.muted; elide: Text.ElideMiddle; Layout.fillWidth: true }
                Text { visible: card.card.identifier === "workbuddy"; text: T.t("通过 CodeBuddy Code CLI 连接 · 首次使用请在终端运行 codebuddy 登录"); font.pixelSize: 10; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                Text { visible: card.card.isConnected; text: T.t("已检测到 CLI · 任务执行取决于登录和模型配置"); font.pixelSize: 10; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                Text { visible: card.card.detectionHint.length > 0; text: card.card.detectionHint; font.pixelSize: 10; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                RowLayout {
                    visible: !!(!card.card.isConnected && card.card.installHint.length > 0)
                    spacing: 4
                    TextEdit { text: card.card.installHint; readOnly: true; selectByMouse: true; font.family: "monospace"; font.pixelSize: 10; color: T.c.muted; opacity: 0.6 }
                    IconButton {
                        iconName: card.copied ? "checkmark" : "doc.on.doc"
                        iconSize: 9
                        tint: card.copied ? T.green : T.c.muted
                        help: card.copied ? T.t("已复制") : T.t("复制安装命令")
                        onClicked: { card.vm.copyInstallCommand(card.card.installHint); card.copied = true; copiedReset.restart() }
                    }
                }
            }
            RadioButton {
                visible: card.card.isConnected
                checked: card.card.isDefault
                onClicked: card.vm.selectDefault(card.card.identifier)
                Accessible.name: card.card.name
            }
            IconButton {
                visible: !!(!card.card.isConnected && card.card.installHint.length > 0)
                iconName: "terminal"
                iconSize: 14
                help: T.t("在终端中打开安装命令")
                onClicked: card.vm.openTerminal(card.card.installHint)
            }
        }
        ColumnLayout {
            visible: card.card.showIsland
            Layout.leftMargin: 60
            Layout.rightMargin: 12
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 4
            Switch {
                text: "Agent Island"
                font.pixelSize: 12
                checked: card.card.islandOn
                onToggled: card.vm.setIslandEnabled(checked)
                ToolTip.visible: hovered
                ToolTip.text: T.t("在屏幕顶部显示 Agent 工作进度")
            }
            Text { visible: card.card.identifier === "codex"; text: T.t("首次使用请在 Codex 输入 /hooks，并信任 Brintovale hook"); font.pixelSize: 10; color: T.c.muted }
        }
    }
}
