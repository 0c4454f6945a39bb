import QtQuick

// The agent island: a black notch-shaped surface with the foreground session.
// Collapsed, one header row (indicator, badge, elapsed time); expanded by a click,
// wider, with a title and the session's activity log.
Item {
    id: island
    objectName: "agentIsland"
    required property var session
    required property var interaction
    property bool isOpened: false
    // The desktop's reduce-motion setting: size and corner changes happen at once.
    property bool reduceMotion: false
    property bool isHovering: false
    readonly property real closedTopRadius: 6
    readonly property real closedBottomRadius: 14
    readonly property real openedTopRadius: 19
    readonly property real openedBottomRadius: 24
    readonly property bool isCodex: session.source === "codex"
    property double now: Date.now()

    visible: session.hasSession
    width: isOpened ? 420 : 280
    height: column.height
    x: isOpened && isCodex ? -28 : 0
    Behavior on width { enabled: !island.reduceMotion; NumberAnimation { duration: island.isOpened ? 380 : 250; easing.type: island.isOpened ? Easing.OutCubic : Easing.OutQuad } }

    onIsOpenedChanged: if (interaction) interaction.isExpanded = isOpened
    Connections {
        target: island.interaction
        function onCollapseRequest() { island.isOpened = false }
    }
    Timer { interval: 1000; repeat: true; running: island.visible; onTriggered: island.now = Date.now() }

    NotchShape {
        id: outline
        anchors.fill: parent
        topCornerRadius: island.isOpened ? island.openedTopRadius : island.closedTopRadius
        bottomCornerRadius: island.isOpened ? island.openedBottomRadius : island.closedBottomRadius
        Behavior on topCornerRadius { enabled: !island.reduceMotion; NumberAnimation { duration: 300 } }
        Behavior on bottomCornerRadius { enabled: !island.reduceMotion; NumberAnimation { duration: 300 } }
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        onContainsMouseChanged: island.isHovering = containsMouse
        onClicked: island.isOpened = !island.isOpened
    }

    Column {
        id: column
        width: parent.width
        spacing: 0
        Item {
            id: header
            width: parent.width
            height: 32
            readonly property real pad: island.isOpened ? 29 : 16
            Row {
                id: leading
                x: header.pad
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Item {
                    width: indicator.width; height: 14
                    anchors.verticalCenter: parent.verticalCenter
                    Loader {
                        id: indicator
                        anchors.verticalCenter: parent.verticalCenter
                        sourceComponent: island.session.isCompleted ? doneMark : island.isCodex ? codexShimmer : spinner
                    }
                }
                Text {
                    visible: island.isOpened && !island.isCodex
                    text: island.session.headerTitle
                    textFormat: Text.PlainText // the agent's own words: never markup
                    color: Qt.rgba(1, 1, 1, 0.9)
                    font.pixelSize: 12; font.weight: Font.Medium; font.family: "monospace"
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Row {
                anchors.right: parent.right
                anchors.rightMargin: header.pad
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text {
                    visible: island.session.badge !== ""
                    text: island.session.badge
                    textFormat: Text.PlainText
                    color: Qt.rgba(1, 1, 1, 0.5)
                    font.pixelSize: 9; font.weight: Font.DemiBold
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "elapsed"
                    text: island.session.formatElapsed((island.now - island.session.startTimeMs) / 1000)
                    color: Qt.rgba(1, 1, 1, 0.4)
                    font.pixelSize: 10; font.family: "monospace"
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        Item {
            id: expanded
            visible: island.isOpened
            width: parent.width
            height: visible ? list.height + 4 + 1 + 12 : 0
            opacity: island.isOpened ? 1 : 0
            Behavior on opacity { enabled: !island.reduceMotion; NumberAnimation { duration: 200 } }
            Rectangle { x: 29; width: parent.width - 58; height: 1; color: Qt.rgba(1, 1, 1, 0.1) }
            Flickable {
                id: list
                objectName: "activityList"
                x: 29; y: 5
                width: parent.width - 58
                height: Math.min(200, rows.height)
                contentHeight: rows.height
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                readonly property int count: island.session.rows.length
                onCountChanged: {
                    if (count === 0) return
                    if (island.reduceMotion) contentY = Math.max(0, contentHeight - height)
                    else scrollAnim.restart()
                }
                NumberAnimation { id: scrollAnim; target: list; property: "contentY"; to: Math.max(0, list.contentHeight - list.height); duration: 200; easing.type: Easing.OutQuad }
                Column {
                    id: rows
                    width: list.width
                    spacing: 3
                    Repeater {
                        model: island.session.rows
                        delegate: Item {
                            required property var modelData
                            width: rows.width
                            height: 16
                            IslandIcon {
                                id: rowIcon
                                width: 10; height: 10
                                x: 2
                                anchors.verticalCenter: parent.verticalCenter
                                name: modelData.icon
                                color: modelData.current ? modelData.color : Qt.rgba(1, 1, 1, 0.3)
                            }
                            Text {
                                x: 20
                                width: parent.width - 20 - stamp.width - 6
                                anchors.verticalCenter: parent.verticalCenter
                                objectName: "activityText"
                                text: modelData.text
                                textFormat: Text.PlainText // commands and file names as the agent sent them
                                elide: Text.ElideRight
                                color: Qt.rgba(1, 1, 1, modelData.current ? 0.9 : 0.4)
                                font.pixelSize: 11
                            }
                            Text {
                                id: stamp
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: island.session.formatElapsedEntry(modelData.current ? island.now : modelData.timestampMs,
                                                                        island.session.startTimeMs)
                                color: Qt.rgba(1, 1, 1, 0.25)
                                font.pixelSize: 9; font.family: "monospace"
                            }
                        }
                    }
                }
            }
        }
    }

    Component { id: doneMark; Item { width: 12; height: 12; IslandIcon { anchors.centerIn: parent; width: 10; height: 10; name: "checkmark"; color: "#34c759"; lineWidth: 2.6 } } }
    Component { id: codexShimmer; ShimmerActivityIndicator { status: island.isOpened ? island.session.shimmerStatus : ""; reduceMotion: island.reduceMotion } }
    Component { id: spinner; ProcessingSpinner { color: Qt.rgba(0.85, 0.47, 0.34, 1) } }
}
