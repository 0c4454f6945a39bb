import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

ColumnLayout {
    id: root
    property var vm
    spacing: 24

    PreferencesGroup {
        header: T.t("音频存储")
        footer: T.t("录音历史可分别删除音频或转写内容；其他清理保留转写文本和记录。删除前都会说明影响并再次确认。")
        Text {
            visible: !root.vm.storageAvailable
            objectName: "storageUnavailable"
            text: T.t("存储清理服务不可用。")
            font.pixelSize: 13
            color: T.c.muted
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Text { text: T.t("已保留音频占用"); font.pixelSize: 13; color: T.c.ink }
            Item { Layout.fillWidth: true }
            BusyIndicator { visible: root.vm.isLoadingAudioStorage && root.vm.storageAvailable; running: visible; implicitWidth: 16; implicitHeight: 16 }
            Text { objectName: "storageTotal"; visible: !root.vm.isLoadingAudioStorage; text: root.vm.storageTotal; font.pixelSize: 13; font.weight: Font.DemiBold; color: T.c.ink }
            IconButton {
                objectName: "storageRefresh"
                iconName: "arrow.clockwise"
                help: T.t("刷新音频存储用量")
                enabled: root.vm.storageAvailable && !root.vm.isLoadingAudioStorage && !root.vm.isRunningCleanup
                onClicked: root.vm.refreshAudioStorageUsage()
            }
        }
        RowSeparator {}
        Repeater {
            model: root.vm.storageRows
            delegate: Item {
                Layout.fillWidth: true
                implicitHeight: storageRow.implicitHeight + 24
                Rectangle { visible: index > 0; width: parent.width; height: 1; color: T.c.line }
                RowLayout {
                    id: storageRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text { text: modelData.title; font.pixelSize: 13; color: T.c.ink; Layout.fillWidth: true }
                        Text { text: modelData.subtitle; font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                    }
                    Text { text: modelData.size; color: T.c.muted; font.pixelSize: 13; horizontalAlignment: Text.AlignRight; Layout.preferredWidth: 76 }
                    IconButton {
                        objectName: "storageReveal" + index
                        iconName: "folder"
                        help: T.t("在文件管理器中显示")
                        onClicked: root.vm.openStorageDirectory(index)
                    }
                    IconButton {
                        objectName: "storageClean" + index
                        iconName: "trash"
                        tint: T.c.destructive
                        help: T.t("清理")
                        enabled: modelData.canClean
                        onClicked: root.vm.requestCleanup(index)
                    }
                }
            }
        }
        RowLayout {
            visible: root.vm.isRunningCleanup
            spacing: 8
            BusyIndicator { running: parent.visible; implicitWidth: 16; implicitHeight: 16 }
            Text { text: T.t("正在安全清理并重新统计…"); font.pixelSize: 11; color: T.c.muted }
        }
        Text {
            objectName: "storageMessage"
            visible: !root.vm.isRunningCleanup && text.length > 0
            text: root.vm.storageOperationMessage
            font.pixelSize: 11
            color: T.c.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
