import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

ColumnLayout {
    id: block
    property var status
    property var vm
    readonly property string phase: status.phase || "idle"
    spacing: 0

    ColumnLayout {
        Layout.fillWidth: true
        Layout.margins: 8
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        spacing: 6
        Text {
            visible: block.phase !== "complete" && block.phase !== "error" && block.phase !== "idle" && block.phase !== "deviceConnected"
            text: block.status.taskDescription || ""
            font.pixelSize: 12
            color: block.phase === "pendingConfig" ? T.orange : T.c.ink
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Text { visible: block.phase === "complete"; text: block.status.taskDescription || ""; color: T.c.success; font.pixelSize: 13; wrapMode: Text.Wrap; Layout.fillWidth: true }
        // What failed, as the step that failed put it (a translation, a file import…).
        Text { visible: block.phase === "error"; text: block.status.taskDescription || T.t("转写失败"); color: T.c.destructive; font.pixelSize: 13; wrapMode: Text.Wrap; Layout.fillWidth: true }
        Button {
            visible: block.phase === "pendingConfig"
            objectName: "goToSettings"
            text: T.t("前往设置")
            highlighted: true
            onClicked: block.vm.goToSettings()
            Accessible.name: text
        }
        Text { visible: block.phase === "transcribing" && !!block.status.stallLine; text: block.status.stallLine || ""; font.pixelSize: 11; color: T.orange; wrapMode: Text.Wrap; Layout.fillWidth: true }
        ProgressBar {
            visible: ["copying", "slicing", "saving", "transcribing"].indexOf(block.phase) >= 0
            from: 0; to: 1; value: block.status.progress || 0
            Layout.fillWidth: true
            Accessible.name: block.status.taskDescription || ""
            Accessible.description: Math.round(Math.max(0, Math.min(1, block.status.progress || 0)) * 100) + "%"
        }
        Text { visible: (block.phase === "transcribing" || block.phase === "error") && !!block.status.sliceLine; text: block.status.sliceLine || ""; font.pixelSize: 11; color: T.c.muted }
        Text {
            visible: (block.phase === "transcribing" || block.phase === "error") && !!block.status.currentSliceFile
            text: T.t("源文件: {0}", [block.status.currentSliceFile || ""]); font.pixelSize: 10; color: T.c.muted; elide: Text.ElideMiddle; Layout.fillWidth: true
        }
        Text {
            visible: (block.phase === "transcribing" || block.phase === "error") && !!block.status.lastProcessedFile
            text: T.t(block.phase === "error" ? "出错切片文件: {0}" : "当前切片文件: {0}", [block.status.lastProcessedFile || ""]); font.pixelSize: 10; color: T.c.muted; elide: Text.ElideMiddle; Layout.fillWidth: true
        }
        Text { visible: block.phase === "error" && !!block.status.errorMessage; text: block.status.errorMessage || ""; font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
        AbstractButton {
            Accessible.onPressAction: if (enabled) clicked()
            FocusRing {}
            visible: block.phase === "complete" && block.status.isTranscriptFile === true
            objectName: "openOutputFolder"
            contentItem: Text { text: T.t("打开文稿文件夹"); font.pixelSize: 11; color: T.blue }
            Accessible.role: Accessible.Button
            Accessible.name: T.t("打开文稿文件夹")
            onClicked: block.vm.openOutputFolder()
        }
    }
    AbstractButton {
        Accessible.onPressAction: if (enabled) clicked()
        FocusRing {}
        visible: block.status.showsCancelButton === true
        objectName: "cancelProcessing"
        Layout.fillWidth: true
        implicitHeight: 30
        hoverEnabled: true
        Accessible.role: Accessible.Button
        Accessible.name: T.t("取消当前处理")
        onClicked: block.vm.cancelProcessing()
        contentItem: RowLayout {
            spacing: 8
            Icon { name: "xmark.circle"; size: 14; color: T.c.destructive; Layout.leftMargin: 12 }
            Text { text: T.t("取消当前处理"); font.pixelSize: 13; color: T.c.destructive; Layout.fillWidth: true }
        }
    }
}
