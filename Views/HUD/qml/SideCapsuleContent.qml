import QtQuick

// The side island's column for the current state, about 36 points wide.
Item {
    id: content
    property var hud
    property var view
    readonly property string phase: hud.stateIdentity
    readonly property bool live: phase === "recording" || phase === "streaming" || phase === "streamingFallback"
    readonly property bool loading: phase === "preparingRecording" || phase === "transcribing" || phase === "thinking"
    readonly property bool atRightEdge: hud.position === "right"
    readonly property color orange: "#ff9f0a"
    // Laid out only while the panel is on screen or about to be (see the capsule's content).
    readonly property bool onScreen: hud.isWindowVisible || Window.visibility !== Window.Hidden
    width: 36
    height: view.presentedHeight
    // The hover label shown now, in this column's coordinates (empty: none): without a
    // compositing manager the panel's shape must take it in, or it is cut to the island.
    property rect shownTip: Qt.rect(0, 0, 0, 0)
    // How far the widest hover label can reach beyond this column (0 while none can
    // show). The panel's window holds that room from the start: grown when a label
    // came, the window would move under a resting pointer and the hover (and with it
    // the label) would go.
    readonly property real tipReach: {
        if (!onScreen || !(live || loading))
            return 0
        const w = Math.max(cancelTipMetrics.advanceWidth, finishTipMetrics.advanceWidth,
                           processingTipMetrics.advanceWidth) + 14
        return Math.max(52 + w / 2 - width / 2, 6 + w)
    }
    TextMetrics { id: cancelTipMetrics; font.pixelSize: 10; font.weight: Font.Medium; text: content.tipReachText("取消录音") }
    TextMetrics { id: finishTipMetrics; font.pixelSize: 10; font.weight: Font.Medium; text: content.tipReachText("结束录音") }
    TextMetrics { id: processingTipMetrics; font.pixelSize: 10; font.weight: Font.Medium; text: content.tipReachText("取消处理") }
    function tipReachText(key) { return onScreen && (live || loading) ? view.tr(key) : "" }

    component SideButton: Item {
        id: btn
        property string symbol
        property real restEmphasis: 0.68
        property string tooltip
        property bool clickable: true
        signal clicked()
        width: 20; height: 20
        // A screen reader's press needs no pointer to reveal the button.
        Accessible.role: Accessible.Button
        Accessible.name: tooltip
        Accessible.onPressAction: btn.clicked()
        // Resting nearly transparent, the face leaves the frame rather than be drawn for
        // nothing; the button stays for the pointer and the screen reader.
        readonly property bool faceShown: opacity > 0.001
        Rectangle { anchors.fill: parent; radius: 10; color: "black"; visible: btn.faceShown }
        HUDIcon { anchors.centerIn: parent; width: 10; height: 10; name: btn.symbol; lineWidth: 1.8; visible: btn.faceShown
            color: Qt.rgba(1, 1, 1, area.containsMouse ? 1.0 : btn.restEmphasis)
            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutQuad } } }
        MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; enabled: btn.clickable; onClicked: btn.clicked() }
        Rectangle {
            id: tipBox
            visible: area.containsMouse && btn.tooltip !== ""
            // Published once the label's bindings have settled: its width follows its
            // words and its place its width, so a rect taken as the width changes can
            // still hold the old place (the shape would then cut the label).
            function publish() { Qt.callLater(publishSettled) }
            function publishSettled() {
                if (visible)
                    content.shownTip = tipBox.mapToItem(content, 0, 0, width, height)
                else if (content.shownTip.width > 0)
                    content.shownTip = Qt.rect(0, 0, 0, 0)
            }
            onVisibleChanged: publish()
            onWidthChanged: publish()
            onHeightChanged: publish()
            onXChanged: publish()
            onYChanged: publish()
            // Centred 52 beside the control, but never over the island: a long label
            // (an English one) keeps its near end just outside it.
            readonly property real besideIsland: (content.width - parent.width) / 2 + 6
            x: content.atRightEdge ? Math.min((parent.width - width) / 2 - 52, -besideIsland - width)
                                   : Math.max((parent.width - width) / 2 + 52, parent.width + besideIsland)
            y: (parent.height - height) / 2
            width: tip.implicitWidth + 14; height: tip.implicitHeight + 8
            radius: 5; color: Qt.rgba(0, 0, 0, 0.92)
            border.width: 0.5; border.color: Qt.rgba(1, 1, 1, 0.12)
            Text { id: tip; anchors.centerIn: parent; text: visible && content.onScreen ? btn.tooltip : ""; color: Qt.rgba(1, 1, 1, 0.92); font.pixelSize: 10; font.weight: Font.Medium }
        }
    }

    // Recording column.
    Item {
        anchors.fill: parent
        visible: content.live
        readonly property bool hasTop: content.view.modeIndicatorKind !== "" || content.hud.hasCountdown
        Item {
            id: waveformBox
            anchors.centerIn: parent
            width: 36; height: 50
            readonly property bool showsTop: parent.hasTop
            Item {
                anchors.horizontalCenter: parent.horizontalCenter
                y: (parent.height - height) / 2 + (waveformBox.showsTop ? 9.5 : 0)
                width: 20; height: 24
                WaveformView {
                    anchors.fill: parent
                    visible: content.view.urgency === "normal"
                    vertical: true; barCount: 10; view: content.view
                    isAnimating: content.hud.isWindowVisible && content.live
                }
                HUDIcon {
                    anchors.centerIn: parent; width: 10; height: 10
                    visible: content.view.urgency !== "normal"
                    name: content.view.urgency === "warning" ? "exclamationmark.triangle.fill" : "timer"
                    lineWidth: 1.6; color: Qt.rgba(1, 1, 1, 0.9)
                }
            }
            Text {
                visible: content.hud.hasCountdown
                width: 30; x: content.atRightEdge ? parent.width - width - 3 : 3
                y: (parent.height - height) / 2 - 40.5
                horizontalAlignment: content.atRightEdge ? Text.AlignRight : Text.AlignLeft
                text: visible && content.onScreen ? content.view.sideCountdownCaption : ""
                color: Qt.rgba(1, 1, 1, 0.82); font.pixelSize: 8; font.weight: Font.DemiBold
                fontSizeMode: Text.HorizontalFit; minimumPixelSize: 6
            }
            Item {
                visible: !content.hud.hasCountdown && content.view.modeIndicatorKind !== ""
                width: 14; height: 14
                anchors.horizontalCenter: parent.horizontalCenter
                y: (parent.height - height) / 2 - 40.5
                LanguagesIcon {
                    anchors.fill: parent
                    visible: content.view.modeIndicatorKind === "languages"
                    isAnimating: content.hud.isWindowVisible
                    reduceMotion: content.view.reduceMotion
                }
                HUDIcon {
                    anchors.fill: parent
                    visible: content.view.modeIndicatorKind !== "languages"
                    name: content.view.modeIndicatorName; lineWidth: 1.5; color: Qt.rgba(1, 1, 1, 0.86)
                }
            }
        }
        SideButton {
            objectName: "sideCancelRecordingButton"
            anchors.horizontalCenter: parent.horizontalCenter
            y: (parent.height - height) / 2 - (parent.hasTop ? 19.5 : 29)
            symbol: "xmark"; restEmphasis: 0.62; tooltip: content.view.tr("取消录音")
            onClicked: content.view.cancelRecording()
        }
        SideButton {
            objectName: "sideFinishRecordingButton"
            anchors.horizontalCenter: parent.horizontalCenter
            y: (parent.height - height) / 2 + (parent.hasTop ? 38.5 : 29)
            symbol: "checkmark"; tooltip: content.view.tr("结束录音")
            onClicked: content.view.stopRecording()
        }
        HoverHandler { onHoveredChanged: content.view.capsuleHover(hovered); enabled: content.live }
    }

    // Loading column: the dot ring, with a cancel that the pointer reveals.
    Item {
        anchors.fill: parent
        visible: content.loading
        Item {
            width: 36; height: 56
            y: parent.height - 56 + content.view.sideLoadingExpansionOffsetY
            SideMatrixLoading {
                anchors.centerIn: parent
                width: 12; height: 12
                isAnimating: content.hud.isWindowVisible && content.loading
                reduceMotion: content.view.reduceMotion
            }
            SideButton {
                objectName: "sideCancelProcessingButton"
                visible: content.hud.hasCancel && content.phase !== "preparingRecording"
                anchors.horizontalCenter: parent.horizontalCenter
                y: (parent.height - height) / 2 - 29
                symbol: "xmark"; tooltip: content.view.tr("取消处理")
                clickable: content.view.isLoadingCancelRevealed
                opacity: content.view.isLoadingCancelRevealed ? 1 : 0.001
                scale: content.view.isLoadingCancelRevealed ? 1 : 0.94
                Behavior on opacity { NumberAnimation { duration: content.view.reduceMotion ? 0 : 100; easing.type: Easing.OutQuad } }
                onClicked: content.view.cancelProcessing()
            }
        }
        HoverHandler { onHoveredChanged: content.view.sideLoadingHover(hovered); enabled: content.loading }
    }

    // Error column.
    Column {
        anchors.centerIn: parent
        visible: content.phase === "error"
        spacing: 4
        width: 28
        DisconnectIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 10; height: 10; color: content.orange
            transport: content.view.disconnectTransport(content.hud.stateText)
            reduceMotion: content.view.reduceMotion
        }
        Item {
            id: sideErrorButton
            objectName: retries ? "sideRetryButton" : "sideCloseButton"
            readonly property bool retries: content.hud.hasRetry && !content.view.isRetrying
            function press() { if (retries) content.view.retryTapped(); else content.view.dismiss() }
            anchors.horizontalCenter: parent.horizontalCenter
            width: 20; height: 20
            Accessible.role: Accessible.Button
            Accessible.name: retries ? content.view.retryText : content.view.tr("关闭")
            Accessible.onPressAction: press()
            HUDIcon {
                anchors.centerIn: parent
                readonly property bool retry: content.hud.hasRetry && !content.view.isRetrying
                width: retry ? 10 : 9; height: width; lineWidth: 1.8
                name: retry ? content.view.retrySymbol : "xmark"
                color: Qt.rgba(1, 1, 1, retry ? 0.9 : 0.72)
            }
            MouseArea {
                anchors.fill: parent
                onClicked: sideErrorButton.press()
            }
        }
        HoverHandler { onHoveredChanged: content.view.capsuleHover(hovered); enabled: content.phase === "error" }
    }

    Item {
        anchors.centerIn: parent
        width: 36; height: 50
        visible: content.phase === "success" || content.phase === "cancelled" || content.phase === "emptyResult"
        HUDIcon {
            anchors.centerIn: parent
            width: content.phase === "cancelled" ? 20 : (content.phase === "success" ? 16 : 11); height: width
            name: content.phase === "success" ? (content.view.successTone === "copied" ? "doc.on.clipboard"
                                                 : content.view.successTone === "fellBack" ? "exclamationmark.triangle.fill"
                                                 : "checkmark.circle")
                                              : (content.phase === "cancelled" ? "xmark" : "mic.slash")
            lineWidth: 1.6
            color: content.phase === "success" ? (content.view.successTone === "copied" ? "#9fb3d6"
                                                  : content.view.successTone === "fellBack" ? "#e0a95e" : "#85b598")
                                               : (content.phase === "cancelled" ? Qt.rgba(1, 1, 1, 0.72) : Qt.rgba(1, 0.62, 0.04, 0.86))
            drawsOnAppear: content.phase !== "emptyResult"; reduceMotion: content.view.reduceMotion
        }
        HoverHandler { onHoveredChanged: content.view.capsuleHover(hovered); enabled: parent.visible }
    }
}
