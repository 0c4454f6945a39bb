import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Environment

// One entry: rename it, set its pronoun rule, see the last ten corrections.
Popup {
    id: sheet
    property var theme: null
    property QtObject pageModel
    property var entry: ({})
    property string editedTerm: ""
    signal deleteRequested(var entry)
    modal: true
    // Takes the keyboard when it opens: Tab stays in it and Escape closes it.
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(500, Overlay.overlay ? Overlay.overlay.width - 32 : 500)
    padding: 24
    SheetName { sheet: sheet; name: sheet.t("术语详情") }

    function openFor(id) {
        entry = pageModel.detail(id)
        editedTerm = entry.term
        pronounBox.currentIndex = Math.max(0, entry.pronounOptions.findIndex(o => o.value === entry.pronoun))
        open()
        detailTerm.forceActiveFocus()
    }
    function t(key, args) { return pageModel.language, pageModel.tr(key, args || []) } // follows a language switch

    VocabularyColors { id: colors; theme: sheet.theme }
    background: Rectangle { color: colors.canvas; radius: 14; border.color: colors.line }

    ColumnLayout {
        width: parent.width
        spacing: 22
        RowLayout {
            Layout.fillWidth: true
            Text { text: sheet.t("术语详情"); font.pixelSize: 20; font.family: "serif"; color: colors.ink }
            Item { Layout.fillWidth: true }
            ToolButton { text: "\u2715"; Accessible.name: sheet.t("关闭"); onClicked: sheet.close() }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(340, details.implicitHeight)
            ColumnLayout {
                id: details
                width: sheet.availableWidth
                spacing: 12
                Text { text: sheet.t("正确词"); color: colors.muted; font.pixelSize: 11 }
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        id: detailTerm
                        objectName: "detailTerm"
                        Layout.fillWidth: true
                        placeholderText: sheet.t("正确词")
                        text: sheet.editedTerm
                        onTextEdited: sheet.editedTerm = text
                    }
                    Button {
                        visible: sheet.pageModel && sheet.pageModel.canSaveTerm(sheet.entry.term || "", sheet.editedTerm)
                        text: sheet.t("保存")
                        highlighted: true
                        onClicked: { sheet.pageModel.renameEntry(sheet.entry.id, sheet.editedTerm); sheet.close() }
                    }
                }
                Text { text: sheet.t("关联代词"); color: colors.muted; font.pixelSize: 11 }
                ComboBox {
                    id: pronounBox
                    model: sheet.entry.pronounOptions || []
                    textRole: "label"
                    onActivated: index => {
                        const value = sheet.entry.pronounOptions[index].value
                        if (value !== sheet.entry.pronoun) {
                            sheet.pageModel.setPronoun(sheet.entry.id, value)
                            sheet.entry.pronoun = value
                        }
                    }
                }
                Text { text: sheet.entry.historyHeading || ""; color: colors.muted; font.pixelSize: 11 }
                Repeater {
                    model: sheet.entry.history || []
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 8
                        Rectangle {
                            implicitWidth: asr.implicitWidth + 12; implicitHeight: asr.implicitHeight + 4; radius: 4
                            color: Qt.rgba(0.78, 0.26, 0.18, 0.1)
                            Text { id: asr; anchors.centerIn: parent; text: modelData.asr; font.pixelSize: 12; font.weight: Font.Medium }
                        }
                        Text { text: "→"; color: colors.muted; font.pixelSize: 11 }
                        Rectangle {
                            implicitWidth: term.implicitWidth + 12; implicitHeight: term.implicitHeight + 4; radius: 4
                            color: Qt.rgba(0.18, 0.54, 0.3, 0.1)
                            Text { id: term; anchors.centerIn: parent; text: sheet.entry.term; font.pixelSize: 12; font.weight: Font.Medium }
                        }
                        Item { Layout.fillWidth: true }
                        Text { visible: modelData.app !== ""; text: modelData.app; color: colors.muted; font.pixelSize: 10 }
                    }
                }
                Text { text: sheet.entry.created || ""; color: colors.muted; font.pixelSize: 11 }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                text: sheet.t("删除此词条")
                onClicked: sheet.deleteRequested(sheet.entry)
            }
            Item { Layout.fillWidth: true }
            Button { text: sheet.t("关闭"); onClicked: sheet.close() }
        }
    }
}
