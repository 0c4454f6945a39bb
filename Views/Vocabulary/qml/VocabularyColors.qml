import QtQuick

// The settings palette the dictionary views share. In the main window `theme` is
// the window's palette (light or dark); on its own the page keeps the light one.
QtObject {
    property var theme: null
    readonly property color surface: theme ? theme.surface : "#ffffff"
    readonly property color canvas: theme ? theme.canvas : "#f6f5f2"
    readonly property color line: theme ? theme.line : "#e3e1dc"
    readonly property color ink: theme ? theme.ink : "#1f1d1a"
    readonly property color muted: theme ? theme.muted : "#7a766f"
    readonly property color destructive: theme ? theme.destructive : "#c8432f"
    readonly property color success: theme ? theme.success : "#2f8a4c"
    readonly property color lilac: "#e7e1f7"
    readonly property color lilacInk: "#5a43a8"
    readonly property color accent: "#4a5bd4"
}
