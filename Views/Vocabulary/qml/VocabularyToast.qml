import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The learned-rule toast: header with icon, title and wordmark, the rules, a hint and undo.
Item {
    id: root
    required property QtObject model
    implicitWidth: 320
    implicitHeight: card.implicitHeight
    opacity: model.panelOpacity

    VocabularyColors { id: colors }

    Rectangle {
        id: card
        width: 320
        implicitHeight: column.implicitHeight + 36
        radius: 14
        color: colors.surface
        border.color: colors.line
        border.width: 1

        ColumnLayout {
            id: column
            x: 18
            y: 18
            width: parent.width - 36
            spacing: 12

            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                Rectangle {
                    width: 32
                    height: 32
                    radius: 8
                    color: colors.lilac
                    Text {
                        anchors.centerIn: parent
                        text: model.glyph
                        color: colors.lilacInk
                        font.pixelSize: 16
                    }
                }
                ColumnLayout {
                    spacing: 2
                    Text {
                        objectName: "toastTitle"
                        text: root.model.title
                        color: colors.ink
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                    }
                    Text {
                        text: "Brintovale"
                        color: colors.muted
                        font.family: "Outfit"
                        font.pixelSize: 11
                        font.weight: Font.Black
                    }
                }
                Item { Layout.fillWidth: true }
                ToolButton {
                    objectName: "toastClose"
                    text: "\u2715"
                    Accessible.name: root.model.closeLabel
                    onClicked: root.model.dismiss()
                }
            }
            Rectangle {
                Layout.fillWidth: true
                height: 1
                color: colors.line
            }
            Text {
                objectName: "toastItems"
                Layout.fillWidth: true
                text: root.model.displays.join("\n")
                color: colors.ink
                font.pixelSize: 13
                font.weight: Font.Medium
                maximumLineCount: 3
                elide: Text.ElideRight
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: root.model.hint
                color: colors.muted
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "toastUndo"
                    text: root.model.undoLabel
                    flat: true
                    onClicked: root.model.undo()
                }
            }
        }
    }
}
