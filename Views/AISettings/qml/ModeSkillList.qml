import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Environment
import Brintovale.Common

// The prompts of one mode: one active at a time; custom prompts open their sheet.
ColumnLayout {
    id: list
    property var vm
    Layout.fillWidth: true
    spacing: 12

    RowLayout {
        Layout.fillWidth: true
        Text { text: T.t("提示词"); font.pixelSize: 14; font.weight: Font.DemiBold; color: T.c.muted; Layout.fillWidth: true }
        ToolbarButton { objectName: "addPromptButton"; text: T.t("添加自定义提示词"); onClicked: list.vm.openAddSheet() }
    }
    PreferencesGroup {
        Repeater {
            model: list.vm ? list.vm.rows : []
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 12
                RowSeparator { visible: index > 0 }
                RowLayout {
                    objectName: "promptRow_" + modelData.title
                    Layout.fillWidth: true
                    Layout.minimumHeight: 36
                    spacing: 12
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text { text: modelData.title; font.pixelSize: 13; color: T.c.ink }
                        Text { visible: modelData.description.length > 0; text: modelData.description; font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        TapHandler { onTapped: list.vm.choose(modelData.id) }
                    }
                    ToolbarButton { visible: modelData.editable; text: T.t("编辑"); onClicked: list.vm.openDetail(modelData.id) }
                    RadioButton { checked: modelData.selected; onClicked: list.vm.choose(modelData.id); Accessible.name: modelData.title }
                }
            }
        }
    }
    Text { text: T.t("一次使用一个提示词。选择自定义项会替换默认项。"); font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }

    Popup {
        id: sheet
        readonly property var s: list.vm ? list.vm.sheet : ({})
        visible: s.kind === "add" || s.kind === "detail"
        modal: true
        focus: true
        closePolicy: Popup.NoAutoClose
        parent: Overlay.overlay
        anchors.centerIn: Overlay.overlay
        width: 560
        padding: 24
        SheetName { sheet: sheet; name: sheet.s.title || "" }
        onVisibleChanged: if (visible) {
            nameField.text = s.name || ""
            descriptionField.text = s.description || ""
            promptEditor.text = s.systemPrompt || ""
            editorBox.height = 150
        }
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }
        background: Rectangle { color: T.c.canvas; radius: 12; border.color: T.c.line }
        // Escape closes the sheet wherever the keyboard focus is in the window, also
        // before a field has taken it.
        Shortcut {
            sequences: [StandardKey.Cancel]
            enabled: sheet.visible
            context: Qt.WindowShortcut
            onActivated: list.vm.closeSheet()
        }
        contentItem: ColumnLayout {
            spacing: 16
            DialogHeader { title: sheet.s.title || ""; onCloseRequested: list.vm.closeSheet() }
            PreferencesGroup {
                ColumnLayout {
                    spacing: 4; Layout.fillWidth: true
                    Text { text: T.t("名称"); font.pixelSize: 11; color: T.c.muted }
                    TextField { id: nameField; objectName: "promptName"; Layout.fillWidth: true; placeholderText: T.t("例如：会议纪要整理") }
                }
                ColumnLayout {
                    spacing: 4; Layout.fillWidth: true
                    Text { text: T.t("描述"); font.pixelSize: 11; color: T.c.muted }
                    TextField { id: descriptionField; Layout.fillWidth: true; placeholderText: T.t("一句话说明这个提示词做什么") }
                }
                ColumnLayout {
                    spacing: 4; Layout.fillWidth: true
                    Text { text: T.t("系统提示词"); font.pixelSize: 11; color: T.c.muted }
                    Item {
                        id: editorBox
                        Layout.fillWidth: true
                        height: 150
                        implicitHeight: height
                        ScrollView {
                            anchors.fill: parent
                            TextArea {
                                id: promptEditor; objectName: "promptEditor"; font.pixelSize: 13; wrapMode: TextEdit.Wrap; bottomPadding: 12
                                // Tab goes on to the next control: no tab characters in this text.
                                Keys.onTabPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                                Keys.onBacktabPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                            }
                        }
                        Rectangle {
                            width: 24; height: 24; radius: 4
                            anchors.right: parent.right; anchors.bottom: parent.bottom
                            color: "transparent"
                            Text { anchors.centerIn: parent; text: "⋰"; color: T.c.muted }
                            Accessible.role: Accessible.Slider
                            Accessible.name: T.t("调整提示词输入框高度")
                            // From the keyboard: Up and Down change the height in steps.
                            activeFocusOnTab: true
                            readonly property bool visualFocus: activeFocus
                            Keys.onUpPressed: editorBox.height = Math.max(150, editorBox.height - 40)
                            Keys.onDownPressed: editorBox.height = Math.min(sheet.s.editorMaximum || 320, editorBox.height + 40)
                            FocusRing { cornerRadius: 4 }
                            DragHandler {
                                property real startHeight: 0
                                target: null
                                yAxis.enabled: true; xAxis.enabled: false
                                onActiveChanged: if (active) startHeight = editorBox.height
                                onTranslationChanged: if (active) editorBox.height = Math.max(150, Math.min(sheet.s.editorMaximum || 320, startHeight + translation.y))
                            }
                        }
                    }
                    Text { visible: sheet.s.translateHint === true; text: T.t("使用 {{targetLanguage}} 作为目标语言占位符"); font.pixelSize: 10; color: T.c.muted }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                ToolbarButton { visible: sheet.s.kind === "detail"; role: "destructive"; text: T.t("删除提示词"); onClicked: list.vm.requestDelete() }
                Item { Layout.fillWidth: true }
                ToolbarButton { text: T.t("取消"); onClicked: list.vm.closeSheet() }
                ToolbarButton {
                    objectName: "savePromptButton"
                    role: "primary"
                    text: T.t("保存")
                    enabled: !!(nameField.text.replace(/^[\s\t]+|[\s\t]+$/g, "").length > 0 && promptEditor.text.trim().length > 0)
                    onClicked: list.vm.saveSheet(nameField.text, descriptionField.text, promptEditor.text)
                }
            }
        }
    }
    ConfirmationSheet {
        presented: !!(list.vm && list.vm.sheet.deleteConfirm === true)
        title: T.t("删除提示词")
        message: list.vm ? (list.vm.sheet.deleteMessage || "") : ""
        actions: [{ text: T.t("取消"), role: "cancel" }, { text: T.t("删除"), role: "destructive" }]
        onTriggered: (index) => index === 0 ? list.vm.cancelDelete() : list.vm.confirmDelete()
        onDismissed: list.vm.cancelDelete()
    }
}
