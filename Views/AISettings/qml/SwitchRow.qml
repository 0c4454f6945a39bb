import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// A settings row with an icon, a name, a detail line and a switch.
RowLayout {
    id: row
    property string icon
    property string name
    property string detail
    property bool checked
    property bool switchEnabled: true
    signal toggled(bool on)
    Layout.fillWidth: true
    spacing: 12
    Icon { name: row.icon; size: 16; color: T.c.muted }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Text { text: row.name; font.pixelSize: 13; color: T.c.ink }
        Text { visible: row.detail.length > 0; text: row.detail; font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
    }
    Switch {
        objectName: "switch_" + row.name
        checked: row.checked
        enabled: row.switchEnabled
        onToggled: { row.toggled(checked); checked = Qt.binding(() => row.checked) }
        Accessible.name: row.name
        Accessible.description: row.detail
    }
}
