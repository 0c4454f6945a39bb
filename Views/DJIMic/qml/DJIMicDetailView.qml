import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The DJI Mic 3 page over its model `vm`: the unbound layout (one card and the
// binding button) or the bound one (binding, status, mode, output, source
// protection and the last transcript). The binding wizard is a sheet over it.
Item {
    id: root
    property var vm
    implicitWidth: 800
    implicitHeight: 700

    // A label with its icon on the left and its value on the right.
    component ValueRow: RowLayout {
        id: valueRow
        property string label
        property string icon
        property string value
        property color labelColor: T.c.ink
        property color valueColor: T.c.ink
        property bool middleElide: false
        Layout.fillWidth: true
        spacing: 8
        Icon { visible: valueRow.icon.length > 0; name: valueRow.icon; size: 14; color: valueRow.labelColor }
        Text { text: valueRow.label; font.pixelSize: 13; color: valueRow.labelColor }
        Text {
            text: valueRow.value
            font.pixelSize: 13
            color: valueRow.valueColor
            elide: valueRow.middleElide ? Text.ElideMiddle : Text.ElideRight
            horizontalAlignment: Text.AlignRight
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Accessible.name: valueRow.label + " " + text
        }
    }

    PreferencesPage {
        anchors.fill: parent
        title: "DJI Mic 3"
        subtitle: T.t("管理设备连接与文件转录方式。")

        // Unbound: one card only.
        PreferencesGroup {
            visible: !root.vm.bound
            header: T.t("设备绑定")
            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 12
                Icon { name: "mic.badge.plus"; size: 48; color: T.c.muted; Layout.alignment: Qt.AlignHCenter }
                Text { text: T.t("尚未绑定设备"); font.pixelSize: 13; color: T.c.muted; Layout.alignment: Qt.AlignHCenter }
                ToolbarButton {
                    objectName: "startBindingButton"
                    role: "primary"
                    text: T.t("开始绑定 DJI Mic 3")
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: root.vm.startBinding()
                }
            }
        }

        PreferencesGroup {
            visible: root.vm.bound
            header: T.t("设备绑定")
            ValueRow {
                objectName: "boundRow"
                label: T.t("已绑定"); icon: "checkmark.circle.fill"; labelColor: T.c.icon; value: root.vm.deviceName
            }
            ValueRow { objectName: "audioPathRow"; label: T.t("音频路径"); icon: "folder"; value: root.vm.audioPathText }
            ValueRow {
                label: T.t("文稿输出目录"); icon: "doc.text"; value: root.vm.outputPath
                valueColor: T.c.muted; middleElide: true
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Item { Layout.fillWidth: true }
                ToolbarButton { objectName: "rebindButton"; text: T.t("重新绑定"); onClicked: root.vm.startBinding() }
                ToolbarButton { objectName: "unbindButton"; text: T.t("解除绑定"); role: "destructive"; onClicked: root.vm.unbind() }
            }
        }

        PreferencesGroup {
            visible: root.vm.bound
            header: T.t("设备状态")
            ValueRow { objectName: "connectionRow"; label: T.t("连接状态"); value: root.vm.connectionStatusText }
            ValueRow { objectName: "lastScanRow"; label: T.t("上次扫描"); value: root.vm.lastScanDescription }
            ValueRow {
                objectName: "skippedRow"
                visible: root.vm.skippedCompletedCount >= 1
                label: T.t("已跳过")
                value: T.t("{0} 个已处理录音", [String(root.vm.skippedCompletedCount)])
            }
            // A volume with the bound name but another UUID: why it is ignored, and the way out.
            RowLayout {
                objectName: "mismatchNotice"
                visible: root.vm.bindingMismatchNotice.length > 0
                Layout.fillWidth: true
                spacing: 8
                Text {
                    text: root.vm.bindingMismatchNotice
                    Accessible.name: text
                    font.pixelSize: 11
                    color: T.c.destructive
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                ToolbarButton { objectName: "mismatchRebindButton"; text: T.t("重新绑定"); onClicked: root.vm.startBinding() }
            }
            Text {
                objectName: "errorLine"
                visible: root.vm.hasLastError
                text: root.vm.lastErrorMessage
                font.pixelSize: 11
                color: T.c.destructive
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: 8
                ToolbarButton { objectName: "scanButton"; text: T.t("立即扫描"); enabled: root.vm.canScan; onClicked: root.vm.scanNow() }
                ToolbarButton {
                    objectName: "listButton"
                    text: T.t("打开录音文件列表...")
                    enabled: root.vm.canScan
                    onClicked: root.vm.openCandidateList()
                }
            }
        }

        PreferencesGroup {
            visible: root.vm.bound
            header: T.t("转录方式")
            ColumnLayout {
                objectName: "modeList"
                Layout.fillWidth: true
                spacing: 4
                Accessible.role: Accessible.RadioButton
                Accessible.name: T.t("转录方式")
                Repeater {
                    model: root.vm.modes
                    RadioButton {
                        objectName: "mode_" + modelData.value
                        text: T.text(modelData.text, modelData.key)
                        font.pixelSize: 13
                        checked: root.vm.mode === modelData.value
                        onClicked: root.vm.setMode(modelData.value)
                    }
                }
            }
            Text {
                objectName: "modeDescription"
                text: T.t(root.vm.modeDescription)
                font.pixelSize: 11
                color: T.c.muted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        PreferencesGroup {
            visible: root.vm.bound
            header: T.t("输出")
            ValueRow { label: T.t("文稿输出目录"); icon: "folder"; value: root.vm.outputPath; valueColor: T.c.muted; middleElide: true }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                ToolbarButton { objectName: "openOutputButton"; text: T.t("打开"); onClicked: root.vm.openOutputFolder() }
            }
        }

        PreferencesGroup {
            visible: root.vm.bound
            header: T.t("源文件保护")
            ValueRow { label: T.t("安全策略"); icon: "lock"; value: T.t("源录音保持只读"); valueColor: T.c.icon }
            Text {
                text: T.t("Brintovale 只复制录音到本机缓存，不删除 DJI Mic 3 内的源文件。")
                font.pixelSize: 11
                color: T.c.muted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        PreferencesGroup {
            objectName: "lastOutputGroup"
            visible: root.vm.bound && root.vm.hasLastOutput
            header: T.t("最近一次处理")
            ValueRow { label: T.t("最近输出"); value: root.vm.lastOutputName; middleElide: true }
            ToolbarButton { objectName: "openTranscriptButton"; text: T.t("打开文稿"); onClicked: root.vm.openLastOutput() }
        }
    }

    DeviceBindingWizard {
        objectName: "bindingWizard"
        wizard: root.vm.wizard
    }
}
