import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The handheld recorder's page: how it is attached, the port or Bluetooth
// device, connect and disconnect, one status line, and the recorder's display
// theme once it has reported one. Everything is read from and sent to `vm`.
Item {
    id: root
    property var vm
    implicitWidth: 800
    implicitHeight: 700
    Component.onCompleted: if (vm) vm.appear()

    PreferencesPage {
        anchors.fill: parent
        title: "AI Dravik"
        subtitle: T.t("开放式随身 AI 设备，按键即可转写、翻译与提问。")

        PreferencesGroup {
            header: T.t("连接")
            PickerRow {
                objectNameForControl: "dravikConnection"
                label: T.t("连接方式")
                options: [{ text: "USB", value: "usb" }, { text: T.t("蓝牙"), value: "ble" }]
                value: root.vm.connection
                enabled: !root.vm.busy
                onChosen: (v) => root.vm.chooseConnection(v)
            }
            RowSeparator {}
            PickerRow {
                visible: root.vm.connection === "usb"
                objectNameForControl: "dravikPort"
                label: T.t("USB 端口")
                options: root.vm.portOptions
                value: root.vm.port
                enabled: root.vm.pickersEnabled
                onChosen: (v) => root.vm.choosePort(v)
            }
            PickerRow {
                visible: root.vm.connection === "ble"
                objectNameForControl: "dravikBluetoothDevice"
                label: T.t("蓝牙设备")
                options: root.vm.bluetoothOptions
                value: root.vm.bluetoothID
                enabled: root.vm.pickersEnabled
                onChosen: (v) => root.vm.chooseBluetooth(v)
            }
            RowSeparator {}
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Text { text: T.t("状态"); font.pixelSize: 13; color: T.c.ink }
                Item { Layout.fillWidth: true }
                Text {
                    objectName: "dravikStatus"
                    text: root.vm.connectionStatus
                    font.pixelSize: 13
                    color: T.c.muted
                    Accessible.name: text
                }
            }
            Text {
                objectName: "dravikDetail"
                visible: text.length > 0 && text !== root.vm.connectionStatus
                text: root.vm.deviceState
                font.pixelSize: 11
                color: T.c.muted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Item { Layout.fillWidth: true }
                ToolbarButton {
                    objectName: "dravikPair"
                    visible: root.vm.connection === "ble"
                    text: T.t("配对新设备")
                    enabled: !root.vm.busy
                    onClicked: root.vm.pairNew()
                }
                ToolbarButton {
                    objectName: "dravikDisconnect"
                    visible: root.vm.showsDisconnect
                    text: T.t("断开连接")
                    enabled: !root.vm.busy
                    onClicked: root.vm.disconnectDevice()
                }
                ToolbarButton {
                    objectName: "dravikRefresh"
                    visible: !root.vm.showsDisconnect && root.vm.connection === "usb"
                    text: T.t("刷新设备")
                    enabled: !root.vm.busy
                    onClicked: root.vm.refreshPorts()
                }
                ToolbarButton {
                    objectName: "dravikConnect"
                    visible: !root.vm.showsDisconnect
                    text: T.text("连接", "dravik.action.connect")
                    enabled: root.vm.connectEnabled
                    onClicked: root.vm.connectDevice()
                }
            }
        }

        PreferencesGroup {
            visible: root.vm.themeKnown
            header: T.t("设备外观")
            footer: T.t("长按右侧第3按键约2秒，可切换深色／浅色模式。")
            PickerRow {
                objectNameForControl: "dravikTheme"
                label: T.t("外观")
                options: [{ text: T.t("浅色模式"), value: "light" }, { text: T.t("深色模式"), value: "dark" }]
                value: root.vm.theme
                enabled: root.vm.themeEnabled
                onChosen: (v) => root.vm.chooseTheme(v)
            }
            Text {
                visible: root.vm.themeError.length > 0
                text: root.vm.themeError
                font.pixelSize: 12
                color: T.c.destructive
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }
}
