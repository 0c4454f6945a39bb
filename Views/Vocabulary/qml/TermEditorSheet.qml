import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Environment

// Adding a term by hand: trimmed, at most 80 characters, refused when the
// dictionary holds it already (a learned candidate still pending is adopted).
Popup {
    id: sheet
    property var theme: null
    property QtObject pageModel
    signal accepted(string text)
    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, Overlay.overlay ? Overlay.overlay.width - 32 : 440)
    padding: 24
    SheetName { sheet: sheet; name: sheet.t("添加词条") }
    readonly property var state: pageModel ? pageModel.editorState(field.text) : ({})

    function openFresh() { field.text = ""; open(); field.forceActiveFocus() }
    function t(key, args) { return pageModel.language, pageModel.tr(key, args || []) } // follows a language switch

    VocabularyColors { id: colors; theme: sheet.theme }
    background: Rectangle { color: colors.canvas; radius: 14; border.color: colors.line }

    ColumnLayout {
        width: parent.width
        spacing: 22
        RowLayout {
            Layout.fillWidth: true
            Text { text: sheet.t("添加词条"); font.pixelSize: 20; font.family: "serif"; color: colors.ink }
            Item { Layout.fillWidth: true }
            ToolButton { text: "\u2715"; Accessible.name: sheet.t("关闭"); onClicked: sheet.close() }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            TextField {
                id: field
                objectName: "termField"
                Layout.fillWidth: true
                placeholderText: sheet.t("输入词条")
                onAccepted: if (sheet.state.canSave) sheet.accepted(sheet.state.trimmed)
                Keys.onEscapePressed: sheet.close()
            }
            RowLayout {
                Layout.fillWidth: true
                Text { visible: sheet.state.duplicate === true; text: sheet.t("该词条已存在"); color: colors.destructive; font.pixelSize: 11 }
                Item { Layout.fillWidth: true }
                Text {
                    objectName: "counter"
                    text: sheet.state.counter || "0/80"
                    color: sheet.state.overLimit ? colors.destructive : colors.muted
                    font.pixelSize: 11
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button { text: sheet.t("取消"); onClicked: sheet.close() }
            Button {
                objectName: "addButton"
                text: sheet.t("添加")
                highlighted: true
                enabled: sheet.state.canSave === true
                onClicked: sheet.accepted(sheet.state.trimmed)
            }
        }
    }
}
