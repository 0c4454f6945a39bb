import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

AbstractButton {
    id: row
    Accessible.onPressAction: if (enabled) clicked()
    FocusRing {}
    property string title
    signal triggered()
    Layout.fillWidth: true
    implicitHeight: label.implicitHeight + 16
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.MenuItem
    Accessible.name: title
    onClicked: triggered()
    background: Rectangle { radius: 6; color: row.hovered ? Qt.rgba(T.c.ink.r, T.c.ink.g, T.c.ink.b, 0.08) : "transparent" }
    contentItem: Text { id: label; text: row.title; font.pixelSize: 13; color: T.c.ink; leftPadding: 12; rightPadding: 12; verticalAlignment: Text.AlignVCenter }
}
