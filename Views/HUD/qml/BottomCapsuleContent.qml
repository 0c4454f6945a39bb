import QtQuick

// The bottom capsule's row for the current state; the cancel, finish and processing
// cancel controls appear on hover (they stay in the layout, nearly transparent).
Item {
    id: content
    property var hud
    property var view
    readonly property string phase: hud.stateIdentity
    readonly property bool live: phase === "recording" || phase === "streaming" || phase === "streamingFallback"
    readonly property bool processing: phase === "transcribing" || phase === "thinking"
    readonly property color orange: "#ff9f0a"
    implicitWidth: view.capsuleWidth
    implicitHeight: phase === "error" ? errorRow.height : view.capsuleHeight
    // The texts are laid out only while the panel is on screen or about to be: a
    // panel prepared hidden would otherwise keep their fonts (a CJK face) loaded.
    readonly property bool onScreen: hud.isWindowVisible || Window.visibility !== Window.Hidden

    // Recording: level bars, or the countdown near the cap.
    Item {
        id: recordingCapsule
        anchors.fill: parent
        visible: content.live
        WaveformView {
            anchors.centerIn: parent
            visible: !content.hud.hasCountdown
            view: content.view
            isAnimating: content.hud.isWindowVisible && content.live
            barCount: 20
        }
        Row {
            anchors.centerIn: parent
            visible: content.hud.hasCountdown
            spacing: 4
            HUDIcon { width: 10; height: 10; name: "timer"; color: content.orange; lineWidth: 1.6; anchors.verticalCenter: parent.verticalCenter }
            Text {
                text: visible && content.onScreen ? content.view.countdownText : ""
                color: content.orange
                font.pixelSize: 11; font.weight: Font.DemiBold
            }
        }
        Item {
            id: liveControls
            anchors.fill: parent
            anchors.leftMargin: 2; anchors.rightMargin: 2
            readonly property bool revealed: content.view.isHoveringZone
            opacity: revealed ? 1 : 0.001
            // The row shrinks about its centre as it hides: drawn by its buttons' faces,
            // so their boxes stay where they show.
            property real faceScale: revealed ? 1 : 0.96
            Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
            Behavior on faceScale { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
            CircleButton {
                objectName: "cancelRecordingButton"
                anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter
                faceScale: liveControls.faceScale
                faceOrigin: Qt.point(liveControls.width / 2 - x, liveControls.height / 2 - y)
                symbol: "xmark"; darkBackdrop: content.hud.isBackdropDark; enabledClicks: liveControls.revealed
                faceShown: liveControls.opacity > 0.001
                accessibleName: content.view.tr("取消录音")
                onClicked: content.view.cancelRecording()
            }
            CircleButton {
                objectName: "finishRecordingButton"
                anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                faceScale: liveControls.faceScale
                faceOrigin: Qt.point(liveControls.width / 2 - x, liveControls.height / 2 - y)
                symbol: "checkmark"; darkBackdrop: content.hud.isBackdropDark; enabledClicks: liveControls.revealed
                faceShown: liveControls.opacity > 0.001
                accessibleName: content.view.tr("结束录音")
                onClicked: content.view.stopRecording()
            }
        }
        HoverHandler { onHoveredChanged: content.view.zoneHover(hovered) ; enabled: content.live }
    }

    // Preparing: spinner, text and an always visible cancel.
    Row {
        anchors.centerIn: parent
        visible: content.phase === "preparingRecording"
        spacing: 8
        Item {
            width: 12; height: 12; anchors.verticalCenter: parent.verticalCenter
            HUDIcon { anchors.fill: parent; name: "arrow.clockwise"; lineWidth: 1.5; color: Qt.rgba(1, 1, 1, 0.7)
                RotationAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite; running: content.phase === "preparingRecording" && content.hud.isWindowVisible } }
        }
        Text { text: visible && content.onScreen ? content.view.preparingText : ""; color: Qt.rgba(1, 1, 1, 0.88); font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, content.width - 72); elide: Text.ElideMiddle }
        Item {
            width: 24; height: 24; anchors.verticalCenter: parent.verticalCenter
            objectName: "preparingCancelButton"
            Accessible.role: Accessible.Button
            Accessible.name: content.view.tr("取消录音")
            Accessible.onPressAction: content.view.cancelRecording()
            HUDIcon { anchors.centerIn: parent; width: 14; height: 14; name: "xmark"; lineWidth: 1.6; color: Qt.rgba(1, 1, 1, 0.72) }
            MouseArea { anchors.fill: parent; onClicked: content.view.cancelRecording() }
        }
    }

    // Processing: the chosen animation, a cancel on hover when cancelling is possible.
    Item {
        anchors.fill: parent
        visible: content.processing
        LoadingAnimation {
            anchors.centerIn: parent
            visible: content.view.processingHint.length === 0
            style: content.view.loadingStyle
            isAnimating: content.hud.isWindowVisible && content.processing && visible
        }
        // A provider that keeps the run waiting: a small spinner and the note.
        Row {
            objectName: "processingHint"
            anchors.centerIn: parent
            visible: content.view.processingHint.length > 0
            spacing: 6
            // The revealed cancel sits where the spinner turns: it takes its place.
            Item {
                width: 12; height: 12; anchors.verticalCenter: parent.verticalCenter
                opacity: processingControls.revealed ? 0 : 1
                Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
                // Bound to the hint's own condition: a running animation makes the window
                // draw every frame whether or not the spinner can be seen.
                HUDIcon { anchors.fill: parent; name: "arrow.clockwise"; lineWidth: 1.5; color: Qt.rgba(1, 1, 1, 0.7)
                    RotationAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite
                        running: content.processing && content.view.processingHint.length > 0 && content.hud.isWindowVisible } }
            }
            Text {
                text: visible && content.onScreen ? content.view.processingHint : ""
                color: Qt.rgba(1, 1, 1, 0.88); font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter
                Accessible.name: text
            }
        }
        Item {
            id: processingControls
            anchors.fill: parent
            anchors.leftMargin: 2; anchors.rightMargin: 2
            readonly property bool revealed: content.view.isHoveringLoadingZone && content.hud.hasCancel
            opacity: revealed ? 1 : 0.001
            Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
            CircleButton {
                objectName: "cancelProcessingButton"
                anchors.verticalCenter: parent.verticalCenter
                x: content.view.loadingStyle === "roseCurve" ? (parent.width - width) / 2 : 0
                // Shrunk about the row's centre while hidden, as the recording row's are.
                faceScale: processingControls.revealed ? 1 : 0.96
                faceOrigin: Qt.point(processingControls.width / 2 - x, processingControls.height / 2 - y)
                symbol: "xmark"; darkBackdrop: content.hud.isBackdropDark; enabledClicks: processingControls.revealed
                faceShown: processingControls.opacity > 0.001
                accessibleName: content.view.tr("取消处理")
                onClicked: content.view.cancelProcessing()
            }
        }
        HoverHandler { onHoveredChanged: content.view.loadingZoneHover(hovered); enabled: content.processing }
    }

    // Success: the check that draws itself and the caption, on the success green when
    // the text went into the field, on slate blue when it is only on the clipboard, and
    // on amber with a warning when a step failed and the raw text went out instead. A
    // caption wider than the capsule's cap gives up its middle, never the icon or count;
    // a failed step's caption gives up its end, never the cause it names first.
    Rectangle {
        anchors.fill: parent
        visible: content.phase === "success"
        radius: height / 2
        color: content.view.successTone === "copied" ? "#7f95b8"
             : content.view.successTone === "fellBack" ? "#c8914a" : "#85b598"
        Row {
            anchors.centerIn: parent
            spacing: 6
            HUDIcon {
                width: 12; height: 12; anchors.verticalCenter: parent.verticalCenter
                name: content.view.successTone === "copied" ? "doc.on.clipboard"
                    : content.view.successTone === "fellBack" ? "exclamationmark.triangle.fill" : "checkmark.circle"
                lineWidth: 1.6; color: "white"
                drawsOnAppear: true; reduceMotion: content.view.reduceMotion
            }
            Text { objectName: "successCaption"; text: visible && content.onScreen ? content.view.successText : ""; color: Qt.rgba(1, 1, 1, 0.88); font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, content.width - 38)
                elide: content.view.successTone === "fellBack" ? Text.ElideRight : Text.ElideMiddle }
        }
        HoverHandler { onHoveredChanged: content.view.capsuleHover(hovered); enabled: content.phase === "success" }
    }

    Row {
        anchors.centerIn: parent
        visible: content.phase === "cancelled"
        spacing: 6
        HUDIcon { width: 12; height: 12; name: "xmark.circle"; lineWidth: 1.5; color: Qt.rgba(1, 1, 1, 0.72); anchors.verticalCenter: parent.verticalCenter }
        Text { text: visible && content.onScreen ? content.view.cancelledText : ""; color: Qt.rgba(1, 1, 1, 0.72); font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, content.width - 38); elide: Text.ElideRight }
        HoverHandler { onHoveredChanged: content.view.capsuleHover(hovered); enabled: content.phase === "cancelled" }
    }

    Row {
        anchors.centerIn: parent
        visible: content.phase === "emptyResult"
        spacing: 6
        HUDIcon { width: 12; height: 12; name: "mic.slash"; lineWidth: 1.5; color: content.orange; anchors.verticalCenter: parent.verticalCenter }
        Text { text: visible && content.onScreen ? content.view.emptyResultText : ""; color: Qt.rgba(1, 1, 1, 0.88); font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, content.width - 38); elide: Text.ElideRight }
        HoverHandler { onHoveredChanged: content.view.capsuleHover(hovered); enabled: content.phase === "emptyResult" }
    }

    // Error: its own black shell, the message (up to six lines), retry and dismiss.
    Rectangle {
        id: errorRow
        visible: content.phase === "error"
        width: content.view.capsuleWidth
        height: Math.max(34, message.implicitHeight + 16)
        anchors.bottom: parent.bottom
        radius: 17
        color: "black"
        border.width: 0.5
        border.color: Qt.rgba(1, 1, 1, 0.12)
        Row {
            id: errorLine
            anchors.fill: parent
            // The margins, icon, spacing and dismiss add up to the 59 the capsule's width
            // allows beside the message, so a message that fits stays on one line.
            anchors.leftMargin: 10; anchors.rightMargin: 8; anchors.topMargin: 8; anchors.bottomMargin: 8
            spacing: 8
            DisconnectIcon {
                id: errorIcon
                width: 11; height: 11; anchors.verticalCenter: parent.verticalCenter
                color: content.orange
                transport: content.view.disconnectTransport(content.hud.stateText)
                reduceMotion: content.view.reduceMotion
            }
            Text {
                id: message
                objectName: "errorMessageText"
                // A screen reader reads what went wrong, not only the buttons beside it.
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                width: parent.width - errorIcon.width - dismiss.width - (retry.visible ? retry.width + 8 : 0) - 16
                anchors.verticalCenter: parent.verticalCenter
                text: visible && content.onScreen ? content.hud.stateText : ""
                color: Qt.rgba(1, 1, 1, 0.88)
                font.pixelSize: 11
                wrapMode: Text.Wrap
                maximumLineCount: 6
                elide: Text.ElideRight
            }
            Rectangle {
                id: retry
                objectName: "retryButton"
                visible: content.hud.hasRetry && !content.view.isRetrying
                anchors.verticalCenter: parent.verticalCenter
                width: retryLabel.implicitWidth + 16; height: retryLabel.implicitHeight + 6
                radius: 4
                color: "#0a84ff"
                Text { id: retryLabel; anchors.centerIn: parent; text: visible && content.onScreen ? content.view.retryText : ""; color: "white"; font.pixelSize: 10 }
                Accessible.role: Accessible.Button
                Accessible.name: content.view.retryText
                Accessible.onPressAction: content.view.retryTapped()
                MouseArea { anchors.fill: parent; onClicked: content.view.retryTapped() }
            }
            Item {
                id: dismiss
                objectName: "dismissButton"
                Accessible.role: Accessible.Button
                Accessible.name: content.view.tr("关闭")
                Accessible.onPressAction: content.view.dismiss()
                width: 14; height: 14; anchors.verticalCenter: parent.verticalCenter
                HUDIcon { anchors.fill: parent; name: "xmark.circle.fill"; color: Qt.rgba(1, 1, 1, 0.72) }
                MouseArea { anchors.fill: parent; anchors.margins: -4; onClicked: content.view.dismiss() }
            }
        }
        HoverHandler { onHoveredChanged: content.view.capsuleHover(hovered); enabled: content.phase === "error" }
    }
}
