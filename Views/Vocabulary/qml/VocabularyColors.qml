import QtQuick

// The settings palette the dictionary views share.
QtObject {
    readonly property color surface: "#ffffff"
    readonly property color canvas: "#f6f5f2"
    readonly property color line: "#e3e1dc"
    readonly property color ink: "#1f1d1a"
    readonly property color muted: "#7a766f"
    readonly property color destructive: "#c8432f"
    readonly property color success: "#2f8a4c"
    readonly property color lilac: "#e7e1f7"
    readonly property color lilacInk: "#5a43a8"
    readonly property color accent: "#4a5bd4"
}
