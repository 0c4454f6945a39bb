import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

ColumnLayout {
    id: root
    property var vm
    spacing: 24

    PreferencesGroup {
        header: T.t("外观与语言")
        PickerRow {
            objectNameForControl: "appearancePicker"
            label: T.t("外观")
            options: [{ text: T.t("跟随系统"), value: "跟随系统" }, { text: T.t("浅色"), value: "浅色" }, { text: T.t("深色"), value: "深色" }]
            value: root.vm.appearance
            onChosen: (v) => root.vm.setAppearance(v)
        }
        RowSeparator {}
        PickerRow {
            objectNameForControl: "languagePicker"
            label: T.t("语言")
            options: [{ text: T.t("中文"), value: "zh" }, { text: "English", value: "en" }]
            value: root.vm.language
            onChosen: (v) => root.vm.setLanguage(v)
        }
    }

    PreferencesGroup {
        header: T.t("行为")
        ToggleRow {
            objectNameForControl: "launchAtLoginToggle"
            label: T.t("登录时启动")
            checked: root.vm.launchAtLogin
            onToggled: (on) => root.vm.setLaunchAtLogin(on)
        }
        RowSeparator {}
        // Linux desktops have no Dock, so its switch is not offered; the tray item is
        // shown whenever the desktop has a tray, and the switch says whether it has.
        ToggleRow {
            objectNameForControl: "showInMenuBarToggle"
            label: T.t("在状态栏中显示")
            checked: T.trayAvailable
            enabled: false
            description: trayNote.text
        }
        Text {
            id: trayNote
            text: T.trayAvailable ? T.t("状态栏图标始终显示，可快速切换麦克风和找回最近内容。")
                                  : T.t("桌面没有状态栏托盘，图标无法显示。关闭窗口后 Brintovale 仍在后台运行：再次启动 Brintovale 即可打开窗口，按 Ctrl+Q 退出。")
            font.pixelSize: 11
            color: T.c.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    PreferencesGroup {
        header: T.t("权限")
        Repeater {
            model: root.vm.permissionRows
            delegate: Item {
                id: permissionItem
                readonly property string explanation: !modelData.available ? T.t("无法检测")
                    : modelData.granted ? modelData.description : modelData.guidance
                Layout.fillWidth: true
                implicitHeight: Math.max(56, permissionRow.implicitHeight + 16)
                // A screen reader reads the row as its title and explanation; its check
                // and button stay inside it.
                Accessible.role: Accessible.Grouping
                Accessible.name: modelData.title
                Accessible.description: explanation
                Rectangle { visible: index > 0; width: parent.width; height: 1; color: T.c.line }
                RowLayout {
                    id: permissionRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    Icon { name: modelData.icon; size: 18; color: T.c.icon; Layout.preferredWidth: 28 }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text { text: modelData.title; font.pixelSize: 13; font.weight: Font.Medium; color: T.c.ink }
                        Text {
                            text: permissionItem.explanation
                            font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true
                        }
                    }
                    Icon {
                        visible: modelData.granted
                        name: "checkmark.circle.fill"; size: 16; color: T.c.success
                        Accessible.ignored: false
                        Accessible.role: Accessible.StaticText
                        Accessible.name: T.t("已就绪")
                    }
                    ToolbarButton {
                        objectName: "permission_" + modelData.id
                        visible: (!modelData.granted || modelData.actionWhenGranted === true) && modelData.action.length > 0
                        text: modelData.action
                        onClicked: root.vm.requestPermission(modelData.id)
                    }
                }
            }
        }
    }

    PreferencesGroup {
        header: T.t("软件更新")
        RowLayout {
            Layout.fillWidth: true
            ToolbarButton {
                objectName: "checkForUpdatesButton"
                text: T.t("检查更新")
                onClicked: root.vm.checkForUpdates()
            }
            Item { Layout.fillWidth: true; visible: root.vm.updateStatus.kind === "idle" }
            // The status takes the rest of the row and wraps there: a long error stays in the card.
            RowLayout {
                visible: root.vm.updateStatus.kind !== "idle"
                Layout.fillWidth: true
                spacing: 6
                Item { Layout.fillWidth: true }
                BusyIndicator { visible: !root.vm.updateStatus.icon && root.vm.updateStatus.kind !== "unavailable"; running: visible; implicitWidth: 16; implicitHeight: 16 }
                Text {
                    objectName: "updateStatusText"
                    text: root.vm.updateStatus.text || ""
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignRight
                    Layout.maximumWidth: implicitWidth
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    color: root.vm.updateStatus.color === "success" ? T.c.success : root.vm.updateStatus.color === "destructive" ? T.c.destructive
                         : root.vm.updateStatus.color === "orange" ? T.orange : T.c.muted
                }
            }
        }
        Text { text: T.t("Brintovale 将从正式更新源检查最新版本。"); font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true
               Accessible.role: Accessible.StaticText; Accessible.name: text }
    }

    // Where coding-agent runs start and what they may do without asking.
    PreferencesGroup {
        header: T.t("编码 Agent")
        ToggleRow {
            objectNameForControl: "agentIslandToggle"
            label: T.t("在屏幕顶部显示 Agent 进度")
            checked: root.vm.agentIslandEnabled
            onToggled: (on) => root.vm.setAgentIslandEnabled(on)
        }
        RowSeparator {}
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            ColumnLayout {
                spacing: 5
                Layout.fillWidth: true
                Text { text: T.t("工作文件夹"); font.pixelSize: 13; color: T.c.ink }
                PathLabel {
                    objectName: "agentWorkingDirectoryPath"
                    fullPath: root.vm.agentWorkingDirectory
                    pixelSize: 11
                    Layout.fillWidth: true
                }
            }
            ToolbarButton {
                objectName: "resetAgentWorkingDirectory"
                visible: !root.vm.agentWorkingDirectoryIsDefault
                text: T.t("恢复默认")
                onClicked: root.vm.setAgentWorkingDirectory("")
            }
            ToolbarButton {
                objectName: "changeAgentWorkingDirectory"
                text: T.t("更改…")
                onClicked: root.vm.chooseAgentWorkingDirectory()
            }
        }
        Text {
            text: T.t("Agent 只在这个文件夹里运行和写文件。")
            font.pixelSize: 11
            color: T.c.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowSeparator {}
        ToggleRow {
            objectNameForControl: "agentToolsPreapprovedToggle"
            label: T.t("预先允许命令和写文件工具")
            detail: T.t("开启后，Agent 可以不经询问执行命令、修改工作文件夹中的文件。口述的指令和选中的文字都会交给 Agent，只在你信任这些内容时开启。")
            checked: root.vm.agentToolsPreapproved
            onToggled: (on) => root.vm.setAgentToolsPreapproved(on)
        }
    }
}
