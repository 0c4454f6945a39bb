pragma Singleton
import QtQuick

// The walkthrough's own colours.
QtObject {
    readonly property color cream: Qt.rgba(0.98, 0.969, 0.933, 1)
    readonly property color paper: Qt.rgba(1.0, 0.992, 0.969, 1)
    readonly property color ink: Qt.rgba(0.106, 0.106, 0.122, 1)
    readonly property color muted: Qt.rgba(0.396, 0.38, 0.42, 1)
    readonly property color lilac: Qt.rgba(0.863, 0.788, 1.0, 1)
    readonly property color apricot: Qt.rgba(1.0, 0.678, 0.502, 1)
    readonly property color line: Qt.rgba(0.876, 0.857, 0.837, 1)
    function alpha(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }
}
