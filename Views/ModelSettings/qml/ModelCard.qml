import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// One speech-model card: what the model is, its options and notes, where it stands
// in the model store, and its one status line. A click selects it.
Rectangle {
    id: card
    property var vm
    property var c
    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 40
    radius: 12
    color: T.c.surface
    border.color: card.c.isSelected ? T.c.ink : Qt.rgba(T.c.muted.r, T.c.muted.g, T.c.muted.b, 0.2)
    border.width: card.c.isSelected ? 2 : 1
    objectName: "modelCard_" + card.c.model
    Accessible.role: Accessible.Button
    Accessible.name: card.c.title
    Accessible.onPressAction: card.vm.select(card.c.model)
    // Reached with Tab like a button; Space or Enter selects it.
    activeFocusOnTab: true
    readonly property bool visualFocus: activeFocus
    Keys.onSpacePressed: card.vm.select(card.c.model)
    Keys.onReturnPressed: card.vm.select(card.c.model)
    FocusRing { cornerRadius: 12 }

    function statusColor(name) { return name === "red" ? T.c.destructive : name === "blue" ? T.blue : T.orange }

    component Dots: Row {
        property int score
        spacing: 2
        Repeater {
            model: 5
            Rectangle { width: 6; height: 6; radius: 3; anchors.verticalCenter: parent.verticalCenter
                        color: index < parent.score ? T.c.ink : Qt.rgba(T.c.muted.r, T.c.muted.g, T.c.muted.b, 0.3) }
        }
    }

    TapHandler { onTapped: card.vm.select(card.c.model) }

    RowLayout {
        id: row
        x: 20; y: 20
        width: parent.width - 40
        spacing: 16
        Rectangle {
            Layout.alignment: Qt.AlignTop
            width: 60; height: 60; radius: 12
            color: T.c.canvas
            Icon { anchors.centerIn: parent; name: "waveform.circle.fill"; size: 30; color: T.c.muted }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Text { text: card.c.title; font.pixelSize: 17; font.bold: true; color: T.c.ink }
                Rectangle {
                    visible: card.c.variantBadge.length > 0
                    implicitWidth: badge.implicitWidth + 16; implicitHeight: badge.implicitHeight + 4
                    radius: 4; color: Qt.rgba(0.69, 0.32, 0.87, 0.14)
                    Text { id: badge; anchors.centerIn: parent; text: card.c.variantBadge; font.pixelSize: 11; color: "#af52de" }
                }
                Rectangle {
                    visible: card.c.recommendationBadge.length > 0
                    implicitWidth: rec.implicitWidth + 16; implicitHeight: rec.implicitHeight + 4
                    radius: 4; color: T.blue
                    Text { id: rec; anchors.centerIn: parent; text: card.c.recommendationBadge; font.pixelSize: 11; color: "white" }
                }
                Item { Layout.fillWidth: true }
                // The accessory by availability.
                ColumnLayout {
                    objectName: "downloadProgress"
                    visible: card.c.accessory === "progress"
                    spacing: 4
                    Text { text: card.c.progressMessage; font.pixelSize: 11; color: T.c.muted; Layout.alignment: Qt.AlignRight; horizontalAlignment: Text.AlignRight }
                    BusyIndicator { visible: card.c.indeterminate; running: visible; implicitWidth: 20; implicitHeight: 20; Layout.alignment: Qt.AlignRight }
                    Text { visible: !card.c.indeterminate; text: card.c.percentText; font.pixelSize: 11; color: T.c.muted; Layout.alignment: Qt.AlignRight }
                    ProgressBar { objectName: "downloadProgressBar"; visible: !card.c.indeterminate; from: 0; to: 1; value: card.c.progress; implicitWidth: 80; Layout.alignment: Qt.AlignRight; Accessible.name: card.c.title; Accessible.description: card.c.percentText }
                }
                Button {
                    objectName: "downloadButton"
                    visible: card.c.accessory === "download"
                    font.pixelSize: 11
                    contentItem: Row {
                        spacing: 4
                        Icon { name: card.c.downloadIcon; size: 14; color: T.c.ink; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: card.c.downloadLabel; font.pixelSize: 12; color: T.c.ink; anchors.verticalCenter: parent.verticalCenter }
                    }
                    Accessible.name: card.c.downloadLabel
                    onClicked: card.vm.downloadOrMigrate(card.c.model)
                }
                Icon { objectName: "readyCheckmark"; visible: card.c.accessory === "checkmark"; name: "checkmark.circle.fill"; size: 20; color: T.c.ink }
                IconButton {
                    objectName: "deleteModelButton"
                    visible: card.c.accessory === "delete"
                    iconName: "trash"
                    tint: T.c.destructive
                    help: T.t("删除模型")
                    onClicked: card.vm.requestDelete(card.c.model)
                }
            }
            Text { text: card.c.description; font.pixelSize: 13; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
            // The option section.
            ColumnLayout {
                visible: card.c.options.pickers.length > 0
                Layout.topMargin: 4
                spacing: 8
                Repeater {
                    model: card.c.options.pickers
                    RowLayout {
                        spacing: 8
                        Text { text: modelData.label; font.pixelSize: 12; color: T.c.ink }
                        ComboBox {
                            objectName: "picker_" + modelData.key
                            model: modelData.options
                            textRole: "text"
                            valueRole: "value"
                            implicitWidth: modelData.width
                            font.pixelSize: 12
                            currentIndex: {
                                for (let i = 0; i < modelData.options.length; ++i)
                                    if (modelData.options[i].value === modelData.value) return i
                                return -1
                            }
                            onActivated: (index) => card.vm.setOption(modelData.key, modelData.options[index].value)
                            Accessible.name: modelData.label
                        }
                    }
                }
                Repeater {
                    model: card.c.options.help
                    Text { text: modelData; font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                }
            }
            Text {
                visible: card.c.importNote.length > 0
                text: card.c.importNote
                font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap
                Layout.fillWidth: true; Layout.topMargin: 4
            }
            // The capability row.
            RowLayout {
                Layout.topMargin: 4
                spacing: 16
                Row { spacing: 4; Icon { name: "scope"; size: 14; color: T.c.muted } Text { text: T.t("准确度"); font.pixelSize: 11; color: T.c.muted } Dots { score: card.c.accuracy; anchors.verticalCenter: parent.verticalCenter } }
                Row { spacing: 4; Icon { name: "bolt.fill"; size: 14; color: T.c.muted } Text { text: T.t("速度"); font.pixelSize: 11; color: T.c.muted } Dots { score: card.c.speed; anchors.verticalCenter: parent.verticalCenter } }
                Row { spacing: 4; Icon { name: "shippingbox"; size: 14; color: T.c.muted } Text { text: card.c.size; font.pixelSize: 11; color: T.c.muted } }
                Row { spacing: 4; Icon { name: "globe"; size: 14; color: T.c.muted } Text { text: T.t("多语言"); font.pixelSize: 11; color: T.c.muted } }
                Row { spacing: 4; Icon { name: card.c.cloud ? "cloud" : "cpu"; size: 14; color: T.c.muted } Text { text: card.c.cloud ? T.t("云端") : T.t("本地"); font.pixelSize: 11; color: T.c.muted } }
            }
            Text {
                objectName: "cardStatus"
                visible: card.c.statusText.length > 0
                text: card.c.statusText
                font.pixelSize: 11
                color: card.statusColor(card.c.statusColor)
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.topMargin: 2
            }
        }
    }
}
