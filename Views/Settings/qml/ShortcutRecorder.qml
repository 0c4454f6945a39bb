import QtQuick
import QtQuick.Controls
import Brintovale.Settings

// The clickable key-cap field: click to record, press the keys, Escape cancels.
AbstractButton {
    id: recorder
    Accessible.onPressAction: if (enabled) clicked()
    property alias shortcut: controller.shortcut
    property string prompt
    // What the field is for (its row's title): heard with the keys it holds.
    property string label
    Accessible.role: Accessible.Button
    Accessible.name: controller.showsPrompt ? (label ? label + " · " : "") + prompt
                                           : (label ? label + " · " : "") + controller.keyCaps.join(" ")
    readonly property alias controller: controller
    readonly property color ink: palette.highlight

    focusPolicy: Qt.StrongFocus
    implicitWidth: row.implicitWidth + 12
    implicitHeight: row.implicitHeight + 4

    ShortcutRecorderController { id: controller }

    onClicked: {
        controller.click()
        if (controller.isRecording)
            forceActiveFocus()
    }
    Component.onDestruction: controller.cleanup()

    Keys.onPressed: (event) => { event.accepted = controller.keyEvent(event.key, event.nativeScanCode, true) }
    Keys.onReleased: (event) => { event.accepted = controller.keyEvent(event.key, event.nativeScanCode, false) }

    background: Rectangle {
        radius: 6
        color: controller.isRecording ? Qt.rgba(recorder.ink.r, recorder.ink.g, recorder.ink.b, 0.1) : "transparent"
        border.width: controller.isRecording ? 1 : 0
        border.color: recorder.ink
    }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            Text {
                visible: controller.showsPrompt
                text: recorder.prompt
                color: palette.placeholderText
            }
            Repeater {
                model: controller.keyCaps
                KeyCap { label: modelData }
            }
        }
    }
}
