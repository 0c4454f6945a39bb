import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

AbstractButton {
    id: picker
    Accessible.onPressAction: if (enabled) clicked()
    FocusRing {}
    property var vm
    objectName: "microphonePicker"
    implicitHeight: content.implicitHeight + 16
    hoverEnabled: true
    Accessible.role: Accessible.ButtonMenu
    Accessible.name: T.t("选择麦克风")
    Accessible.description: vm.microphoneLabel
    onClicked: menu.popup(picker, 0, picker.height)
    background: Rectangle { radius: 6; color: picker.hovered ? Qt.rgba(T.c.ink.r, T.c.ink.g, T.c.ink.b, 0.08) : "transparent" }
    contentItem: RowLayout {
        id: content
        spacing: 8
        Icon { name: "mic"; size: 14; color: T.c.ink; Layout.leftMargin: 12 }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text { text: T.t("选择麦克风"); font.pixelSize: 13; color: T.c.ink }
            Text { objectName: "microphoneLabel"; text: picker.vm.microphoneLabel; font.pixelSize: 11; color: T.c.muted; elide: Text.ElideRight; Layout.fillWidth: true }
        }
        Icon { name: "chevron.right"; size: 10; color: T.c.muted; Layout.rightMargin: 12 }
    }
    Menu {
        id: menu
        Repeater {
            model: picker.vm.microphoneItems
            MenuItem {
                text: modelData.text + (modelData.checked ? "  ✓" : "")
                Accessible.name: modelData.text
                onTriggered: picker.vm.chooseMicrophone(modelData.uid)
            }
        }
    }
}
