import QtQuick

// The error glyph: the Bluetooth-off rune drawing itself (0.3 s, then the slash in
// 0.2 s) for a lost Bluetooth link, a struck-through connector for a lost USB link,
// the warning triangle otherwise. Complete at once when motion is reduced.
HUDIcon {
    id: icon
    property string transport: "" // "bluetooth", "usb", "unspecified" or "" for no notice
    name: transport === "bluetooth" ? "bluetooth.off" : (transport === "" ? "exclamationmark.triangle.fill" : "cable.connector.slash")
    lineWidth: Math.max(1, width / 12)
    drawsOnAppear: transport === "bluetooth"
    drawDuration: 300
    SequentialAnimation {
        id: slashIn
        PropertyAction { target: icon; property: "slashDrawn"; value: 0 }
        PauseAnimation { duration: 300 }
        NumberAnimation { target: icon; property: "slashDrawn"; to: 1; duration: 200; easing.type: Easing.OutQuad }
    }
    onVisibleChanged: if (visible && drawsOnAppear && !reduceMotion) slashIn.restart()
    onTransportChanged: if (visible && drawsOnAppear && !reduceMotion) { appear(); slashIn.restart() }
}
