import QtQuick

// The sign-out glyph: a door and an arrow that nudges right and back once each
// time the pointer enters (still when reduce motion is on).
Item {
    id: root
    property bool reduceMotion: false
    property int hoverTrigger: 0
    property real phase: 0
    implicitWidth: 28
    implicitHeight: 28
    Accessible.ignored: true

    Item {
        anchors.centerIn: parent
        width: 16
        height: 16
        Image { anchors.fill: parent; source: "icons/logout-door.svg"; sourceSize: Qt.size(48, 48) }
        Image {
            width: 16
            height: 16
            x: root.reduceMotion ? 0 : root.phase * 2 * 16 / 24
            source: "icons/logout-arrow.svg"
            sourceSize: Qt.size(48, 48)
        }
    }
    SequentialAnimation {
        id: nudge
        NumberAnimation { target: root; property: "phase"; to: 1; duration: 200; easing.type: Easing.InOutQuad }
        NumberAnimation { target: root; property: "phase"; to: 0; duration: 200; easing.type: Easing.InOutQuad }
    }
    onHoverTriggerChanged: if (!reduceMotion) nudge.restart()
    HoverHandler {
        onHoveredChanged: if (hovered && !root.reduceMotion) root.hoverTrigger += 1
    }
}
