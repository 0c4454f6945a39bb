import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The recording chooser: header, summary, the recordings with their ticks, and the
// three actions. Every text and rule comes from the model.
Rectangle {
    id: root
    property QtObject model
    width: 760
    height: 500
    color: palette.window

    function statusColor(role) {
        if (role === "orange") return "#d9822b"
        if (role === "green") return "#2e9d4f"
        return palette.highlight
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 16

        ColumnLayout {
            spacing: 6
            Label {
                text: root.model ? root.model.heading : ""
                font.pixelSize: 20
                font.weight: Font.DemiBold
            }
            Label {
                text: root.model ? root.model.subtitle : ""
                color: palette.placeholderText
            }
        }

        RowLayout {
            spacing: 12
            Label { objectName: "summary"; text: root.model ? root.model.summaryText : ""; font.pixelSize: 11 }
            Label { objectName: "totalSize"; text: root.model ? root.model.totalSizeText : ""; font.pixelSize: 11 }
            Label {
                text: root.model ? root.model.outputText : ""
                font.pixelSize: 11
                color: palette.placeholderText
                elide: Text.ElideMiddle
                Layout.fillWidth: true
            }
        }

        ListView {
            id: list
            objectName: "recordings"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 220
            clip: true
            model: root.model ? root.model.rows : []
            delegate: RowLayout {
                width: list.width
                spacing: 12
                CheckBox {
                    objectName: "tick" + index
                    checked: modelData.ticked
                    onToggled: root.model.setTicked(index, checked)
                }
                ColumnLayout {
                    spacing: 3
                    Layout.fillWidth: true
                    Label { text: modelData.filename; font.weight: Font.Medium }
                    Label {
                        text: modelData.detail
                        font.pixelSize: 11
                        color: palette.placeholderText
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                }
                Label {
                    text: modelData.size; font.pixelSize: 11; color: palette.placeholderText
                    horizontalAlignment: Text.AlignRight; Layout.preferredWidth: 80
                }
                Label {
                    text: modelData.date; font.pixelSize: 11; color: palette.placeholderText
                    horizontalAlignment: Text.AlignRight; Layout.preferredWidth: 120
                }
                Label {
                    text: modelData.status; font.pixelSize: 11; color: root.statusColor(modelData.statusColor)
                    horizontalAlignment: Text.AlignRight; Layout.preferredWidth: 64
                }
            }
        }

        Label {
            text: root.model ? root.model.footnote : ""
            font.pixelSize: 11
            color: palette.placeholderText
        }

        RowLayout {
            Button {
                objectName: "openFolder"
                text: root.model ? root.model.openFolderTitle : ""
                onClicked: root.model.openOutputFolder()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancel"
                text: root.model ? root.model.cancelTitle : ""
                onClicked: root.model.cancel()
            }
            Button {
                objectName: "confirm"
                highlighted: true
                enabled: root.model ? root.model.canConfirm : false
                text: root.model ? root.model.primaryButtonTitle : ""
                onClicked: root.model.confirm()
            }
        }
    }
}
