import QtQuick

// The mode label above the bottom capsule: the translation target with its
// language picker, or who answers an Ask Anything request. Nothing for dictation.
Item {
    id: tooltip
    property var hud
    property var view
    readonly property string mode: hud.mode
    visible: mode !== "dictate"
    // Laid out only while the panel is on screen or about to be (see the capsule's content).
    readonly property bool onScreen: hud.isWindowVisible || Window.visibility !== Window.Hidden
    implicitWidth: visible ? label.width : 0
    implicitHeight: visible ? label.height : 0
    // Drawn beyond the label: the HUD's window makes room for it while it is open.
    property alias picker: picker

    Rectangle {
        id: label
        width: row.implicitWidth + 20
        height: row.implicitHeight + 10
        radius: 6
        color: Qt.rgba(0, 0, 0, 0.65)
        Row {
            id: row
            anchors.centerIn: parent
            spacing: tooltip.mode === "translate" ? 2 : 4
            // Spoken by the dropdown's name: on its own it would be found in the
            // dropdown's stead, beside where a click opens the list.
            Text {
                Accessible.ignored: true
                visible: tooltip.mode === "translate"
                text: visible && tooltip.onScreen ? tooltip.view.tr("翻译为：") : ""
                color: Qt.rgba(1, 1, 1, 0.85); font.pixelSize: 11; font.weight: Font.Medium
                anchors.verticalCenter: parent.verticalCenter
            }
            Item {
                id: dropdown
                objectName: "languageDropdown"
                Accessible.role: Accessible.ComboBox
                Accessible.name: tooltip.view.tr("翻译为：") + " " + tooltip.view.modeTooltipLabel
                Accessible.onPressAction: tooltip.view.showLanguagePicker = !tooltip.view.showLanguagePicker
                visible: tooltip.mode === "translate"
                width: dropRow.implicitWidth; height: dropRow.implicitHeight
                anchors.verticalCenter: parent.verticalCenter
                Row {
                    id: dropRow
                    spacing: 3
                    Text { text: visible && tooltip.onScreen ? tooltip.view.modeTooltipLabel : ""; color: Qt.rgba(1, 1, 1, 0.85 * 0.8); font.pixelSize: 11; font.weight: Font.DemiBold }
                    HUDIcon { width: 7; height: 7; name: "chevron.down"; lineWidth: 1.6; color: Qt.rgba(1, 1, 1, 0.85); anchors.verticalCenter: parent.verticalCenter }
                }
                MouseArea { anchors.fill: parent; onClicked: tooltip.view.showLanguagePicker = !tooltip.view.showLanguagePicker }
            }
            Text {
                visible: tooltip.mode === "askAnything"
                text: !visible || !tooltip.onScreen ? ""
                    : tooltip.view.modeTooltipLabel !== "" ? tooltip.view.modeTooltipLabel : tooltip.view.tr("AI 助手")
                color: Qt.rgba(1, 1, 1, 0.85); font.pixelSize: 11; font.weight: Font.Medium
            }
        }
    }

    // The picker opens above the label; a choice sets the run's target and closes it.
    // Its rows exist only while it is open: their names would load the CJK fonts
    // into a session that shows none otherwise.
    Rectangle {
        id: picker
        objectName: "languagePicker"
        readonly property bool open: tooltip.view.showLanguagePicker && tooltip.mode === "translate"
        visible: open
        width: 120
        height: pickerColumn.implicitHeight + 8
        x: label.width / 2 - width / 2
        y: -height - 6
        radius: 8
        color: Qt.rgba(0.13, 0.13, 0.15, 0.97)
        border.width: 0.5; border.color: Qt.rgba(1, 1, 1, 0.15)
        Column {
            id: pickerColumn
            y: 4
            width: parent.width
            Repeater {
                model: picker.open ? [{ code: "en", name: "English" }, { code: "zh", name: "中文" }, { code: "ja", name: "日本語" }] : []
                Item {
                    width: pickerColumn.width; height: 12 + nameText.implicitHeight
                    objectName: "language_" + modelData.code
                    Accessible.role: Accessible.MenuItem
                    Accessible.name: modelData.name
                    Accessible.checkable: true
                    Accessible.checked: tooltip.view.selectedLanguage === modelData.code
                    Accessible.onPressAction: tooltip.view.chooseLanguage(modelData.code)
                    Text { id: nameText; x: 10; anchors.verticalCenter: parent.verticalCenter; text: modelData.name; color: "white"; font.pixelSize: 12 }
                    HUDIcon {
                        visible: tooltip.view.selectedLanguage === modelData.code
                        anchors.right: parent.right; anchors.rightMargin: 10; anchors.verticalCenter: parent.verticalCenter
                        width: 10; height: 10; name: "checkmark"; lineWidth: 1.8; color: "#0a84ff"
                    }
                    MouseArea { anchors.fill: parent; onClicked: tooltip.view.chooseLanguage(modelData.code) }
                }
            }
        }
    }
}
