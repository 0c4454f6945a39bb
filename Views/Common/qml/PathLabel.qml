import QtQuick
import QtQuick.Controls

// A folder's path: at most two lines, shortened in the middle, selectable, the
// whole path in its tooltip.
TextEdit {
    id: path
    property string fullPath
    property int pixelSize: 12
    readonly property bool shortened: shown !== fullPath
    // The longest middle-shortened form that fits two lines of the width.
    readonly property string shown: {
        const room = Math.max(40, width) * 2
        if (metrics.advanceWidth(fullPath) <= room * 0.96) return fullPath
        let keep = fullPath.length
        while (keep > 8) {
            keep -= Math.max(1, Math.floor(keep / 12))
            const head = Math.ceil(keep / 2), tail = Math.floor(keep / 2)
            const candidate = fullPath.substring(0, head) + "…" + fullPath.substring(fullPath.length - tail)
            if (metrics.advanceWidth(candidate) <= room * 0.96) return candidate
        }
        return fullPath
    }
    text: shown
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.WrapAnywhere
    font.pixelSize: pixelSize
    color: T.c.muted
    Accessible.role: Accessible.StaticText
    Accessible.name: fullPath
    FontMetrics { id: metrics; font: path.font }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && fullPath.length > 0
    ToolTip.text: fullPath
    ToolTip.delay: 500
}
