import QtQuick

// The colours of the settings look used by the account views, light or dark as the
// application palette is (the windows set it to the chosen appearance).
QtObject {
    readonly property SystemPalette system: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: system.window.hslLightness < 0.5
    readonly property color canvas: dark ? "#222226" : "#F7F7F3"
    readonly property color surface: dark ? "#343438" : "#FFFFFF"
    readonly property color ink: dark ? "#FFFDF7" : "#1B1B1F"
    readonly property color muted: dark ? "#B4AFBC" : "#65616B"
    readonly property color line: dark ? "#3B3940" : "#DDD8D2"
    readonly property color destructive: dark ? "#D98C82" : "#A03225"
    readonly property color lilac: "#EADCFF"
    readonly property color lilacInk: "#65616B"
    readonly property color accent: dark ? "#7A9CF0" : "#3D6FE0"
}
