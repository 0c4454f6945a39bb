import QtQuick

// The HUD panel's root: the bottom capsule (top and bottom positions) or the side
// island (left and right), sized from the view state and animated between states.
// The content is laid out on a 520 x 270 panel; the window covers only the part of it
// that drawnRect names (its top left is panelX, panelY), so a frame clears and copies
// the capsule and not the whole panel. Everything outside the shell is transparent.
Item {
    id: root
    required property var hud
    required property var view
    readonly property real panelWidth: 520
    readonly property real panelHeight: 270
    property real panelX: 0
    property real panelY: 0

    readonly property string position: hud.position
    readonly property bool side: position === "left" || position === "right"
    readonly property bool live: hud.stateIdentity === "recording" || hud.stateIdentity === "streaming" || hud.stateIdentity === "streamingFallback"
    property real contentOpacity: 1
    // The texts are laid out only while the panel is on screen or about to be: a
    // panel prepared hidden would otherwise keep their fonts (a CJK face) loaded.
    readonly property bool onScreen: hud.isWindowVisible || Window.visibility !== Window.Hidden

    // Where the HUD draws, in panel coordinates: the panel's shape when no compositing
    // manager blends its transparent parts, and where it takes clicks. One entry per
    // shell: x, y, width, height, corner radius, the flat side ("left", "right" or "")
    // and, for a shell that is no rounded rectangle, its outline (x, y pairs from the
    // shell's corner).
    readonly property var shapeRects: {
        const out = [];
        if (!root.side) {
            const error = root.hud.stateIdentity === "error";
            out.push([capsule.x, capsule.y, capsule.width, capsule.height,
                      error ? Math.min(17, capsule.height / 2) : capsule.height / 2, ""]);
            if (modeTooltip.visible && modeTooltip.opacity > 0) {
                out.push([modeTooltip.x, modeTooltip.y, modeTooltip.width, modeTooltip.height, 6, ""]);
                const picker = modeTooltip.picker;
                if (picker.visible)
                    out.push([modeTooltip.x + picker.x, modeTooltip.y + picker.y, picker.width, picker.height,
                              picker.radius, ""]);
            }
            if (bottomSubtitle.visible)
                out.push([bottomSubtitle.x, bottomSubtitle.y, bottomSubtitle.width, bottomSubtitle.height,
                          bottomSubtitle.height / 2, ""]);
        } else {
            out.push([island.x + islandShape.x, island.y + islandShape.y, islandShape.width, islandShape.height,
                      Math.min(20, islandShape.width / 2), root.position, islandShape.outline]);
            if (sideMessage.visible)
                out.push([sideMessage.x, sideMessage.y, sideMessage.width, sideMessage.height, sideMessage.radius, ""]);
            const tip = sideContent.shownTip;
            if (tip.width > 0) {
                // In panel coordinates, as the other shells: the side form's, not the
                // window's (which start at the panel's part the window covers).
                const at = sideContent.mapToItem(sideForm, tip.x, tip.y);
                out.push([at.x, at.y, tip.width, tip.height, 5, ""]);
            }
            if (sideSubtitle.visible)
                out.push([sideSubtitle.x, sideSubtitle.y, sideSubtitle.width, sideSubtitle.height,
                          sideSubtitle.height / 2, ""]);
        }
        return out;
    }
    // What the panel draws now (panel coordinates): the shells (the language picker
    // that opens above the mode label among them) with their shadow and anti-aliased edges.
    readonly property rect drawnRect: {
        let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity;
        const add = function(x, y, w, h) {
            left = Math.min(left, x); top = Math.min(top, y);
            right = Math.max(right, x + w); bottom = Math.max(bottom, y + h);
        };
        for (const s of shapeRects)
            add(s[0], s[1], s[2], s[3]);
        const reach = root.side ? sideContent.tipReach : 0;
        if (reach > 0) {
            const column = island.x + sideContent.x;
            add(root.position === "left" ? column + sideContent.width : column - reach, island.y + sideContent.y,
                reach, sideContent.height);
        }
        if (left > right)
            return Qt.rect(0, 0, 0, 0);
        const margin = 8;
        return Qt.rect(left - margin, top - margin, right - left + 2 * margin, bottom - top + 2 * margin);
    }
    property real sideEntranceProgress: side ? 0 : 1
    property real sideExitProgress: 0

    // A new phase fades the content in; a new payload (growing live text) does not.
    Connections {
        target: root.hud
        function onStateChanged() {
            if (root.lastIdentity !== root.hud.stateIdentity) {
                root.lastIdentity = root.hud.stateIdentity;
                crossfade.restart();
            }
        }
        function onIsWindowVisibleChanged() { root.updateSideEntrance(root.hud.isWindowVisible) }
        // Shown and moved to a side in one presentation: the island slides in there.
        function onPositionChanged() { if (root.hud.isWindowVisible) root.updateSideEntrance(true) }
    }
    property string lastIdentity: hud.stateIdentity
    SequentialAnimation {
        id: crossfade
        PropertyAction { target: root; property: "contentOpacity"; value: 0 }
        PauseAnimation { duration: 80 }
        NumberAnimation { target: root; property: "contentOpacity"; to: 1; duration: 120; easing.type: Easing.InQuad }
    }

    function updateSideEntrance(visible) {
        if (!side) return;
        if (visible) {
            exitAnim.stop(); entranceAnim.stop();
            sideExitProgress = 0; sideEntranceProgress = 0; contentOpacity = 1;
            if (view.reduceMotion) sideEntranceProgress = 1;
            else Qt.callLater(function() { if (root && root.hud && root.hud.isWindowVisible) entranceAnim.start(); });
        } else {
            if (view.reduceMotion) sideExitProgress = 1; else exitAnim.start();
        }
    }
    Component.onCompleted: updateSideEntrance(hud.isWindowVisible)
    NumberAnimation { id: entranceAnim; target: root; property: "sideEntranceProgress"; to: 1; duration: 240; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.23, 1, 0.32, 1, 1, 1] }
    NumberAnimation { id: exitAnim; target: root; property: "sideExitProgress"; to: 1; duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.23, 1, 0.32, 1, 1, 1] }

    // ---- Bottom (and top) capsule ----
    Item {
        id: bottomForm
        visible: !root.side
        x: -root.panelX; y: -root.panelY
        width: root.panelWidth; height: root.panelHeight

        Item {
            id: capsule
            objectName: "capsule"
            anchors.horizontalCenter: parent.horizontalCenter
            width: root.view.capsuleWidth
            height: root.hud.stateIdentity === "error" ? errorContent.implicitHeight : root.view.capsuleHeight
            y: root.position === "top" ? 0 : parent.height - 50 - 8 - height
            readonly property bool resizing: widthChange.running || heightChange.running
            Behavior on width { enabled: root.view.animatesResize; NumberAnimation { id: widthChange; duration: 420; easing.type: Easing.OutBack; easing.overshoot: 0.6 } }
            Behavior on height { enabled: root.view.animatesResize; NumberAnimation { id: heightChange; duration: 420; easing.type: Easing.OutBack; easing.overshoot: 0.6 } }

            // The shell and its soft shadow, drawn once into a texture that each frame
            // copies: through a CPU rasteriser (llvmpipe) the shells' anti-aliased
            // outlines, a few hundred thin triangles, cost more per frame than the pixels.
            // Not while the capsule changes size: the texture would be drawn anew, and
            // reallocated, every frame of it.
            Item {
                id: shell
                readonly property real margin: 8
                anchors.fill: parent
                anchors.margins: -margin
                visible: root.hud.stateIdentity !== "error"
                layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software && !capsule.resizing
                Repeater {
                    model: 3
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: shell.margin - (index + 1) * 1.5
                        anchors.topMargin: shell.margin - (index + 1) * 1.5 + 2
                        anchors.bottomMargin: shell.margin - (index + 1) * 1.5 - 2
                        radius: height / 2
                        color: Qt.rgba(0, 0, 0, 0.1 - index * 0.03)
                    }
                }
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: shell.margin
                    radius: height / 2
                    color: "black"
                    border.width: 0.5
                    border.color: Qt.rgba(1, 1, 1, 0.12)
                }
            }
            BottomCapsuleContent {
                id: errorContent
                anchors.fill: parent
                hud: root.hud
                view: root.view
                opacity: root.contentOpacity
                enabled: root.contentOpacity > 0
            }
        }

        ModeTooltip {
            id: modeTooltip
            visible: root.position === "bottom" && root.hud.mode !== "dictate"
            hud: root.hud
            view: root.view
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: capsule.top
            anchors.bottomMargin: 4
            opacity: root.live ? 1 : 0
            enabled: root.live
            HoverHandler { onHoveredChanged: root.view.tooltipHover(hovered) }
        }

        StreamingSubtitle {
            id: bottomSubtitle
            objectName: "subtitle"
            visible: root.view.subtitleText !== ""
            text: visible && root.onScreen ? root.view.subtitleText : ""
            anchors.horizontalCenter: parent.horizontalCenter
            y: capsule.y + capsule.height + 40 - height
        }
    }

    // ---- Side island ----
    Item {
        id: sideForm
        visible: root.side
        x: -root.panelX; y: -root.panelY
        width: root.panelWidth; height: root.panelHeight
        readonly property real w: Math.max(root.view.presentedWidth, 36)
        readonly property real h: root.view.presentedHeight + 100
        readonly property real shift: (root.position === "left" ? -1 : 1)
            * (38 * (1 - Math.max(0, Math.min(1, root.sideEntranceProgress))) + 38 * Math.max(0, Math.min(1, root.sideExitProgress)))

        Item {
            id: island
            objectName: "island"
            width: sideForm.w
            height: Math.max(sideForm.h, 208)
            x: (root.position === "left" ? 0 : parent.width - width) + sideForm.shift
            anchors.verticalCenter: parent.verticalCenter
            Behavior on width { enabled: root.view.animatesResize && !root.view.reduceMotion; NumberAnimation { duration: 260; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.77, 0, 0.175, 1, 1, 1] } }

            SideIslandShape {
                id: islandShape
                width: sideForm.w
                height: sideForm.h
                anchors.centerIn: parent
                anchors.verticalCenterOffset: root.view.sideLoadingExpansionOffsetY
                roundedEdge: root.position === "left" ? "trailing" : "leading"
                Behavior on height { enabled: root.view.animatesResize && !root.view.reduceMotion; NumberAnimation { duration: 260; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.77, 0, 0.175, 1, 1, 1] } }
            }
            SideCapsuleContent {
                id: sideContent
                anchors.centerIn: parent
                hud: root.hud
                view: root.view
                opacity: root.contentOpacity
                enabled: root.contentOpacity > 0
            }
        }
        // The island is too narrow for an error's words or a failed step's cause: they
        // stand beside it, towards the screen, for as long as the state does.
        Rectangle {
            id: sideMessage
            objectName: "sideErrorMessage"
            visible: root.view.asideText !== ""
            width: sideMessageText.width + 20
            height: sideMessageText.height + 14
            x: root.position === "left" ? island.x + island.width + 8 : island.x - 8 - width
            anchors.verticalCenter: island.verticalCenter
            radius: 8
            color: "black"
            border.width: 0.5
            border.color: Qt.rgba(1, 1, 1, 0.12)
            opacity: root.contentOpacity
            Text {
                id: sideMessageText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                x: 10; y: 7
                width: Math.min(implicitWidth, 280)
                text: visible && root.onScreen ? root.view.asideText : ""
                color: Qt.rgba(1, 1, 1, 0.88)
                font.pixelSize: 11
                wrapMode: Text.Wrap
                maximumLineCount: 8
                elide: Text.ElideRight
            }
        }
        StreamingSubtitle {
            id: sideSubtitle
            visible: root.view.subtitleText !== ""
            text: visible && root.onScreen ? root.view.subtitleText : ""
            x: root.position === "left" ? 0 : parent.width - width
            y: island.y + island.height + 40 - height - 50
        }
    }
}
