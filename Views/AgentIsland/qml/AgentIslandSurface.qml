import QtQuick

// The island panel's content: the recording HUD's top form while one is hosted,
// otherwise the agent session, hanging from the centre of the panel's top edge.
Item {
    id: root
    required property var presentation
    required property var interaction
    required property var session
    required property real notchWidth
    property bool reduceMotion: false
    width: 440; height: 280

    readonly property bool hostsHUD: presentation.recordingHUDModel !== null
    // Where the hosted HUD draws (this item's coordinates), in the HUD panel's shell
    // list form; empty while no HUD is hosted.
    readonly property var hudShapeRects: {
        const item = hud.item;
        if (!root.hostsHUD || !item || !item.shapeRects)
            return [];
        const dx = host.x + hud.x, dy = host.y + hud.y;
        return item.shapeRects.map(function(e) { return [e[0] + dx, e[1] + dy].concat(e.slice(2)); });
    }

    Item {
        id: host
        width: root.presentation.notchWidth + 200
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        height: parent.height

        Loader {
            id: hud
            active: root.hostsHUD
            x: (host.width - root.width) / 2
            width: root.width; height: root.height
            onActiveChanged: if (active) load()
            Component.onCompleted: if (active) load()
            function load() {
                setSource("qrc:/Brintovale/HUD/RecordingNotchHUD.qml",
                          { hud: root.presentation.recordingHUDModel, view: root.presentation.recordingHUDView,
                            host: root.presentation })
            }
        }
        Loader {
            active: !root.hostsHUD
            anchors.horizontalCenter: parent.horizontalCenter
            sourceComponent: AgentProgressView {
                session: root.session
                interaction: root.interaction
                reduceMotion: root.reduceMotion
            }
        }
    }
}
