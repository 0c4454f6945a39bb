.pragma library

// An outline as a list of segments, each ["M", x, y], ["L", x, y], ["Q", cx, cy, x, y]
// or ["C", c1x, c1y, c2x, c2y, x, y]: traced on a canvas to fill it, and sampled into
// the polygon a window is cut to where nothing blends its transparent parts, so the
// cut follows exactly what is drawn.

function trace(ctx, segments) {
    ctx.beginPath();
    for (var i = 0; i < segments.length; ++i) {
        var s = segments[i];
        if (s[0] === "M") ctx.moveTo(s[1], s[2]);
        else if (s[0] === "L") ctx.lineTo(s[1], s[2]);
        else if (s[0] === "Q") ctx.quadraticCurveTo(s[1], s[2], s[3], s[4]);
        else if (s[0] === "C") ctx.bezierCurveTo(s[1], s[2], s[3], s[4], s[5], s[6]);
    }
    ctx.closePath();
}

// Flat x, y pairs; each curve in steps short enough to stay within a pixel of it.
function polygon(segments) {
    var out = [];
    var x = 0, y = 0;
    var steps = 12;
    for (var i = 0; i < segments.length; ++i) {
        var s = segments[i];
        if (s[0] === "M" || s[0] === "L") {
            x = s[1]; y = s[2];
            out.push(x, y);
        } else if (s[0] === "Q") {
            for (var q = 1; q <= steps; ++q) {
                var t = q / steps, u = 1 - t;
                out.push(u * u * x + 2 * u * t * s[1] + t * t * s[3], u * u * y + 2 * u * t * s[2] + t * t * s[4]);
            }
            x = s[3]; y = s[4];
        } else if (s[0] === "C") {
            for (var c = 1; c <= steps; ++c) {
                var tc = c / steps, uc = 1 - tc;
                var a = uc * uc * uc, b = 3 * uc * uc * tc, d = 3 * uc * tc * tc, e = tc * tc * tc;
                out.push(a * x + b * s[1] + d * s[3] + e * s[5], a * y + b * s[2] + d * s[4] + e * s[6]);
            }
            x = s[5]; y = s[6];
        }
    }
    return out;
}
