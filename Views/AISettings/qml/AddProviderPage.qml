import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

// Adds or edits one language-model provider of the user's own.
Item {
    id: root
    property var vm
    readonly property var f: vm ? vm.form : ({})

    // Called before the form goes (see the page that holds it).
    function emptyPickers() { typePicker.model = undefined }

    component FieldRow: RowLayout {
        property string label
        // The field is named by the label: a screen reader hears it there, and a
        // second object of that name would stand in front of the field.
        property bool labelsControl: false
        default property alias control: holder.data
        Layout.fillWidth: true
        spacing: 16
        // Spoken as itself otherwise (settings of its own keep the drawn-text pass away).
        Text { Accessible.ignored: parent.labelsControl; Accessible.role: Accessible.StaticText; Accessible.name: text; text: parent.label; font.pixelSize: 13; color: T.c.ink; Layout.preferredWidth: 100 }
        Item { id: holder; Layout.fillWidth: true; implicitHeight: childrenRect.height }
    }

    PreferencesPage {
        anchors.fill: parent
        title: root.f.title || ""
        subtitle: T.t("配置 AI 供应商连接信息。")
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            ToolbarButton {
                objectName: "saveProviderButton"
                role: "primary"
                text: root.f.saveTitle || ""
                enabled: root.f.complete === true
                onClicked: root.vm.save()
            }
        }
        Text {
            objectName: "providerSaveError"
            visible: !!root.f.saveError
            text: root.f.saveError || ""
            textFormat: Text.PlainText
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            color: "red"
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        PreferencesGroup {
            header: T.t("基本信息")
            FieldRow {
                label: T.t("渠道名称")
                labelsControl: true
                TextField { objectName: "providerName"; width: parent.width; text: root.vm.name; placeholderText: T.t("例如: My Anthropic"); onTextEdited: root.vm.name = text; Accessible.name: T.t("渠道名称") }
            }
            FieldRow {
                label: T.t("供应商类型")
                ComboBox {
                    id: typePicker
                    objectName: "providerType"
                    width: Math.min(240, parent.width)
                    model: root.vm.types
                    textRole: "text"; valueRole: "value"
                    currentIndex: { for (let i = 0; i < root.vm.types.length; ++i) if (root.vm.types[i].value === root.vm.type) return i; return -1 }
                    onActivated: (index) => root.vm.type = root.vm.types[index].value
                }
            }
            FieldRow {
                label: "Base URL"
                labelsControl: true
                TextField { objectName: "providerBaseURL"; width: parent.width; text: root.vm.baseURL; placeholderText: root.f.baseURLPlaceholder || ""; onTextEdited: root.vm.baseURL = text; Accessible.name: "Base URL" }
            }
            FieldRow {
                label: "API Key"
                TextField { objectName: "providerApiKey"; property bool secret: true; property string secretName: "API key"; Component.onCompleted: Env.keepSecretFromAssistiveTools(this); width: parent.width; text: root.vm.apiKey; echoMode: TextInput.Password; placeholderText: T.t("输入 API Key"); onTextEdited: root.vm.apiKey = text; Accessible.name: "API key"; Accessible.description: placeholderText }
            }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                FieldRow {
                    label: root.f.modelLabel || ""
                    TextField { objectName: "providerModel"; width: parent.width; text: root.vm.model; placeholderText: root.f.modelHint || ""; onTextEdited: root.vm.model = text; Accessible.name: T.t("模型名称"); Accessible.description: placeholderText }
                }
                Text { visible: root.f.doubaoHint === true; text: T.t("填入推理接入点 ID（ep-xxx）或模型名称（doubao-xxx）均可。"); font.pixelSize: 11; color: T.c.muted }
                Text {
                    visible: !!root.f.docURL
                    Layout.alignment: Qt.AlignRight
                    text: "<a href=\"" + (root.f.docURL || "") + "\">↗ " + (root.f.docLabel || "") + "</a>"
                    textFormat: Text.StyledText
                    font.pixelSize: 11
                    linkColor: T.blue
                    onLinkActivated: (link) => Qt.openUrlExternally(link)
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "providerTestResult"
                    visible: !!root.f.result
                    text: root.f.result ? (root.f.result.success ? "✓ " : "✕ ") + root.f.result.text : ""
                    color: root.f.result && root.f.result.success ? T.green : "red"
                    font.pixelSize: 11
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    ToolTip.visible: !!(resultHover.hovered && root.f.result && !root.f.result.success)
                    ToolTip.text: root.f.result ? root.f.result.text : ""
                    HoverHandler { id: resultHover }
                }
                Item { Layout.fillWidth: !root.f.result }
                ToolbarButton {
                    objectName: "testConnectionButton"
                    text: root.f.testing ? "…" : "⚡ " + T.t("测试连接")
                    enabled: root.f.canTest === true
                    Accessible.description: root.f.result ? root.f.result.text : ""
                    onClicked: root.vm.testConnection()
                }
            }
        }
        ToolbarButton {
            visible: !!(root.vm.isEditing && root.vm.canDelete)
            role: "destructive"
            text: T.t("删除模型供应商")
            onClicked: root.vm.requestDelete()
        }
    }
    Shortcut { sequences: ["Return", "Enter"]; enabled: root.f.complete === true; onActivated: root.vm.save() }
    ConfirmationSheet {
        presented: root.f.showDeleteConfirm === true
        title: T.t("删除模型供应商")
        message: root.f.deleteMessage || ""
        actions: [{ text: T.t("取消"), role: "cancel" }, { text: T.t("删除"), role: "destructive" }]
        onTriggered: (index) => index === 0 ? root.vm.cancelDelete() : root.vm.confirmDelete()
        onDismissed: root.vm.cancelDelete()
    }
}
