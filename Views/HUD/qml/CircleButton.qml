import QtQuick

// The bottom capsule's round action button: a 24-point face for the palette and a
// line icon whose emphasis follows the pointer.
Item {
    id: button
    property string symbol: "xmark"
    property bool darkBackdrop: true
    property bool enabledClicks: true
    property string accessibleName
    property bool faceShown: true
    // The face alone grows and shrinks (about faceOrigin, in the button's coordinates):
    // the button keeps its full-size box, so the pointer and a screen reader find it
    // where it is drawn once revealed.
    property real faceScale: 1
    property point faceOrigin: Qt.point(width / 2, height / 2)
    signal clicked()
    readonly property bool hovered: mouse.containsMouse
    readonly property real emphasis: hovered ? 0.96 : 0.82
    width: 24; height: 24
    // The pointer reveals the button; a screen reader's press needs no reveal.
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.onPressAction: button.clicked()

    // The face alone: while its row rests nearly transparent it would be drawn every
    // frame for nothing (the button itself stays, for the pointer and the screen reader).
    Item {
        anchors.fill: parent
        visible: button.faceShown
        transform: Scale {
            origin.x: button.faceOrigin.x; origin.y: button.faceOrigin.y
            xScale: button.faceScale; yScale: button.faceScale
        }
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            visible: button.darkBackdrop
            gradient: Gradient {
                orientation: Gradient.Vertical
                GradientStop { position: 0; color: Qt.rgba(0.29, 0.31, 0.36, 0.88) }
                GradientStop { position: 1; color: Qt.rgba(0.14, 0.15, 0.19, 0.72) }
            }
            Rectangle {
                anchors.fill: parent; anchors.margins: 1; anchors.topMargin: 0.2
                radius: width / 2
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0.12) }
                    GradientStop { position: 1; color: Qt.rgba(1, 1, 1, 0) }
                }
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            visible: !button.darkBackdrop
            color: Qt.rgba(1, 1, 1, 0.97)
            border.width: 0.55
            border.color: Qt.rgba(0, 0, 0, 0.06)
        }
        HUDIcon {
            anchors.centerIn: parent
            width: 10; height: 10
            name: button.symbol
            lineWidth: 1.8
            color: button.darkBackdrop ? Qt.rgba(1, 1, 1, button.emphasis) : Qt.rgba(0, 0, 0, Math.max(button.emphasis - 0.18, 0.64))
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabledClicks
        onClicked: button.clicked()
    }
}
