import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Environment

// The settings look's confirmation: header with close, message, and the buttons
// in the given order at the trailing edge. `actions` is a list of {text, role};
// `triggered(index)` reports a click. The sheet closes only through `presented`
// becoming false: the close button and Escape ask for that with `dismissed()`.
Popup {
    id: sheet
    property string title
    property string message
    property var actions: []
    property bool presented: false
    signal triggered(int index)
    signal dismissed()

    visible: presented
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    // Narrower than usual only where the window is.
    width: Math.min(480, Overlay.overlay ? Overlay.overlay.width - 32 : 480)
    padding: 24
    SheetName { sheet: sheet; name: sheet.title }
    onClosed: if (presented) dismissed()

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }
    background: Rectangle {
        color: T.c.canvas
        radius: 12
        border.color: T.c.line
    }
    contentItem: ColumnLayout {
        spacing: 20
        Keys.onEscapePressed: sheet.dismissed()
        focus: true
        DialogHeader {
            title: sheet.title
            onCloseRequested: sheet.dismissed()
        }
        Text {
            objectName: "confirmationMessage"
            text: sheet.message
            font.pixelSize: 13
            color: T.c.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        // In one row at the trailing edge while they fit; one under another, each
        // as wide as the sheet, when they do not (many actions, long translations).
        GridLayout {
            id: buttons
            readonly property real rowWidth: {
                let width = Math.max(0, repeater.count - 1) * columnSpacing
                for (let i = 0; i < repeater.count; ++i)
                    width += repeater.itemAt(i) ? repeater.itemAt(i).implicitWidth : 0
                return width
            }
            readonly property bool stacked: rowWidth > sheet.availableWidth
            columns: stacked ? 1 : repeater.count + 1
            rowSpacing: 8
            columnSpacing: 8
            Layout.fillWidth: true
            Item { visible: !buttons.stacked; Layout.fillWidth: true }
            Repeater {
                id: repeater
                model: sheet.actions
                ToolbarButton {
                    objectName: "confirmationAction" + index
                    text: modelData.text
                    role: modelData.role === "destructive" ? "destructive" : ""
                    Layout.fillWidth: buttons.stacked
                    onClicked: sheet.triggered(index)
                }
            }
        }
    }
}
