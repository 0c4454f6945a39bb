import QtQuick
import "OutlinePath.js" as OutlinePath

// The top form: a black island 36 points high whose middle is the (virtual) notch,
// opening a left wing (what the run does) and a right wing (its controls).
Item {
    id: root
    required property var hud
    required property var view
    required property var host
    width: 440; height: 280

    // The model, its view and the host can go before this form does (the island that
    // hosts it outlives the HUD at quit): every binding reads them through these.
    readonly property string phase: hud ? hud.stateIdentity : ""
    readonly property bool hudVisible: hud ? hud.isWindowVisible : false
    readonly property bool hasRetry: hud ? hud.hasRetry : false
    readonly property bool hasCancel: hud ? hud.hasCancel : false
    readonly property bool reduceMotion: view ? view.reduceMotion : true
    readonly property string successTone: view ? view.successTone : ""
    readonly property string subtitleText: view ? view.subtitleText : ""
    readonly property string asideText: view ? view.asideText : ""
    readonly property string retrySymbol: view ? view.retrySymbol : ""
    readonly property string retryText: view ? view.retryText : ""
    function tr(key) { return view ? view.tr(key) : "" }
    readonly property bool live: phase === "recording" || phase === "streaming" || phase === "streamingFallback"
    readonly property string modeLabel: view ? view.notchModeLabel : ""
    property bool islandVisible: false
    // Measured apart from the drawn name, whose layout follows the wing's width.
    TextMetrics { id: modeMetrics; font.pixelSize: 9; font.weight: Font.DemiBold; text: root.onScreen ? root.modeLabel : "" }
    property bool contentVisible: false
    readonly property real notchWidth: host ? host.notchWidth : 0
    // While recording in a named mode the left wing holds the name and the level bars
    // (6 apart, 54 wide) with 9 to spare each side: a longer name widens it.
    property real leftWidth: !islandVisible ? 0
        : phase === "preparingRecording" ? 38 : live ? (modeLabel !== "" ? Math.max(102, Math.ceil(modeMetrics.advanceWidth) + 84) : 70) : 38
    property real rightWidth: !islandVisible ? 0
        : phase === "preparingRecording" ? 130 : live ? 70
        : phase === "error" ? (hasRetry ? 70 : 38) : phase === "emptyResult" ? 70 : 38
    readonly property real islandOffset: (rightWidth - leftWidth) / 2
    readonly property bool presented: host ? host.isRecordingHUDVisible : false
    // The texts are laid out only while the island is on screen or about to be: one
    // left hidden holding them would keep their fonts (a CJK face) loaded.
    readonly property bool onScreen: hudVisible || Window.visibility !== Window.Hidden

    Behavior on leftWidth { enabled: root.islandVisible; NumberAnimation { duration: 420; easing.type: Easing.OutBack; easing.overshoot: 0.5 } }
    Behavior on rightWidth { enabled: root.islandVisible; NumberAnimation { duration: 420; easing.type: Easing.OutBack; easing.overshoot: 0.5 } }

    // The form may be gone by the later turn (a round cancelled at once, a quit).
    Component.onCompleted: Qt.callLater(function() { if (root) root.updatePresentation(root.presented) })
    onPresentedChanged: updatePresentation(presented)
    function updatePresentation(open) {
        if (open) {
            closeAnim.stop();
            openAnim.restart();
        } else {
            openAnim.stop();
            closeAnim.restart();
        }
    }
    ParallelAnimation {
        id: openAnim
        PropertyAction { target: root; property: "islandVisible"; value: true }
        PropertyAction { target: root; property: "contentVisible"; value: true }
        NumberAnimation { target: island; property: "contentOpacity"; to: 1; duration: root.reduceMotion ? 80 : 160; easing.type: Easing.OutQuad }
    }
    SequentialAnimation {
        id: closeAnim
        NumberAnimation { target: island; property: "contentOpacity"; to: 0; duration: root.reduceMotion ? 80 : 140; easing.type: Easing.OutQuad }
        PropertyAction { target: root; property: "islandVisible"; value: false }
        PauseAnimation { duration: root.reduceMotion ? 120 : 260 }
        PropertyAction { target: root; property: "contentVisible"; value: false }
        ScriptAction { script: if (root.host) root.host.recordingHUDDismissalDidComplete() }
    }

    component NotchButton: Item {
        id: nb
        property string symbol
        property string accessibleName
        signal clicked()
        width: 18; height: 24
        Accessible.role: Accessible.Button
        Accessible.name: accessibleName
        Accessible.onPressAction: nb.clicked()
        HUDIcon { anchors.centerIn: parent; width: 10; height: 10; name: nb.symbol; lineWidth: 1.8
            color: Qt.rgba(1, 1, 1, ma.containsMouse ? 1 : 0.68); scale: ma.containsMouse ? 1.08 : 1 }
        MouseArea { id: ma; anchors.fill: parent; hoverEnabled: true; onClicked: nb.clicked() }
    }

    Item {
        id: island
        objectName: "notchIsland"
        property real contentOpacity: 0
        width: root.leftWidth + root.notchWidth + root.rightWidth
        height: 36
        x: (root.width - width) / 2 + root.islandOffset
        y: 0
        visible: width > root.notchWidth + 0.5 || root.contentVisible
        // Top corners flaring out into the full width, rounded bottom corners.
        readonly property var segments: {
            var t = 6, b = 14, W = width, H = height;
            return [["M", 0, 0], ["Q", t, 0, t, t], ["L", t, H - b], ["Q", t, H, t + b, H], ["L", W - t - b, H],
                    ["Q", W - t, H, W - t, H - b], ["L", W - t, t], ["Q", W - t, 0, W, 0]];
        }
        Canvas {
            anchors.fill: parent
            onWidthChanged: requestPaint()
            onPaint: {
                var ctx = getContext("2d"); ctx.reset();
                OutlinePath.trace(ctx, island.segments);
                ctx.fillStyle = "black"; ctx.fill();
            }
        }
        // Left wing.
        Item {
            x: 6; width: root.leftWidth - 6; height: 36; clip: true
            opacity: island.contentOpacity
            Row {
                anchors.centerIn: parent
                visible: root.live
                spacing: 6
                Text { visible: root.modeLabel !== ""; text: visible && root.onScreen ? root.modeLabel : ""; color: Qt.rgba(1, 1, 1, 0.7); font.pixelSize: 9; font.weight: Font.DemiBold; anchors.verticalCenter: parent.verticalCenter }
                WaveformView { width: 54; height: 16; barCount: 14; view: root.view; isAnimating: root.hudVisible && root.live; gain: 12.5 }
            }
            Item {
                anchors.centerIn: parent
                width: 18; height: 24
                visible: !root.live
                Rectangle {
                    id: shimmerDot
                    anchors.centerIn: parent; width: 10; height: 10; radius: 5
                    visible: root.phase === "preparingRecording" || root.phase === "transcribing" || root.phase === "thinking"
                    color: Qt.rgba(1, 1, 1, 0.55)
                    SequentialAnimation on opacity {
                        running: shimmerDot.visible && !root.reduceMotion; loops: Animation.Infinite
                        PauseAnimation { duration: 500 }
                        NumberAnimation { to: 1; duration: 600 } NumberAnimation { to: 0.55; duration: 600 } PauseAnimation { duration: 800 }
                    }
                }
                HUDIcon {
                    anchors.centerIn: parent
                    visible: root.phase === "success" || root.phase === "cancelled" || root.phase === "error" || root.phase === "emptyResult"
                    width: root.phase === "success" ? 14 : (root.phase === "cancelled" ? 18 : 10); height: width
                    lineWidth: 1.6
                    name: root.phase === "success" ? (root.successTone === "copied" ? "doc.on.clipboard"
                                                      : root.successTone === "fellBack" ? "exclamationmark.triangle.fill"
                                                      : "checkmark.circle")
                        : root.phase === "cancelled" ? "xmark"
                        : root.phase === "error" ? "exclamationmark.triangle.fill" : "mic.slash"
                    color: root.phase === "success" ? (root.successTone === "copied" ? "#9fb3d6"
                                                       : root.successTone === "fellBack" ? "#e0a95e" : "#85b598")
                        : root.phase === "cancelled" ? Qt.rgba(1, 1, 1, 0.7) : "#ff9f0a"
                }
            }
        }
        // Right wing.
        Item {
            x: root.leftWidth + root.notchWidth; width: root.rightWidth - 6; height: 36; clip: true
            opacity: island.contentOpacity
            Row {
                anchors.centerIn: parent
                spacing: 6
                visible: root.live
                NotchButton { symbol: "xmark"; accessibleName: root.tr("取消录音"); onClicked: root.view.cancelRecording() }
                NotchButton { symbol: "checkmark"; accessibleName: root.tr("结束录音"); onClicked: root.view.stopRecording() }
            }
            Row {
                anchors.centerIn: parent
                spacing: 6
                visible: root.phase === "preparingRecording"
                Text { text: visible && root.onScreen ? root.tr("尚未录音") : ""; color: Qt.rgba(1, 1, 1, 0.85); font.pixelSize: 10; anchors.verticalCenter: parent.verticalCenter }
                NotchButton { symbol: "xmark"; accessibleName: root.tr("取消"); onClicked: root.hud.runCancel() }
            }
            NotchButton {
                anchors.centerIn: parent
                visible: (root.phase === "transcribing" || root.phase === "thinking") && root.hasCancel
                symbol: "xmark"; accessibleName: root.tr("取消处理"); onClicked: root.view.cancelProcessing()
            }
            Row {
                anchors.centerIn: parent
                spacing: 4
                visible: root.phase === "error"
                NotchButton { visible: root.hasRetry; symbol: root.retrySymbol; accessibleName: root.retryText; onClicked: root.view.retryTapped() }
                NotchButton { symbol: "xmark"; accessibleName: root.tr("关闭"); onClicked: root.view.dismiss() }
            }
            Text {
                anchors.centerIn: parent
                visible: root.phase === "emptyResult"
                text: visible && root.onScreen ? root.tr("无内容") : ""; color: Qt.rgba(1, 0.62, 0.04, 0.86); font.pixelSize: 10; font.weight: Font.Medium
            }
        }
    }
    StreamingSubtitle {
        id: subtitle
        visible: root.contentVisible && root.subtitleText !== ""
        text: visible && root.onScreen ? root.subtitleText : ""
        anchors.horizontalCenter: parent.horizontalCenter
        y: 42
    }
    // The wings hold no words: an error's message, or a failed step's cause, hangs
    // under the island while it shows.
    Rectangle {
        id: errorMessage
        objectName: "notchErrorMessage"
        visible: root.contentVisible && root.asideText !== ""
        width: errorText.width + 20
        height: errorText.height + 14
        anchors.horizontalCenter: parent.horizontalCenter
        y: 42
        radius: 8
        color: "black"
        border.width: 0.5
        border.color: Qt.rgba(1, 1, 1, 0.12)
        opacity: island.contentOpacity
        Text {
            id: errorText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            x: 10; y: 7
            width: Math.min(implicitWidth, root.width - 40)
            text: errorMessage.visible && root.onScreen ? root.asideText : ""
            color: Qt.rgba(1, 1, 1, 0.88)
            font.pixelSize: 11
            wrapMode: Text.Wrap
            maximumLineCount: 6
            elide: Text.ElideRight
        }
    }

    // Where the form draws (its coordinates), as the HUD panel lists its shells: the
    // island's outline, the message and the subtitle.
    readonly property var shapeRects: {
        const out = [];
        if (island.visible && island.width > 0)
            out.push([island.x, island.y, island.width, island.height, 0, "", OutlinePath.polygon(island.segments)]);
        if (errorMessage.visible)
            out.push([errorMessage.x, errorMessage.y, errorMessage.width, errorMessage.height, errorMessage.radius, ""]);
        if (subtitle.visible)
            out.push([subtitle.x, subtitle.y, subtitle.width, subtitle.height, subtitle.height / 2, ""]);
        return out;
    }
}
