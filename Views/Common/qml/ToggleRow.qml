import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A labelled switch; `toggled(on)` reports the user's change, `checked` follows the
// stored value.
Item {
    id: row
    property string label
    property string detail
    // What a screen reader says at the switch: the detail, or a reason drawn elsewhere.
    property string description: detail
    property bool checked
    property bool enabled: true
    property string objectNameForControl
    signal toggled(bool on)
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
        spacing: 2
        Layout.fillWidth: true
        // Spoken by the control, with the detail as its description.
        Text { Accessible.ignored: true; text: row.label; font.pixelSize: 13; color: row.enabled ? T.c.ink : T.c.muted; Layout.fillWidth: true; wrapMode: Text.Wrap }
        Text { Accessible.ignored: true; visible: row.detail.length > 0; text: row.detail; font.pixelSize: 11; color: T.c.muted; Layout.fillWidth: true; wrapMode: Text.Wrap }
    }
    Switch {
        objectName: row.objectNameForControl
        enabled: row.enabled
        checked: row.checked
        onToggled: row.toggled(checked)
        Accessible.name: row.label
        Accessible.description: row.description
    }
    }
}
