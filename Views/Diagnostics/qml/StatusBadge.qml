import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// One result's status: text first, then its icon or a spinner.
RowLayout {
    id: badge
    property string status
    readonly property color tint: status === "success" ? T.c.success
                                : status === "failed" ? T.c.destructive
                                : status === "loading" || status === "blocked" ? T.orange
                                : status === "transcribing" ? T.c.ink : T.c.muted
    Text {
        visible: text.length > 0
        font.pixelSize: 11
        color: badge.tint
        text: badge.status === "loading" ? T.t("加载模型中...")
            : badge.status === "transcribing" ? T.t("推理转写中...")
            : badge.status === "success" ? T.t("通过")
            : badge.status === "failed" ? T.t("失败")
            : badge.status === "blocked" ? T.t("阻塞") : ""
    }
    BusyIndicator {
        visible: badge.status === "loading" || badge.status === "transcribing"
        running: visible
        implicitWidth: 16
        implicitHeight: 16
    }
    Icon {
        visible: name.length > 0
        size: 16
        color: badge.tint
        name: badge.status === "pending" ? "circle.dashed"
            : badge.status === "success" ? "checkmark.circle.fill"
            : badge.status === "failed" ? "xmark.octagon.fill"
            : badge.status === "blocked" ? "pause.circle.fill" : ""
    }
}
