pragma Singleton
import QtQuick
import Brintovale.Environment

// Texts and colours of the settings look. Every text goes through t(): it reads
// Env.language, so a binding that shows a text follows a language switch at once.
QtObject {
    function t(key, args) { return Env.render(key, args === undefined ? [] : args, Env.language) }
    function text(display, key) { return Env.text(display, key, Env.language) }
    readonly property var c: Env.palette
    readonly property bool dark: Env.dark
    readonly property bool reduceMotion: Env.reduceMotion
    readonly property bool trayAvailable: Env.trayAvailable
    readonly property color orange: dark ? "#ff9f0a" : "#c26a00"
    readonly property color green: dark ? "#30d158" : "#248a3d"
    readonly property color blue: dark ? "#0a84ff" : "#0062cc"
}
