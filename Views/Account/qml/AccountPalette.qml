import QtQuick

// The colours of the settings look used by the account views (light appearance).
QtObject {
    readonly property color canvas: "#F7F7F3"
    readonly property color surface: "#FFFFFF"
    readonly property color ink: "#1B1B1F"
    readonly property color muted: "#65616B"
    readonly property color line: "#DDD8D2"
    readonly property color destructive: "#A03225"
    readonly property color lilac: "#EADCFF"
    readonly property color lilacInk: "#65616B"
    readonly property color accent: "#3D6FE0"
}
