import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

// The models of file transcription: the recognition language and the main model,
// then the two companion models with download and a confirmed delete.
ColumnLayout {
    id: root
    property var model
    readonly property var p: model ? model.panel : ({})
    spacing: 24

    // A row's state at its trailing end: a spinner, the download bar, a status text, its button.
    component StatusControl: RowLayout {
        property var c: ({})
        // What is downloading: the progress bar's name for a screen reader.
        property string modelName
        signal acted()
        spacing: 8
        Layout.fillWidth: false // at the row's trailing end, as wide as it needs
        BusyIndicator { visible: c.phase === "checking"; running: visible; implicitWidth: 16; implicitHeight: 16 }
        ColumnLayout {
            visible: c.phase === "downloading"
            spacing: 4
            Text { text: c.text || ""; font.pixelSize: 11; color: T.c.muted; Layout.alignment: Qt.AlignRight }
            ProgressBar { from: 0; to: 1; value: c.progress || 0; implicitWidth: 120; Accessible.name: modelName; Accessible.description: c.text || "" }
        }
        Text {
            objectName: "statusText"
            visible: !!(c.phase !== "downloading" && (c.text || "").length > 0)
            text: c.text || ""
            font.pixelSize: 12
            color: c.phase === "installed" ? T.green : (c.phase === "checking" || c.phase === "duplicates") ? T.c.muted : T.orange
        }
        ToolbarButton {
            objectName: "statusButton"
            visible: (c.button || "").length > 0
            text: c.button || ""
            font.pixelSize: 12
            onClicked: parent.acted()
        }
    }

    PreferencesGroup {
        header: T.t("语音识别")
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { text: T.t("将语音转为文字"); font.pixelSize: 13; font.weight: Font.Medium; color: T.c.ink }
                Text { text: root.p.main ? root.p.main.line : ""; font.pixelSize: 11; color: T.c.muted }
            }
            StatusControl {
                objectName: "mainModelControl"
                c: root.p.main ? (root.p.main.control || ({})) : ({})
                modelName: T.t("将语音转为文字")
                onActed: root.model.mainAction()
            }
        }
        Text {
            visible: !!(root.p.main && root.p.main.control && root.p.main.control.caption.length > 0)
            text: root.p.main && root.p.main.control ? root.p.main.control.caption : ""
            color: T.c.destructive
            font.pixelSize: 11
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowSeparator { opacity: 0.6 }
        PickerRow {
            label: T.t("识别语言")
            objectNameForControl: "languagePicker"
            options: root.p.languages || []
            value: root.p.language
            onChosen: (value) => root.model.setLanguage(value)
        }
        RowSeparator { opacity: 0.6 }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Text {
                text: T.t("此识别模型与语言设置也用于设备转写；模型下载与删除在共享模型设置中同步。")
                font.pixelSize: 11
                color: T.c.muted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            ToolbarButton {
                objectName: "manageSharedModels"
                text: T.t("管理共享模型…")
                onClicked: root.model.manageSharedModels()
            }
        }
    }

    PreferencesGroup {
        visible: (root.p.companions || []).length > 0
        header: T.t("时间与说话人")
        Repeater {
            model: root.p.companions || []
            ColumnLayout {
                objectName: "companionRow_" + modelData.raw
                // A screen reader says at the row what is wrong with a refused copy.
                Accessible.role: Accessible.Grouping
                Accessible.name: modelData.title
                Accessible.description: modelData.control.phase === "reinstall" ? modelData.control.caption : ""
                Layout.fillWidth: true
                spacing: 8
                RowSeparator { visible: index > 0; opacity: 0.6 }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text { text: modelData.title; font.pixelSize: 13; font.weight: Font.Medium; color: T.c.ink }
                        Text { text: modelData.summary; font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        Text { text: modelData.line; font.pixelSize: 11; color: T.c.muted }
                    }
                    StatusControl { c: modelData.control; modelName: modelData.title; onActed: root.model.downloadCompanion(modelData.raw) }
                    ToolbarButton {
                        objectName: "deleteCompanion_" + modelData.raw
                        visible: modelData.control.phase === "installed"
                        role: "destructive"
                        text: T.t("删除")
                        font.pixelSize: 12
                        enabled: (root.p.deletionReason || "").length === 0
                        ToolTip.visible: hovered
                        ToolTip.text: modelData.deleteHelp
                        Accessible.name: modelData.deleteLabel
                        onClicked: root.model.requestDelete(modelData.raw)
                    }
                }
                Text {
                    visible: modelData.control.caption.length > 0
                    text: modelData.control.caption
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    color: modelData.control.captionStyle === "destructive" ? T.c.destructive
                           : modelData.control.captionStyle === "warning" ? T.orange : T.c.muted
                }
            }
        }
        Text {
            visible: (root.p.deletionReason || "").length > 0
            text: root.p.deletionReason || ""
            font.pixelSize: 11
            color: T.c.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    ConfirmationSheet {
        objectName: "deleteConfirmation"
        presented: root.p.deletePending === true
        title: root.p.deleteTitle || ""
        message: root.p.deleteMessage || ""
        actions: [{ text: T.t("取消"), role: "cancel" }, { text: T.t("删除"), role: "destructive" }]
        onTriggered: (index) => index === 0 ? root.model.cancelDelete() : root.model.confirmDelete()
        onDismissed: root.model.cancelDelete()
    }
}
