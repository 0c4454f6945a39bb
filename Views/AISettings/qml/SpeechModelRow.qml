import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The on-device speech model: present, looked for, downloading or failed, and once
// ready whether the engine is loaded; download, confirmed delete, health check.
RowLayout {
    id: r
    property var vm
    property var row: ({})
    Layout.fillWidth: true
    spacing: 12
    HoverHandler { id: hover }
    Icon { name: "waveform"; size: 16; color: T.c.muted }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        // Fills the column, so the controls after it sit at the card's end whatever shows under it.
        Text { text: T.t("Qwen3-ASR 语音转写模型"); font.pixelSize: 13; color: T.c.ink; Layout.fillWidth: true }
        Text {
            id: statusLine
            visible: r.row.status !== "ready"
            text: (r.row.status === "failed" || r.row.status === "idle" ? "⚠ " : "") + (r.row.statusText || "")
            font.pixelSize: 11
            color: r.row.status === "failed" || r.row.status === "idle" ? T.orange : T.c.muted
            wrapMode: Text.Wrap; Layout.fillWidth: true
        }
        RowLayout {
            visible: r.row.status === "ready"
            spacing: 6
            BusyIndicator { visible: r.row.engineKind === "loading"; running: visible; implicitWidth: 12; implicitHeight: 12 }
            Text {
                text: (r.row.engineKind === "ready" ? "✓ " : r.row.engineKind === "failed" ? "⚠ " : "") + (r.row.engineText || "")
                font.pixelSize: 11
                color: r.row.engineKind === "ready" ? T.c.success : r.row.engineKind === "failed" ? T.c.destructive : T.c.muted
                wrapMode: Text.Wrap
            }
            Text { text: "·"; font.pixelSize: 11; color: T.c.muted }
            AbstractButton {
                Accessible.onPressAction: if (enabled) clicked()
                FocusRing {}
                contentItem: Text { text: T.t("健康检查"); font.pixelSize: 11; color: T.c.ink }
                onClicked: r.vm.openHealthCheck()
                Accessible.role: Accessible.Button
                Accessible.name: T.t("健康检查")
            }
        }
    }
    IconButton {
        visible: !!(hover.hovered && r.row.status === "ready")
        iconName: "trash"; tint: T.c.destructive
        help: T.t("删除模型")
        Accessible.name: T.t("删除 Qwen3-ASR 模型")
        onClicked: r.vm.requestSpeechModelDelete()
    }
    RowLayout {
        visible: r.row.control === "progress" || r.row.control === "preparing"
        spacing: 6
        ProgressBar {
            visible: r.row.control === "progress"; from: 0; to: 1; value: r.row.progress || 0; implicitWidth: 80
            Accessible.name: T.t("下载进度")
            // This Qt gives a progress bar no value a screen reader can read: it says
            // how far it is in words.
            Accessible.description: r.row.percent || ""
        }
        BusyIndicator { visible: r.row.control === "preparing"; running: visible; implicitWidth: 16; implicitHeight: 16 }
        Text { text: r.row.control === "progress" ? (r.row.percent || "") : (r.row.preparingText || ""); font.pixelSize: 10; color: T.c.muted }
    }
    ToolbarButton {
        visible: r.row.control === "download"
        role: "primary"
        text: T.t("下载")
        // What it downloads and why it is offered (the row's status).
        Accessible.description: statusLine.visible && (r.row.statusText || "") !== ""
                                ? T.t("下载 Qwen3-ASR 语音转写模型（{0}）", [r.row.statusText])
                                : T.t("下载 Qwen3-ASR 语音转写模型")
        onClicked: r.vm.downloadSpeechModel()
    }
    BusyIndicator { visible: r.row.control === "spinner"; running: visible; implicitWidth: 16; implicitHeight: 16 }
    Switch { visible: r.row.control === "switch"; checked: true; enabled: false; Accessible.name: T.t("Qwen3-ASR 语音转写模型") }
}
