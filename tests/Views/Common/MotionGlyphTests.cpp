#include <gtest/gtest.h>

#include "Views/Common/NavigationMotionGlyph.h"

#include <QImage>
#include <QPainter>
#include <cmath>

using namespace brintovale;
namespace G = NavigationMotionGlyph;

namespace {
const QStringList kGlyphs{"earth",  "audio-lines", "mic",       "panel-left-open", "panel-left-close", "chevron.left",
                          "doc.text", "sparkles",  "mailbox",   "hat-glasses",     "rocket",           "book-text",
                          "point.3.connected.trianglepath.dotted", "radio-receiver", "cloud", "internaldrive", "gearshape"};

bool near(double a, double b, double eps = 1e-6) { return std::abs(a - b) < eps; }

// Two frames draw the same: same layers, transforms, opacities, trims and paths.
::testing::AssertionResult sameFrame(const MotionFrame &a, const MotionFrame &b)
{
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " vs " << b.size() << " layers";
    for (qsizetype i = 0; i < a.size(); ++i) {
        const MotionLayer &x = a[i], &y = b[i];
        const QTransform &s = x.transform, &t = y.transform;
        const bool transformOk = near(s.m11(), t.m11()) && near(s.m12(), t.m12()) && near(s.m21(), t.m21()) &&
                                 near(s.m22(), t.m22()) && near(s.dx(), t.dx(), 1e-4) && near(s.dy(), t.dy(), 1e-4);
        const bool unseen = x.opacity < 1e-6 && y.opacity < 1e-6; // then a trim does not show
        const bool trimOk = unseen || (near(x.trimFrom, y.trimFrom, 1e-4) && near(x.trimTo, y.trimTo, 1e-4));
        if (x.kind != y.kind || x.name != y.name || !transformOk || !near(x.opacity, y.opacity, 1e-4) || !trimOk ||
            (x.path.elementCount() > 0 && x.path.boundingRect().toRect() != y.path.boundingRect().toRect()) ||
            x.path.elementCount() != y.path.elementCount())
            return ::testing::AssertionFailure() << "layer " << i << " (" << x.name.toStdString() << ") differs";
    }
    return ::testing::AssertionSuccess();
}

QImage render(const QString &symbol, double t, int size = 48)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    G::paint(p, G::glyph(symbol, t), {0, 0}, size, Qt::black);
    return img;
}

int coveredPixels(const QImage &img)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += qAlpha(img.pixel(x, y)) > 40;
    return n;
}
} // namespace

TEST(MotionGlyphs, KeyframeCurveAndEasings)
{
    EXPECT_NEAR(G::ease(0.5, G::Easing::inOut), 0.5, 1e-3);
    EXPECT_NEAR(G::ease(0, G::Easing::out), 0, 1e-4);
    EXPECT_NEAR(G::ease(1, G::Easing::out), 1, 1e-4);
    EXPECT_GT(G::ease(0.3, G::Easing::out), G::ease(0.3, G::Easing::inOut)) << "ease-out starts fast";
    // The segment is the first whose end lies beyond p: at a key time the next segment starts.
    EXPECT_NEAR(G::keys({0, 0.25, 0.5}, {0, -3, 0}, 0.25), -3, 1e-9);
    EXPECT_NEAR(G::keys({0, 0.5, 1}, {1, 0, 1}, 0.25), 0.5, 1e-3);
}

// Every glyph rests at 0 and again at its duration (the gear half a turn on).
TEST(MotionGlyphs, EveryGlyphRestsAtZeroAndAtItsDuration)
{
    for (const QString &s : kGlyphs) {
        SCOPED_TRACE(s.toStdString());
        EXPECT_TRUE(G::hasGlyph(s));
        const double d = G::duration(s);
        if (s == QLatin1String("gearshape")) {
            MotionFrame turned = G::glyph(s, 0);
            QTransform half;
            half.translate(12, 12);
            half.rotate(180);
            half.translate(-12, -12);
            turned[0].transform = half;
            EXPECT_TRUE(sameFrame(G::glyph(s, d), turned));
        } else if (s == QLatin1String("rocket")) {
            // The flame is in a cycle of its own; both ends are at rest.
            EXPECT_TRUE(sameFrame(G::glyph(s, d), G::glyph(s, 0)));
        } else {
            EXPECT_TRUE(sameFrame(G::glyph(s, d), G::glyph(s, 0)));
            EXPECT_TRUE(sameFrame(G::glyph(s, d + 5), G::glyph(s, 0))) << "and stays so";
        }
    }
    // The gear drawing repeats every half turn, so a replay ends where it began.
    const QImage rest = render(QStringLiteral("gearshape"), 0), end = render(QStringLiteral("gearshape"), 2);
    int differing = 0;
    for (int y = 0; y < rest.height(); ++y)
        for (int x = 0; x < rest.width(); ++x)
            differing += std::abs(qAlpha(rest.pixel(x, y)) - qAlpha(end.pixel(x, y))) > 96;
    EXPECT_LT(differing, 12);
}

TEST(MotionGlyphs, WindowEdgesAndNamedMoments)
{
    auto layer = [](const char *s, double t, int i) { return G::glyph(QString::fromLatin1(s), t).at(i); };
    // Window ends are rest values.
    EXPECT_EQ(layer("mic", 0.6, 1).transform, QTransform());
    EXPECT_EQ(layer("book-text", 0.6, 0).transform, QTransform());
    EXPECT_EQ(layer("panel-left-open", 0.5, 1).transform, QTransform());
    EXPECT_EQ(layer("hat-glasses", 0.28, 1).transform, QTransform());
    EXPECT_NEAR(layer("mic", 0.15, 1).transform.dy(), -3, 1e-3) << "the capsule's first hop";
    EXPECT_NEAR(layer("panel-left-close", 0.2, 1).transform.dx(), -1.5, 1e-3);
    // The bar at x = 14 (period 0.8) rests from 0.8 on while its neighbours still move.
    const MotionFrame bars = G::glyph(QStringLiteral("audio-lines"), 0.8);
    const MotionFrame rest = G::glyph(QStringLiteral("audio-lines"), 0);
    auto barAt = [](const MotionFrame &f, double x) {
        const QPainterPath &p = f[0].path;
        for (int i = 0; i + 1 < p.elementCount(); i += 2)
            if (near(p.elementAt(i).x, x))
                return QLineF(p.elementAt(i).x, p.elementAt(i).y, p.elementAt(i + 1).x, p.elementAt(i + 1).y);
        return QLineF();
    };
    EXPECT_EQ(barAt(bars, 14), barAt(rest, 14));
    EXPECT_NE(barAt(bars, 6), barAt(rest, 6));

    // "earth" shows nothing just after the start although it shows the globe at 0.
    for (const MotionLayer &l : G::glyph(QStringLiteral("earth"), 0.05))
        EXPECT_EQ(l.opacity, 0);
    EXPECT_EQ(coveredPixels(render(QStringLiteral("earth"), 0.05)), 0);
    EXPECT_GT(coveredPixels(render(QStringLiteral("earth"), 0)), 100);

    // "sparkles": stars gone at exactly 1 s, the fill there at once.
    EXPECT_NEAR(layer("sparkles", 1, 2).opacity, 0, 1e-6);
    EXPECT_EQ(layer("sparkles", 0.999, 2).opacity, 1);
    EXPECT_EQ(layer("sparkles", 0.001, 1).opacity, 1);
    EXPECT_EQ(layer("sparkles", 0, 1).opacity, 0);

    // "rocket" at 2 and 4 s: the flame rests, the rocket does not.
    for (double t : {2.0, 4.0}) {
        const MotionFrame f = G::glyph(QStringLiteral("rocket"), t);
        EXPECT_EQ(f[1].path.boundingRect(), G::rocketFlame(0).boundingRect());
        EXPECT_NE(f[0].transform, QTransform());
    }

    // "cloud": the chevron's trim follows min(2t, 1) outside its window too, unseen.
    const MotionLayer chevron = layer("cloud", 2.0, 1);
    EXPECT_EQ(chevron.trimTo, 1);
    EXPECT_EQ(chevron.opacity, 0);
    EXPECT_NEAR(layer("cloud", 0.25, 1).trimTo, 0.5, 1e-9);

    // The mailbox flag overshoots past a quarter turn, then springs back past 0;
    // the gear overshoots its half turn by about 4 %.
    auto degrees = [](const QTransform &t) { return std::atan2(t.m12(), t.m11()) * 180 / M_PI; };
    EXPECT_NEAR(degrees(layer("mailbox", 0.2, 1).transform), -117, 2);
    EXPECT_NEAR(degrees(layer("mailbox", 1.01, 1).transform), 13, 2);
    EXPECT_EQ(layer("mailbox", 1.6, 1).transform, QTransform());
    EXPECT_NEAR(std::abs(degrees(layer("gearshape", 0.63, 0).transform)), 180 * 0.957, 2)
        << "a turn of 187 degrees shows as -173";

    // A symbol outside the set is its static icon at every time.
    for (double t : {0.0, 0.3, 9.0}) {
        const MotionFrame f = G::glyph(QStringLiteral("note.text"), t);
        ASSERT_EQ(f.size(), 1);
        EXPECT_EQ(f[0].kind, MotionLayer::Kind::lookup);
        EXPECT_EQ(f[0].name, QStringLiteral("note.text"));
    }
    EXPECT_FALSE(G::hasGlyph(QStringLiteral("languages")));
    EXPECT_EQ(G::duration(QStringLiteral("languages")), 0.5);
}
