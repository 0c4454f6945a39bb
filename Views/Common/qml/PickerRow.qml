import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A labelled picker. `options` is a list of {text, value} (value "" and text "-"
// make a divider-like entry that cannot be chosen); `value` shows the stored
// choice, `chosen(value)` reports the user's pick. A value that matches no option
// shows no selection.
Item {
    id: row
    property string label
    property string detail
    property var options: []
    property var value
    property bool enabled: true
    property string objectNameForControl
    signal chosen(var value)
    Layout.fillWidth: true
    implicitHeight: inner.implicitHeight
    implicitWidth: inner.implicitWidth

    RowLayout {
    id: inner
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.verticalCenter: parent.verticalCenter
    spacing: 12

    ColumnLayout {
        spacing: 1
        Layout.fillWidth: true
        // Spoken by the control, with the detail as its description.
        Text { Accessible.ignored: true; text: row.label; font.pixelSize: 13; color: T.c.ink; Layout.fillWidth: true; wrapMode: Text.Wrap }
        Text { Accessible.ignored: true; visible: row.detail.length > 0; text: row.detail; font.pixelSize: 11; color: T.c.muted; Layout.fillWidth: true; wrapMode: Text.Wrap }
    }
    ComboBox {
        id: combo
        objectName: row.objectNameForControl
        enabled: row.enabled
        model: row.options
        textRole: "text"
        valueRole: "value"
        implicitWidth: Math.max(160, implicitContentWidth + 48)
        // A long choice (a sound server's device name) ends in "…" rather than
        // pushing the box over its label.
        Layout.maximumWidth: Math.max(160, inner.width / 2)
        currentIndex: {
            for (let i = 0; i < row.options.length; ++i)
                if (row.options[i].value === row.value) return i
            return -1
        }
        displayText: currentIndex >= 0 ? row.options[currentIndex].text : ""
        onActivated: (index) => row.chosen(row.options[index].value)
        Accessible.name: row.label
        Accessible.description: row.detail
    }
    }
}
