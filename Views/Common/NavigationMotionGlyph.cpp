/*
 * Draws small icons at a chosen moment of their motion. A symbol and a time become a list of
 * layers on a 24 × 24 grid, which are then painted in order, later ones on top. The frame
 * functions depend only on their arguments, so moments can be asked for in any order, and most
 * movements are built from eased keyframes. The Qt Quick item at the end holds symbol, time and
 * colour, and asks for a repaint when one of them changes.
 */
#include "Views/Common/NavigationMotionGlyph.h"

#include "Views/Common/AppSymbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>
#include <memory>
#include <vector>

// Kept at global scope because Q_INIT_RESOURCE declares a function, which inside a namespace would
// be a different one and fail to link.
static void initWindowKitResources()
{
    Q_INIT_RESOURCE(windows_kit);
    Q_INIT_RESOURCE(qmlcache_windows_kit);
}

namespace brintovale::NavigationMotionGlyph {

namespace {
constexpr double kPi = 3.14159265358979323846;
const QPointF kCentre(12, 12);

// Inside a motion's open window the property moves; at its ends it rests.
bool inside(double t, double start, double end) { return t > start && t < end; }

QTransform offset(double dx, double dy) { return QTransform::fromTranslate(dx, dy); }

// Qt applies the left factor first: the anchor goes to the origin, t acts there, and the anchor
// returns to its place, so it stays fixed under t.
QTransform about(const QPointF &anchor, const QTransform &t)
{
    return QTransform::fromTranslate(-anchor.x(), -anchor.y()) * t * QTransform::fromTranslate(anchor.x(), anchor.y());
}
QTransform rotation(double degrees, const QPointF &anchor)
{
    QTransform r;
    r.rotate(degrees);
    return about(anchor, r);
}
QTransform scaling(double s, const QPointF &anchor) { return about(anchor, QTransform::fromScale(s, s)); }

MotionLayer image(const QString &name, const QTransform &t = {}, double opacity = 1)
{
    MotionLayer l;
    l.kind = MotionLayer::Kind::image;
    l.name = name;
    l.transform = t;
    l.opacity = opacity;
    return l;
}
MotionLayer lookup(const QString &name)
{
    MotionLayer l;
    l.kind = MotionLayer::Kind::lookup;
    l.name = name;
    return l;
}
// The trim bounds are fractions of the path's whole length, counted across its subpaths; 0 to 1
// draws all of it. The cap keeps the layer's default.
MotionLayer stroke(const QPainterPath &path, double width, Qt::PenJoinStyle join, double from = 0, double to = 1,
                   double opacity = 1)
{
    MotionLayer l;
    l.kind = MotionLayer::Kind::stroke;
    l.path = path;
    l.lineWidth = width;
    l.join = join;
    l.trimFrom = from;
    l.trimTo = to;
    l.opacity = opacity;
    return l;
}
MotionLayer dot(const QPointF &centre, double diameter, double opacity)
{
    MotionLayer l;
    l.kind = MotionLayer::Kind::dot;
    l.center = centre;
    l.diameter = diameter;
    l.opacity = opacity;
    return l;
}

MotionFrame earth(double t)
{
    double a = 1, b = 1, c = 1;
    // Time 0 is the finished icon; any later time starts the drawing from nothing. At 0.25 the
    // ring is half drawn (0.15 / 0.3) at one third opacity (0.1 / 0.3), and the land lines, which
    // start at 0.5, are still absent. All is complete at 1.2.
    if (t != 0) {
        a = clamp01((t - 0.1) / 0.3);
        b = clamp01((t - 0.15) / 0.3);
        c = clamp01((t - 0.5) / 0.7);
    }
    QPainterPath ring;
    const QRectF box(2, 2, 20, 20);
    ring.arcMoveTo(box, 0);
    ring.arcTo(box, 0, -360); // clockwise on screen from the right
    MotionFrame f{stroke(ring, 2, Qt::MiterJoin, 0, a, b)};
    QPainterPath land1;
    land1.moveTo(21.54, 15);
    land1.lineTo(17, 15);
    land1.quadTo(15, 15, 15, 17);
    land1.lineTo(15, 21.54);
    QPainterPath land2;
    land2.moveTo(7, 3.34);
    land2.lineTo(7, 5);
    land2.quadTo(7, 8, 10, 8);
    land2.quadTo(12, 8, 12, 10);
    land2.quadTo(12, 12, 14, 12);
    land2.quadTo(16, 12, 16, 10);
    land2.quadTo(16, 8, 18, 8);
    land2.lineTo(21.17, 8);
    QPainterPath land3;
    land3.moveTo(11, 21.95);
    land3.lineTo(11, 18);
    land3.quadTo(11, 16, 9, 16);
    land3.quadTo(7, 16, 7, 14);
    land3.lineTo(7, 13);
    land3.quadTo(7, 11, 5, 11);
    land3.lineTo(2.05, 11);
    // The window runs from 1 - c to 1, so each line grows backwards from its last point while it
    // fades in.
    for (const QPainterPath &p : {land1, land2, land3})
        f.append(stroke(p, 2, Qt::RoundJoin, 1 - c, 1, c));
    return f;
}

// Each bar makes one swing in its own period and then rests while slower ones go on. The third
// bar, with period 1.0, is at top 9 with length 5 at time 0.5, and back at top 3 with length 18 at
// 1.0.
MotionFrame audioLines(double t)
{
    struct Bar {
        double x, y, length, midY, midLength, period;
    };
    static const Bar bars[] = {{2, 10, 3, 10, 3, 1.5},  {6, 6, 11, 10, 3, 1.5}, {10, 3, 18, 9, 5, 1.0},
                               {14, 8, 7, 6, 11, 0.8},  {18, 5, 13, 7, 9, 1.5}, {22, 10, 3, 10, 3, 1.5}};
    QPainterPath path;
    for (const Bar &b : bars) {
        double top = b.y, length = b.length;
        if (inside(t, 0, b.period)) {
            const double p = t / b.period;
            top = keys({0, 0.5, 1}, {b.y, b.midY, b.y}, p);
            length = keys({0, 0.5, 1}, {b.length, b.midLength, b.length}, p);
        }
        path.moveTo(b.x, top);
        path.lineTo(b.x, top + length);
    }
    return {stroke(path, 2, Qt::MiterJoin)};
}

// Only the capsule moves: up 3 units at 0.15, back at 0.3, up 2 at 0.45 and at rest from 0.6.
MotionFrame mic(double t)
{
    const double dy = inside(t, 0, 0.6) ? keys({0, 0.25, 0.5, 0.75, 1}, {0, -3, 0, -2, 0}, t / 0.6) : 0;
    return {image(QStringLiteral("mic-base")), image(QStringLiteral("mic-capsule"), offset(0, dy))};
}

MotionFrame panel(double t, bool open)
{
    // The arrow part nudges right for open and left for close, farthest at time 0.2 (2 × 0.2 =
    // 0.4).
    const double a = open ? 1.5 : -1.5;
    const double dx = inside(t, 0, 0.5) ? keys({0, 0.4, 1}, {0, a, 0}, 2 * t) : 0;
    return {image(QStringLiteral("panel")),
            image(open ? QStringLiteral("panel-open") : QStringLiteral("panel-close"), offset(dx, 0))};
}

MotionFrame chevronLeft(double t)
{
    const double dx = inside(t, 0, 0.5) ? keys({0, 0.4, 1}, {0, -2, 0}, 2 * t) : 0;
    return {image(QStringLiteral("chevron-left"), offset(dx, 0))};
}

MotionFrame docText(double t)
{
    // The page grows to 1.05 within 0.3, holds, and shrinks again from 1.4 to 1.7, which is the
    // length given by duration.
    const double y = t <= 1.4 ? ease(clamp01(t / 0.3), Easing::out) : 1 - ease(clamp01((t - 1.4) / 0.3), Easing::out);
    const QTransform s = scaling(1 + 0.05 * y, kCentre);
    MotionFrame f{image(QStringLiteral("file"), s)};
    for (int i = 0; i < 3; ++i) {
        // The lines start at 0.3, 0.5 and 0.7 and take 0.7 each, so the last one ends at 1.4, just
        // as the page begins to shrink. Each path runs from right to left, so its line withdraws
        // to its right end and is then written out again.
        const double tau = t - (0.3 + 0.2 * i);
        const double e = inside(tau, 0, 0.7) ? keys({0, 0.5, 1}, {1, 0, 1}, tau / 0.7) : 1;
        QPainterPath line;
        line.moveTo(i == 0 ? 10 : 16, 9 + 4 * i);
        line.lineTo(8, 9 + 4 * i);
        MotionLayer l = stroke(line, 2, Qt::RoundJoin, 0, e);
        // The lines take the page's own scaling, or they would drift off it while it grows.
        l.transform = s;
        f.append(l);
    }
    return f;
}

MotionFrame sparkles(double t)
{
    // The filled shape appears at once when the motion starts, stays until 3 and fades out by 3.3.
    double fill = 0;
    if (t >= 3)
        fill = 1 - ease(clamp01((t - 3) / 0.3), Easing::inOut);
    else if (t > 0)
        fill = 1;
    const double dy = inside(t, 0, 1) ? keys({0, 1.0 / 3, 2.0 / 3, 1}, {0, -1, 0, 0}, t) : 0;
    double stars = 1;
    // The stars vanish at time 1, flash at about 1.33, stay dark from 1.67 to 2.67 and are back in
    // full at 3.
    if (t >= 1 && t < 3)
        stars = keys({0, 1.0 / 6, 2.0 / 6, 3.0 / 6, 4.0 / 6, 5.0 / 6, 1}, {0, 1, 0, 0, 0, 0, 1}, (t - 1) / 2);
    return {image(QStringLiteral("sparkle"), offset(0, dy)), image(QStringLiteral("sparkle-fill"), offset(0, dy), fill),
            image(QStringLiteral("stars"), {}, stars)};
}

MotionFrame mailbox(double t)
{
    // k1 equals 6 / w1 and k2 equals 9 / w2, the decay rates used below. That makes the speed of
    // each swing zero at its start; change a decay rate or a frequency and its k must change too.
    constexpr double w1 = 15.620499351813308, k1 = 0.3841106397986879;
    constexpr double w2 = 14.798648586948742, k2 = 0.6081636405595373;
    double a = 0;
    // The flag swings to -90 degrees, overshoots and settles. The return starts from exactly -90
    // at 0.8, where the first swing is off by less than one degree, so the join does not show.
    if (t > 0 && t < 0.8)
        a = -90 * (1 - std::exp(-6 * t) * (std::cos(w1 * t) + k1 * std::sin(w1 * t)));
    else if (t >= 0.8 && t < 1.6) {
        const double u = t - 0.8;
        a = -90 * std::exp(-9 * u) * (std::cos(w2 * u) + k2 * std::sin(w2 * u));
    }
    return {image(QStringLiteral("mailbox")), image(QStringLiteral("mailbox-flag"), rotation(a, {18, 11}))};
}

MotionFrame hatGlasses(double t)
{
    double r = 0, dy = 0;
    if (inside(t, 0, 0.5)) {
        r = keys({0, 0.35, 0.65, 1}, {0, -4, 2, 0}, 2 * t, Easing::out);
        dy = keys({0, 0.35, 0.65, 1}, {0, -3, 1, 0}, 2 * t, Easing::out);
    }
    // The glasses follow the hat 0.28 later and take 0.32, so they end at 0.6, the full duration.
    const double tau = t - 0.28;
    double g = 1, dg = 0;
    if (inside(tau, 0, 0.32)) {
        g = keys({0, 0.5, 1}, {1, 0.96, 1}, tau / 0.32);
        dg = keys({0, 0.5, 1}, {0, 1, 0}, tau / 0.32);
    }
    // Turning and scaling come before the shift, so the anchors can be given in the icon's resting
    // coordinates.
    return {image(QStringLiteral("hat"), rotation(r, {12, 11}) * offset(0, dy)),
            image(QStringLiteral("glasses"), scaling(g, {12, 18}) * offset(0, dg))};
}

MotionFrame rocket(double t)
{
    double dx = 0, dy = 0;
    if (inside(t, 0, 6)) {
        const std::initializer_list<double> times{0, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 1};
        dx = keys(times, {0, 0, -3, 2, -2, 1, -1, 0}, t / 6);
        dy = keys(times, {0, -3, 0, -2, -3, -1, -2, 0}, t / 6);
    }
    // The flame repeats every 2 units of time, three times in the rocket's 6, and so ends at its
    // resting shape. It gets the rocket's offset to stay attached.
    MotionLayer flame = stroke(rocketFlame(std::fmod(t, 2.0)), 2, Qt::RoundJoin);
    flame.transform = offset(dx, dy);
    return {image(QStringLiteral("rocket"), offset(dx, dy)), flame};
}

MotionFrame bookText(double t)
{
    double s = 1, r = 0, dy = 0;
    if (inside(t, 0, 0.6)) {
        const double p = t / 0.6;
        s = keys({0, 0.5, 1}, {1, 1.04, 1}, p);
        r = keys({0, 0.2, 0.5, 0.8, 1}, {0, -8, 8, -8, 0}, p);
        dy = keys({0, 0.5, 1}, {0, -2, 0}, p);
    }
    return {image(QStringLiteral("book-text"), scaling(s, kCentre) * rotation(r, kCentre) * offset(0, dy))};
}

MotionFrame network(const QString &symbol, double t)
{
    // A window one fifth of the connectors' length travels along them: at time 0.6, p is 0.5 and
    // the part from 0.3 to 0.5 shows. The opacity hides it at both ends of the motion.
    const double p = t / 1.2;
    QPainterPath connectors;
    connectors.moveTo(12, 8);
    connectors.lineTo(12, 12);
    connectors.moveTo(5, 16);
    connectors.lineTo(5, 12);
    connectors.lineTo(19, 12);
    connectors.lineTo(19, 16);
    const double o = inside(t, 0, 1.2) ? keys({0, 1.0 / 3, 2.0 / 3, 1}, {0, 1, 1, 0}, p) : 0;
    return {lookup(symbol), stroke(connectors, 3, Qt::MiterJoin, std::max(p - 0.2, 0.0), std::min(p, 1.0), o)};
}

MotionFrame radioReceiver(const QString &symbol, double t)
{
    MotionFrame f{lookup(symbol)};
    for (int i = 0; i < 2; ++i) {
        // The first arc has its ends at height 6, the second at 3, and the second starts 0.2
        // later, so the pulse seems to move upwards.
        const double b = 5 - 3 * i;
        QPainterPath arc;
        arc.moveTo(8, b + 1);
        arc.quadTo(12, b - 2, 16, b + 1);
        const double tau = t - 0.2 * i;
        const double o = inside(tau, 0, 0.8) ? keys({0, 0.5, 1}, {0, 1, 0}, tau / 0.8) : 0;
        f.append(stroke(arc, 1.5, Qt::MiterJoin, 0, 1, o));
    }
    return f;
}

MotionFrame cloud(const QString &symbol, double t)
{
    QPainterPath chevron;
    chevron.moveTo(8, 16);
    chevron.lineTo(12, 12);
    chevron.lineTo(16, 16);
    const double o = inside(t, 0, 1.2) ? keys({0, 1.0 / 3, 2.0 / 3, 1}, {0, 1, 1, 0}, t / 1.2) : 0;
    // The chevron is fully drawn by 0.5 and fades out in the last third; the dot pulses from 0.3
    // to 1.2.
    MotionLayer c = stroke(chevron, 1.5, Qt::RoundJoin, 0, std::min(2 * t, 1.0), o);
    const double tau = t - 0.3;
    const double d = inside(tau, 0, 0.9) ? keys({0, 0.5, 1}, {0, 1, 0}, tau / 0.9) : 0;
    return {lookup(symbol), c, dot(kCentre, 2.5, d)};
}

MotionFrame internalDrive(const QString &symbol, double t)
{
    MotionFrame f{lookup(symbol)};
    // The dots sit at (6, 16) and (10, 16) and blink twice each, the second one 0.2 later.
    for (int i = 0; i < 2; ++i) {
        const double tau = t - 0.2 * i;
        const double o = inside(tau, 0, 0.9) ? keys({0, 0.25, 0.5, 0.75, 1}, {0, 1, 0, 1, 0}, tau / 0.9) : 0;
        f.append(dot(kCentre + QPointF(4 * i - 6, 4), 3.5, o));
    }
    return f;
}

MotionFrame gear(double t)
{
    // A damped half turn that starts at zero speed. At time 2 it is within about a hundredth of a
    // degree of 180, so fixing it there is not visible. The icon stays at the half turn and does
    // not go back to 0.
    double theta = 0;
    if (t >= 2)
        theta = kPi;
    else if (t > 0)
        theta = kPi * (1 - std::exp(-5 * t) * (std::cos(5 * t) + std::sin(5 * t)));
    return {image(QStringLiteral("settings"), rotation(theta * 180 / kPi, kCentre))};
}

// Tinted SVG renderers, one per resource and colour; painting runs on the GUI
// thread (the painted item renders on it), so no lock is needed.
QSvgRenderer *renderer(const QString &resource, const QColor &color)
{
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    // The colour belongs to the key because it is written into the SVG text before parsing.
    const QString key = resource + QLatin1Char('|') + color.name(QColor::HexArgb);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return it->get();
    QFile file(resource);
    // An unreadable resource leaves the text empty; its renderer draws nothing and is cached like
    // the others.
    QByteArray svg;
    if (file.open(QIODevice::ReadOnly))
        svg = file.readAll();
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    auto r = std::make_shared<QSvgRenderer>(svg);
    // Keeps a running colour change from growing the cache without bound. Clearing frees the
    // earlier renderers, so a returned pointer must be used at once and not kept across calls.
    if (cache.size() > 256)
        cache.clear();
    cache.insert(key, r);
    return r.get();
}
} // namespace

double clamp01(double v) { return v <= 0 ? 0 : v > 1 ? 1 : v; }

// Evaluates a cubic Bézier curve from (0, 0) to (1, 1) with control points (x1, 0) and (x2, 1). As
// x rises with the curve parameter, halving the interval 16 times finds the parameter for x = u to
// within 1/65536, and the last line gives its y. For inOut, u = 0.5 gives 0.5.
double ease(double u, Easing easing)
{
    const double x1 = easing == Easing::inOut ? 0.42 : 0.0;
    const double x2 = 0.58;
    double lo = 0, hi = 1;
    for (int i = 0; i < 16; ++i) {
        const double m = (lo + hi) / 2;
        const double x = 3 * x1 * m * (1 - m) * (1 - m) + 3 * x2 * m * m * (1 - m) + m * m * m;
        if (x < u)
            lo = m;
        else
            hi = m;
    }
    const double s = (lo + hi) / 2;
    return 3 * s * s * (1 - s) + s * s * s;
}

// Interpolates between keyframes, easing each segment on its own. The times must rise strictly,
// since a segment's length is a divisor. Lists of unequal length, or with fewer than two times,
// give the first value, or 0 without one.
double keys(std::initializer_list<double> times, std::initializer_list<double> values, double p, Easing easing)
{
    const std::vector<double> t(times), w(values);
    if (t.size() < 2 || t.size() != w.size())
        return w.empty() ? 0 : w.front();
    // Finds the segment holding p; a p equal to an inner key belongs to the segment that starts
    // there. With times 0, 0.4, 1 and p = 0.7, k is 1 and u is 0.3 / 0.6 = 0.5. Beyond the ends
    // the clamp holds the first or last value.
    size_t k = 0;
    while (k + 2 < t.size() && !(p < t[k + 1]))
        ++k;
    const double u = clamp01((p - t[k]) / (t[k + 1] - t[k]));
    return w[k] + (w[k + 1] - w[k]) * ease(u, easing);
}

// Each value must cover the last movement in the symbol's frame function, or the motion would be
// cut off. The default of 0.5 is what the panel symbols and the chevron use.
double duration(const QString &s)
{
    static const QHash<QString, double> table{
        {QStringLiteral("mic"), 0.6},
        {QStringLiteral("book-text"), 0.6},
        {QStringLiteral("hat-glasses"), 0.6},
        {QStringLiteral("earth"), 1.2},
        {QStringLiteral("point.3.connected.trianglepath.dotted"), 1.2},
        {QStringLiteral("radio-receiver"), 1.2},
        {QStringLiteral("cloud"), 1.2},
        {QStringLiteral("internaldrive"), 1.2},
        {QStringLiteral("audio-lines"), 1.5},
        {QStringLiteral("mailbox"), 1.6},
        {QStringLiteral("doc.text"), 1.7},
        {QStringLiteral("gearshape"), 2.0},
        {QStringLiteral("sparkles"), 3.3},
        {QStringLiteral("rocket"), 6.0},
    };
    return table.value(s, 0.5);
}

// Must list the same names as the branches of glyph, which answers any other name with a still
// icon.
bool hasGlyph(const QString &s)
{
    static const QStringList set{QStringLiteral("earth"), QStringLiteral("audio-lines"), QStringLiteral("mic"),
                                 QStringLiteral("panel-left-open"), QStringLiteral("panel-left-close"),
                                 QStringLiteral("chevron.left"), QStringLiteral("doc.text"), QStringLiteral("sparkles"),
                                 QStringLiteral("mailbox"), QStringLiteral("hat-glasses"), QStringLiteral("rocket"),
                                 QStringLiteral("book-text"), QStringLiteral("point.3.connected.trianglepath.dotted"),
                                 QStringLiteral("radio-receiver"), QStringLiteral("cloud"),
                                 QStringLiteral("internaldrive"), QStringLiteral("gearshape")};
    return set.contains(s);
}

MotionFrame glyph(const QString &s, double t)
{
    if (s == QLatin1String("earth"))
        return earth(t);
    if (s == QLatin1String("audio-lines"))
        return audioLines(t);
    if (s == QLatin1String("mic"))
        return mic(t);
    if (s == QLatin1String("panel-left-open") || s == QLatin1String("panel-left-close"))
        return panel(t, s == QLatin1String("panel-left-open"));
    if (s == QLatin1String("chevron.left"))
        return chevronLeft(t);
    if (s == QLatin1String("doc.text"))
        return docText(t);
    if (s == QLatin1String("sparkles"))
        return sparkles(t);
    if (s == QLatin1String("mailbox"))
        return mailbox(t);
    if (s == QLatin1String("hat-glasses"))
        return hatGlasses(t);
    if (s == QLatin1String("rocket"))
        return rocket(t);
    if (s == QLatin1String("book-text"))
        return bookText(t);
    if (s == QLatin1String("point.3.connected.trianglepath.dotted"))
        return network(s, t);
    if (s == QLatin1String("radio-receiver"))
        return radioReceiver(s, t);
    if (s == QLatin1String("cloud"))
        return cloud(s, t);
    if (s == QLatin1String("internaldrive"))
        return internalDrive(s, t);
    if (s == QLatin1String("gearshape"))
        return gear(t);
    return {lookup(s)};
}

// Only the tip moves; the edge at the rocket stays fixed. At x = 0.4 the tip offset is (-3, 5.5),
// which puts the tip at (1.5, 22) instead of its resting place (2.5, 21.5).
QPainterPath rocketFlame(double x)
{
    double fx = -2, fy = 5;
    if (inside(x, 0, 2)) {
        fx = keys({0, 0.2, 0.5, 0.8, 1}, {-2, -3, -2.2, -2.8, -2}, x / 2);
        fy = keys({0, 0.2, 0.5, 0.8, 1}, {5, 5.5, 4.8, 5.2, 5}, x / 2);
    }
    const QPointF tip(4.5 + fx, 16.5 + fy);
    QPainterPath p;
    p.moveTo(4.5, 16.5);
    // The tip serves as control point and end point at once, which draws the flame to a point
    // there.
    p.cubicTo(QPointF(3, 17.76), tip, tip);
    p.cubicTo(tip, QPointF(6.24, 21), QPointF(7.5, 19.5));
    p.cubicTo(QPointF(8.21, 18.66), QPointF(8.2, 17.37), QPointF(7.41, 16.59));
    p.cubicTo(QPointF(6.6, 15.8), QPointF(5.3, 15.8), QPointF(4.5, 16.5));
    p.closeSubpath();
    return p;
}

// Cuts a path down to the part between two fractions of its length. Out-of-range fractions are
// clamped, so callers may pass values that run past the ends, and an empty or reversed range gives
// an empty path.
QPainterPath trimmed(const QPainterPath &path, double from, double to)
{
    from = clamp01(from);
    to = clamp01(to);
    // The whole path is returned as it is, with its true curves and closed joins.
    if (from <= 0 && to >= 1)
        return path;
    QPainterPath out;
    if (to <= from)
        return out;
    // Flatten at 16× the grid so curves stay smooth at any icon size.
    constexpr double k = 16;
    const QList<QPolygonF> polys = path.toSubpathPolygons(QTransform::fromScale(k, k));
    double total = 0;
    for (const QPolygonF &poly : polys)
        for (qsizetype i = 1; i < poly.size(); ++i)
            total += QLineF(poly[i - 1], poly[i]).length();
    if (total <= 0)
        return out;
    // For the network connectors, 26 grid units long, 0.3 to 0.5 means 7.8 to 13: the last 0.2 of
    // the left leg and the first 5 units of the bar. Jumps between subpaths count for nothing.
    const double start = from * total, end = to * total;
    double walked = 0;
    for (const QPolygonF &poly : polys) {
        // Reset for each subpath, so that no line is drawn across the gap between two of them.
        bool open = false;
        for (qsizetype i = 1; i < poly.size(); ++i) {
            const QLineF seg(poly[i - 1], poly[i]);
            const double len = seg.length();
            const double a = walked, b = walked + len;
            walked = b;
            if (b < start || a > end || len <= 0) {
                open = false;
                continue;
            }
            // Only the segments holding the start or the end are shortened; for those between, the
            // bounds become 0 and 1.
            const QPointF p0 = seg.pointAt(std::max(0.0, (start - a) / len));
            const QPointF p1 = seg.pointAt(std::min(1.0, (end - a) / len));
            if (!open) {
                out.moveTo(p0 / k);
                open = true;
            }
            out.lineTo(p1 / k);
        }
    }
    return out;
}

void loadResources()
{
    // The static's initialiser runs once, so paint can call this for every frame at little cost.
    static const bool loaded = [] {
        initWindowKitResources();
        return true;
    }();
    Q_UNUSED(loaded);
}

void paint(QPainter &painter, const MotionFrame &frame, const QPointF &origin, double size, const QColor &color)
{
    loadResources();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(origin);
    // From here on everything is in grid units: at size 48 a stroke of width 2 comes out 4 wide.
    painter.scale(size / 24.0, size / 24.0);
    // Layer opacities multiply the caller's, since setOpacity replaces the value instead of
    // combining with it.
    const double baseOpacity = painter.opacity();
    const QRectF grid(0, 0, 24, 24);
    for (const MotionLayer &l : frame) {
        if (l.opacity <= 0)
            continue;
        painter.save();
        painter.setOpacity(baseOpacity * std::min(1.0, l.opacity));
        // Combined with the grid scaling, not replacing it, so a layer's offsets are in grid units
        // and grow with the icon.
        painter.setTransform(l.transform, true);
        switch (l.kind) {
        case MotionLayer::Kind::image:
            renderer(QStringLiteral(":/Brintovale/Motion/Motion-") + l.name + QStringLiteral(".svg"), color)
                ->render(&painter, grid);
            break;
        case MotionLayer::Kind::lookup: {
            // Empty only when the fallback icon is missing too; the layer is then left out.
            const QString resource = AppSymbols::resolve(l.name).resourcePath;
            if (!resource.isEmpty())
                renderer(resource, color)->render(&painter, grid);
            break;
        }
        case MotionLayer::Kind::stroke: {
            QPen pen(color, l.lineWidth, Qt::SolidLine, l.cap, l.join);
            // Qt's default limit of 2 would cut off sharp mitred corners sooner.
            pen.setMiterLimit(10);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(trimmed(l.path, l.trimFrom, l.trimTo));
            break;
        }
        case MotionLayer::Kind::dot:
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(l.center, l.diameter / 2, l.diameter / 2);
            break;
        }
        painter.restore();
    }
    painter.restore();
}

} // namespace brintovale::NavigationMotionGlyph

namespace brintovale {

NavigationMotionGlyphItem::NavigationMotionGlyphItem(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void NavigationMotionGlyphItem::setSymbol(const QString &symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    Q_EMIT symbolChanged();
    update();
}

// Whoever sets the time drives the motion; the item has no clock of its own. An equal value
// returns early, which saves a repaint and a needless change signal.
void NavigationMotionGlyphItem::setTime(double time)
{
    if (time == m_time)
        return;
    m_time = time;
    Q_EMIT timeChanged();
    update();
}

void NavigationMotionGlyphItem::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    Q_EMIT colorChanged();
    update();
}

void NavigationMotionGlyphItem::paint(QPainter *painter)
{
    // The glyph stays square and centred: an item of 40 × 24 gives size 24 and origin (8, 0).
    const double size = std::min(width(), height());
    const QPointF origin((width() - size) / 2, (height() - size) / 2);
    NavigationMotionGlyph::paint(*painter, NavigationMotionGlyph::glyph(m_symbol, m_time), origin, size, m_color);
}

} // namespace brintovale
