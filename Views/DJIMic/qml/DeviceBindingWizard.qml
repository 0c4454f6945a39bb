import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Environment
import Brintovale.Common

// The binding wizard as a modal sheet of 450 × 350 over its model `wizard`; shown
// while a model is set. Cancel, close and finish all go through the model.
Popup {
    id: sheet
    property var wizard
    visible: wizard !== null && wizard !== undefined
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: 450
    height: 350
    padding: 0
    SheetName { sheet: sheet; name: T.t("设备绑定向导") }
    onClosed: if (wizard) wizard.cancel()

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }
    background: Rectangle { color: T.c.canvas; radius: 12; border.color: T.c.line }

    // A card of the confirmation and folder steps.
    component FieldBox: Rectangle {
        default property alias content: boxColumn.data
        property bool outlined: false
        Layout.fillWidth: true
        implicitHeight: boxColumn.implicitHeight + 24
        radius: 8
        color: T.c.surface
        border.width: outlined ? 1 : 0
        border.color: Qt.rgba(T.c.muted.r, T.c.muted.g, T.c.muted.b, 0.2)
        ColumnLayout { id: boxColumn; x: 12; y: 12; width: parent.width - 24; spacing: 8 }
    }

    contentItem: ColumnLayout {
        spacing: 0
        Keys.onEscapePressed: if (sheet.wizard) sheet.wizard.cancel()
        focus: true

        DialogHeader {
            title: T.t("设备绑定向导")
            Layout.margins: 16
            onCloseRequested: sheet.wizard.cancel()
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: T.c.line }

        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 16
            sourceComponent: !sheet.wizard ? null : [null, welcome, volume, folder, confirm][sheet.wizard.step] || null
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: T.c.line }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8
            ToolbarButton { objectName: "wizardCancel"; text: T.t("取消"); onClicked: sheet.wizard.cancel() }
            Item { Layout.fillWidth: true }
            ToolbarButton {
                objectName: "wizardBack"
                visible: sheet.wizard ? sheet.wizard.canGoBack : false
                text: T.t("上一步")
                onClicked: sheet.wizard.back()
            }
            ToolbarButton {
                objectName: "wizardNext"
                role: "primary"
                text: sheet.wizard && sheet.wizard.step === 4 ? T.t("完成配置") : T.t("下一步")
                enabled: sheet.wizard ? sheet.wizard.canAdvance : false
                onClicked: sheet.wizard.next()
            }
        }
    }

    Component {
        id: welcome
        ColumnLayout {
            spacing: 16
            Icon { name: "waveform.badge.plus"; size: 60; color: T.c.ink; Layout.alignment: Qt.AlignHCenter }
            Text { text: T.t("欢迎使用 Brintovale"); font.pixelSize: 15; font.weight: Font.DemiBold; color: T.c.ink; Layout.alignment: Qt.AlignHCenter }
            Text {
                text: T.t("只需一次配置，之后插入 DJI Mic 3 时，Brintovale 会发现新录音并按你的设置处理。")
                font.pixelSize: 13
                color: T.c.muted
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: volume
        ColumnLayout {
            spacing: 12
            Text { text: T.t("请选择您的 DJI Mic 3 设备:"); font.pixelSize: 15; font.weight: Font.DemiBold; color: T.c.ink }
            ColumnLayout {
                objectName: "noVolumes"
                visible: sheet.wizard.volumes.length === 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                Item { Layout.fillHeight: true }
                Icon { name: "exclamationmark.triangle"; size: 16; color: T.orange; Layout.alignment: Qt.AlignHCenter }
                Text { text: T.t("未检测到设备，请确认 DJI Mic 3 已插入"); font.pixelSize: 13; color: T.c.muted; Layout.alignment: Qt.AlignHCenter }
                Item { Layout.fillHeight: true }
            }
            Rectangle {
                visible: sheet.wizard.volumes.length > 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                radius: 6
                color: T.c.surface
                border.color: T.c.line
                FocusRing { control: volumeList; cornerRadius: 6; visible: volumeList.activeFocus }
                ListView {
                    id: volumeList
                    objectName: "volumeList"
                    anchors.fill: parent
                    anchors.margins: 1
                    clip: true
                    model: sheet.wizard.volumes
                    // Tab reaches the list; the arrows move the choice.
                    activeFocusOnTab: true
                    currentIndex: sheet.wizard.selectedVolumeRow
                    Keys.onUpPressed: if (currentIndex > 0) sheet.wizard.selectVolume(currentIndex - 1)
                    Keys.onDownPressed: if (currentIndex < count - 1) sheet.wizard.selectVolume(currentIndex + 1)
                    delegate: Rectangle {
                        width: ListView.view.width
                        height: 32
                        color: index === sheet.wizard.selectedVolumeRow ? Qt.rgba(T.blue.r, T.blue.g, T.blue.b, 0.18) : "transparent"
                        Accessible.role: Accessible.ListItem
                        Accessible.name: modelData.name
                        Accessible.selectable: true
                        Accessible.selected: index === sheet.wizard.selectedVolumeRow
                        Accessible.onPressAction: sheet.wizard.selectVolume(index)
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 10
                            anchors.rightMargin: 10
                            spacing: 8
                            Icon { name: "externaldrive"; size: 16; color: T.c.icon }
                            Text { text: modelData.name; font.pixelSize: 13; color: T.c.ink }
                            Item { Layout.fillWidth: true }
                        }
                        MouseArea { anchors.fill: parent; onClicked: sheet.wizard.selectVolume(index) }
                    }
                }
            }
        }
    }

    Component {
        id: folder
        ColumnLayout {
            spacing: 12
            Text { text: T.t("请选择音频所在的目录:"); font.pixelSize: 15; font.weight: Font.DemiBold; color: T.c.ink }
            FieldBox {
                outlined: true
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        objectName: "folderPath"
                        text: sheet.wizard.selectedAudioDir.length > 0 ? sheet.wizard.selectedAudioDir : T.t("尚未选择目录")
                        font.pixelSize: 13
                        color: sheet.wizard.selectedAudioDir.length > 0 ? T.c.ink : T.c.muted
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                    ToolbarButton { objectName: "browseButton"; text: T.t("浏览..."); onClicked: sheet.wizard.browse() }
                }
            }
            Text { text: T.t("提示: 通常在设备的根目录或 RECORD 文件夹中"); font.pixelSize: 11; color: T.c.muted }
            Text {
                objectName: "folderRefusal"
                visible: text.length > 0
                text: sheet.wizard.folderRefusal
                font.pixelSize: 11
                color: T.c.destructive
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: confirm
        ColumnLayout {
            spacing: 16
            Text { text: T.t("确认绑定信息"); font.pixelSize: 15; font.weight: Font.DemiBold; color: T.c.ink }
            FieldBox {
                Repeater {
                    model: [
                        { label: T.t("设备名称:"), value: sheet.wizard.selectedVolumeName },
                        { label: T.t("音频目录:"), value: sheet.wizard.selectedAudioDir },
                        { label: T.t("相对路径:"), value: sheet.wizard.relativePathText === "(根目录)" ? T.t("(根目录)") : sheet.wizard.relativePathText }
                    ]
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Text { text: modelData.label; font.pixelSize: 13; color: T.c.muted }
                        Text {
                            objectName: "confirmValue" + index
                            text: modelData.value.length > 0 ? modelData.value : T.t("未知")
                            font.pixelSize: 13
                            color: T.c.ink
                            elide: Text.ElideMiddle
                            Layout.fillWidth: true
                        }
                    }
                }
            }
            Text {
                visible: sheet.wizard.folderRefusal.length === 0
                text: T.t("点击完成配置后，当设备连接时即可发现新录音。")
                font.pixelSize: 12
                color: T.c.ink
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Text {
                objectName: "confirmRefusal"
                visible: text.length > 0
                text: sheet.wizard.folderRefusal
                font.pixelSize: 12
                color: T.c.destructive
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Item { Layout.fillHeight: true }
        }
    }
}
