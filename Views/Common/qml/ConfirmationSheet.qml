import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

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
    width: 480
    padding: 24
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
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Repeater {
                model: sheet.actions
                ToolbarButton {
                    objectName: "confirmationAction" + index
                    text: modelData.text
                    role: modelData.role === "destructive" ? "destructive" : ""
                    onClicked: sheet.triggered(index)
                }
            }
        }
    }
}
