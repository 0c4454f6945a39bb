import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The models of file transcription: the recognition language and the main model,
// then the two companion models with download and a confirmed delete.
ColumnLayout {
    id: root
    property var model
    readonly property var p: model ? model.panel : ({})
    spacing: 24

    component StatusControl: RowLayout {
        property var c: ({})
        signal acted()
        spacing: 8
        BusyIndicator { visible: c.phase === "checking"; running: visible; implicitWidth: 16; implicitHeight: 16 }
        ColumnLayout {
            visible: c.phase === "downloading"
            spacing: 4
            Label { text: c.text || ""; font.pixelSize: 11; color: "#6b6b6f"; Layout.alignment: Qt.AlignRight }
            ProgressBar { from: 0; to: 1; value: c.progress || 0; implicitWidth: 100 }
        }
        Label {
            visible: !!(c.phase !== "downloading" && (c.text || "").length > 0)
            text: c.text || ""
            font.pixelSize: 12
            color: c.phase === "installed" ? "#2e7d32" : (c.phase === "checking" || c.phase === "duplicates") ? "#6b6b6f" : "#b26a00"
        }
        Button { visible: (c.button || "").length > 0; text: c.button || ""; onClicked: parent.acted() }
    }

    GroupBox {
        Layout.fillWidth: true
        title: qsTr("语音识别")
        ColumnLayout {
            width: parent.width
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Label { text: qsTr("将语音转为文字"); font.weight: Font.Medium; Layout.fillWidth: true }
                StatusControl { objectName: "mainModelControl"; c: root.p.main ? (root.p.main.control || ({})) : ({}); onActed: root.model.mainAction() }
            }
            Label { text: root.p.main ? root.p.main.line : ""; font.pixelSize: 12; color: "#6b6b6f" }
            Label {
                visible: !!(root.p.main && root.p.main.control && root.p.main.control.caption.length > 0)
                text: root.p.main && root.p.main.control ? root.p.main.control.caption : ""
                color: "#c62828"; font.pixelSize: 12; wrapMode: Text.Wrap; Layout.fillWidth: true
            }
            RowLayout {
                Layout.fillWidth: true
                Label { text: qsTr("识别语言"); Layout.fillWidth: true }
                ComboBox {
                    model: root.p.languages || []
                    textRole: "text"; valueRole: "value"
                    currentIndex: { const o = root.p.languages || []; for (let i = 0; i < o.length; ++i) if (o[i].value === root.p.language) return i; return -1 }
                    onActivated: (index) => root.model.setLanguage(root.p.languages[index].value)
                }
            }
            Button { text: qsTr("管理共享模型…"); onClicked: root.model.manageSharedModels() }
            Label { text: qsTr("此识别模型与语言设置也用于设备转写；模型下载与删除在共享模型设置中同步。"); font.pixelSize: 12; color: "#6b6b6f"; wrapMode: Text.Wrap; Layout.fillWidth: true }
        }
    }

    GroupBox {
        visible: (root.p.companions || []).length > 0
        Layout.fillWidth: true
        title: qsTr("时间与说话人")
        ColumnLayout {
            width: parent.width
            spacing: 12
            Repeater {
                model: root.p.companions || []
                ColumnLayout {
                    objectName: "companionRow_" + modelData.raw
                    Layout.fillWidth: true
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Label { text: modelData.title; font.weight: Font.Medium }
                            Label { text: modelData.summary; font.pixelSize: 12; color: "#6b6b6f" }
                        }
                        StatusControl { c: modelData.control; onActed: root.model.downloadCompanion(modelData.raw) }
                        Button {
                            visible: modelData.control.phase === "installed"
                            text: qsTr("删除")
                            enabled: (root.p.deletionReason || "").length === 0
                            ToolTip.visible: hovered
                            ToolTip.text: modelData.deleteHelp
                            Accessible.name: modelData.deleteLabel
                            onClicked: root.model.requestDelete(modelData.raw)
                        }
                    }
                    Label { text: modelData.line; font.pixelSize: 12; color: "#6b6b6f" }
                    Label {
                        visible: modelData.control.caption.length > 0
                        text: modelData.control.caption
                        font.pixelSize: 12; wrapMode: Text.Wrap; Layout.fillWidth: true
                        color: modelData.control.captionStyle === "destructive" ? "#c62828" : modelData.control.captionStyle === "warning" ? "#b26a00" : "#6b6b6f"
                    }
                    Rectangle { visible: index < (root.p.companions || []).length - 1; Layout.fillWidth: true; implicitHeight: 1; color: "#1a1d1d1f" }
                }
            }
            Label { visible: (root.p.deletionReason || "").length > 0; text: root.p.deletionReason || ""; font.pixelSize: 12; color: "#6b6b6f"; wrapMode: Text.Wrap; Layout.fillWidth: true }
        }
    }

    Dialog {
        parent: Overlay.overlay
        anchors.centerIn: Overlay.overlay
        visible: root.p.deletePending === true
        modal: true
        title: root.p.deleteTitle || ""
        Label { text: root.p.deleteMessage || ""; wrapMode: Text.Wrap; width: 420 }
        footer: DialogButtonBox {
            Button { text: qsTr("取消"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: qsTr("删除"); DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: root.model.confirmDelete()
        onRejected: root.model.cancelDelete()
    }
}
