import QtQuick
import Brintovale.HUD.Native

// The processing animation of the chosen style. Each style has its own clock that
// starts at 0 when it appears; isAnimating runs and pauses it without a reset.
Item {
    id: root
    property string style: "pixelScan"
    property bool isAnimating: false
    implicitWidth: loader.item ? loader.item.width : 100
    implicitHeight: 28
    width: implicitWidth; height: implicitHeight

    Loader {
        id: loader
        anchors.centerIn: parent
        sourceComponent: root.style === "inkMist" ? inkMist
                       : root.style === "roseCurve" ? rose
                       : root.style === "lemniscate" ? lemniscate : pixelScan
    }

    Component {
        id: pixelScan
        PixelScan {
            objectName: "pixelScan"
            width: 100; height: 28
            running: root.isAnimating && visible
        }
    }

    Component {
        id: inkMist
        Canvas {
            id: c
            width: 100; height: 28
            property real time: 0
            readonly property var blobs: [[0.25, 0.5, 0.7, 1.1, 0, 0, 0.28], [0.55, 0.35, 1.1, 0.8, 1.5, 0.8, 0.24], [0.75, 0.6, 0.9, 1.3, 3.0, 2.1, 0.22]]
            Timer {
                interval: 40; repeat: true; running: root.isAnimating && c.visible
                onTriggered: { c.time += 0.035; c.requestPaint(); }
            }
            onPaint: {
                var ctx = getContext("2d");
                ctx.reset();
                if (height <= 0) return;
                ctx.beginPath(); ctx.roundedRect(0, 0, width, height, height / 2, height / 2); ctx.clip();
                var fade = Math.min(time, 1);
                var centres = [];
                for (var k = 0; k < 3; ++k) {
                    var b = blobs[k];
                    centres.push([b[0] + 0.15 * Math.sin(b[4] + b[2] * time), b[1] + 0.18 * Math.cos(b[5] + b[3] * time), b[6]]);
                }
                for (var y = 0; y < height; y += 2) {
                    for (var x = 0; x < width; x += 2) {
                        var nx = x / width, ny = y / height, density = 0;
                        for (var m = 0; m < 3; ++m) {
                            var dx = (nx - centres[m][0]) / (1.8 * centres[m][2]), dy = (ny - centres[m][1]) / centres[m][2];
                            density += Math.exp(-2.5 * (dx * dx + dy * dy));
                        }
                        var o = fade * 0.4 * Math.min(density, 1.5);
                        if (o > 0.03) {
                            ctx.fillStyle = Qt.rgba(1, 1, 1, o);
                            ctx.beginPath(); ctx.ellipse(x, y, 2, 2); ctx.fill();
                        }
                    }
                }
            }
        }
    }

    Component {
        id: rose
        Canvas {
            id: c
            width: 28; height: 28
            property real time: 0
            Timer {
                interval: 30; repeat: true; running: root.isAnimating && c.visible
                onTriggered: { c.time += 0.03; c.requestPaint(); }
            }
            onPaint: {
                var ctx = getContext("2d");
                ctx.reset();
                ctx.beginPath(); ctx.arc(width / 2, height / 2, Math.min(width, height) / 2, 0, 2 * Math.PI); ctx.clip();
                var m = Math.min(width, height), unit = m / 100, cx = width / 2, cy = height / 2;
                var p = (Math.sin(2 * Math.PI * time / 4.4) + 1) / 2;
                var A = (9.2 + 0.7 * p) * (0.72 + 0.1 * p);
                var rho = 2 * Math.PI * time / 28, phi = time / 6, fade = Math.min(2 * time, 1), base = unit * 7.2;
                for (var i = 0; i < 90; ++i) {
                    var q = i / 90;
                    var o = fade * 0.7 * (1 - 0.85 * q);
                    if (o <= 0.02) continue;
                    var th = 2 * Math.PI * (phi - 0.31 * q), r = A * Math.cos(3 * th);
                    var X = unit * 3.6 * r * Math.cos(th), Y = unit * 3.6 * r * Math.sin(th);
                    var sx = cx + X * Math.cos(rho) - Y * Math.sin(rho), sy = cy + X * Math.sin(rho) + Y * Math.cos(rho);
                    var s = base * (1 - 0.4 * q);
                    ctx.fillStyle = Qt.rgba(1, 1, 1, o);
                    ctx.beginPath(); ctx.ellipse(sx - s / 2, sy - s / 2, s, s); ctx.fill();
                }
            }
        }
    }

    Component {
        id: lemniscate
        Canvas {
            id: c
            width: 44; height: 28
            property real time: 0
            Timer {
                interval: 30; repeat: true; running: root.isAnimating && c.visible
                onTriggered: { c.time += 0.03; c.requestPaint(); }
            }
            onPaint: {
                var ctx = getContext("2d");
                ctx.reset();
                ctx.beginPath(); ctx.roundedRect(0, 0, width, height, height / 2, height / 2); ctx.clip();
                var peak = 24.5 + 5.4, sc = Math.min(height / (peak + 5), width / (5 + 2 * peak)), k = sc / 2;
                var cx = width / 2, cy = height / 2;
                var p = (Math.sin(2 * Math.PI * time / 8.2) + 1) / 2, a = 24.5 + 5.4 * p;
                var phi = time / 3.1, fade = Math.min(2 * time, 1), base = 5 * k;
                for (var i = 0; i < 70; ++i) {
                    var q = i / 70;
                    var o = fade * Math.max(0.7 * (1 - 0.75 * q), 0.12);
                    if (o <= 0.02) continue;
                    var th = 2 * Math.PI * (phi - 0.68 * q), D = 1 + Math.sin(th) * Math.sin(th);
                    var x = cx + k * a * Math.cos(th) / D, y = cy + k * a * Math.sin(th) * Math.cos(th) / D;
                    var s = base * (1 - 0.3 * q);
                    ctx.fillStyle = Qt.rgba(1, 1, 1, o);
                    ctx.beginPath(); ctx.ellipse(x - s / 2, y - s / 2, s, s); ctx.fill();
                }
            }
        }
    }
}
