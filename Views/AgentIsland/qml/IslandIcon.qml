import QtQuick

// The island's line icons, drawn on a 24 x 24 grid and scaled to their square.
Canvas {
    id: icon
    property string name: ""
    property color color: "white"
    property real lineWidth: 2
    implicitWidth: 10; implicitHeight: 10
    antialiasing: true
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onPaint: {
        var ctx = getContext("2d");
        ctx.reset();
        var s = Math.min(width, height) / 24;
        ctx.save();
        ctx.translate((width - 24 * s) / 2, (height - 24 * s) / 2);
        ctx.scale(s, s);
        ctx.strokeStyle = color;
        ctx.lineWidth = lineWidth;
        ctx.lineCap = "round"; ctx.lineJoin = "round";
        ctx.beginPath();
        switch (name) {
        case "checkmark": ctx.moveTo(5, 12.5); ctx.lineTo(10, 17.5); ctx.lineTo(19, 6.5); break;
        case "checkmark.circle": ctx.arc(12, 12, 10, 0, 2 * Math.PI); ctx.moveTo(8.5, 12); ctx.lineTo(11, 14.5); ctx.lineTo(15.5, 9.5); break;
        case "hourglass": ctx.moveTo(6, 3); ctx.lineTo(18, 3); ctx.moveTo(6, 21); ctx.lineTo(18, 21);
            ctx.moveTo(7, 3); ctx.lineTo(12, 12); ctx.lineTo(7, 21); ctx.moveTo(17, 3); ctx.lineTo(12, 12); ctx.lineTo(17, 21); break;
        case "brain": ctx.arc(9, 9, 5, Math.PI, 1.6 * Math.PI); ctx.arc(15, 9, 5, 1.4 * Math.PI, 0); ctx.arc(15, 15, 5, 0, 0.6 * Math.PI);
            ctx.arc(9, 15, 5, 0.4 * Math.PI, Math.PI); ctx.closePath(); ctx.moveTo(12, 4.5); ctx.lineTo(12, 19.5); break;
        case "terminal": ctx.moveTo(4, 7); ctx.lineTo(9, 12); ctx.lineTo(4, 17); ctx.moveTo(12, 18); ctx.lineTo(20, 18); break;
        case "pencil": ctx.moveTo(16, 3); ctx.lineTo(21, 8); ctx.lineTo(8, 21); ctx.lineTo(3, 21); ctx.lineTo(3, 16); ctx.closePath(); break;
        case "doc.text": ctx.moveTo(6, 2); ctx.lineTo(14, 2); ctx.lineTo(20, 8); ctx.lineTo(20, 22); ctx.lineTo(6, 22); ctx.closePath();
            ctx.moveTo(9, 13); ctx.lineTo(16, 13); ctx.moveTo(9, 17); ctx.lineTo(16, 17); break;
        case "magnifyingglass": ctx.arc(11, 11, 7, 0, 2 * Math.PI); ctx.moveTo(16, 16); ctx.lineTo(21, 21); break;
        case "globe": ctx.arc(12, 12, 10, 0, 2 * Math.PI); ctx.moveTo(2, 12); ctx.lineTo(22, 12);
            ctx.moveTo(12, 2); ctx.quadraticCurveTo(6, 12, 12, 22); ctx.moveTo(12, 2); ctx.quadraticCurveTo(18, 12, 12, 22); break;
        default: // wrench
            ctx.moveTo(14.7, 6.3); ctx.arc(17, 7, 4, 1.2 * Math.PI, 0.8 * Math.PI, true); ctx.lineTo(6, 20); ctx.lineTo(4, 18); ctx.closePath(); break;
        }
        ctx.stroke();
        ctx.restore();
    }
}
