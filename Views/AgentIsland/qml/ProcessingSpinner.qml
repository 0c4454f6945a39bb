import QtQuick

// A one-glyph spinner stepping through six star-like characters every 0.15 s.
Text {
    id: spinner
    property var glyphs: ["\u00B7", "\u2722", "\u2733", "\u2217", "\u273B", "\u273D"]
    property int phase: 0
    text: glyphs[phase % 6]
    font.pixelSize: 12
    font.bold: true
    width: 12
    horizontalAlignment: Text.AlignHCenter
    Timer { interval: 150; repeat: true; running: spinner.visible; onTriggered: spinner.phase = (spinner.phase + 1) % 6 }
}
