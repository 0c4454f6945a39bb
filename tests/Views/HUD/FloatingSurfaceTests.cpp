#include "Views/Floating/FloatingSurface.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {
QUrl contentFile(QTemporaryDir &dir)
{
    QFile f(dir.filePath(QStringLiteral("Content.qml")));
    f.open(QIODevice::WriteOnly);
    f.write("import QtQuick\nRectangle { property string label: \"first\"; color: \"red\" }\n");
    f.close();
    return QUrl::fromLocalFile(f.fileName());
}
} // namespace

TEST(FloatingSurface, createsOnePanelLazilyAndDisposesIt)
{
    QTemporaryDir dir;
    SurfacePresentation presentation;
    presentation.initialFrame = QRect(0, 0, 520, 270);
    FloatingSurface surface(SurfaceKind::hud, {contentFile(dir), {}}, presentation);
    EXPECT_FALSE(surface.isVisible());
    EXPECT_TRUE(surface.isClickThrough()); // the kind's starting state
    surface.setClickThrough(false);        // no panel: nothing happens
    EXPECT_TRUE(surface.isClickThrough());
    EXPECT_EQ(surface.convertFromScreen(QPointF(3, 4)), QPointF(3, 4));
    EXPECT_FALSE(surface.ownsEventWindow(nullptr));

    surface.update({contentFile(dir), {{QStringLiteral("label"), QStringLiteral("second")}}});
    QQuickView *panel = surface.ensurePanel();
    EXPECT_EQ(surface.ensurePanel(), panel);
    ASSERT_TRUE(surface.rootItem());
    EXPECT_EQ(surface.rootItem()->property("label").toString(), QStringLiteral("second"));
    EXPECT_TRUE(surface.ownsEventWindow(panel));
    EXPECT_FALSE(surface.ownsEventWindow(nullptr));
    EXPECT_TRUE(panel->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->flags().testFlag(Qt::WindowStaysOnTopHint));
    panel->setPosition(100, 50);
    EXPECT_EQ(surface.convertFromScreen(QPointF(110, 60)), QPointF(10, 10));
    surface.setClickThrough(false);
    EXPECT_FALSE(surface.isClickThrough());

    surface.show();
    EXPECT_TRUE(surface.isVisible());
    surface.dispose();
    EXPECT_FALSE(surface.isVisible());
    EXPECT_FALSE(surface.panel());
    surface.dispose();
    EXPECT_NE(surface.ensurePanel(), nullptr);
}

TEST(FloatingSurface, kindPoliciesAndPresentationOverrides)
{
    struct Case { SurfaceKind kind; bool key; bool main; bool clickThrough; };
    for (const Case &c : {Case{SurfaceKind::hud, false, false, true}, Case{SurfaceKind::notch, true, false, true},
                          Case{SurfaceKind::toast, false, false, false}, Case{SurfaceKind::utility, true, true, false}}) {
        FloatingSurface s(c.kind, {}, {});
        EXPECT_EQ(s.canBecomeKey(), c.key) << int(c.kind);
        EXPECT_EQ(s.canBecomeMain(), c.main) << int(c.kind);
        EXPECT_EQ(s.isClickThrough(), c.clickThrough) << int(c.kind);
    }
    SurfacePresentation p;
    p.canBecomeMain = true;
    EXPECT_TRUE(FloatingSurface(SurfaceKind::hud, {}, p).canBecomeMain());
    EXPECT_FALSE(FloatingSurface(SurfaceKind::notch, {}, p).canBecomeMain()); // the key-window policy wins

    QTemporaryDir dir;
    SurfacePresentation chooser;
    chooser.styleMask = SurfaceStyle::titled | SurfaceStyle::miniaturizable;
    chooser.level = SurfaceLevel::normal;
    chooser.initialFrame = QRect(0, 0, 760, 500);
    chooser.minSize = QSize(100, 100);
    chooser.locksFrameSize = true;
    chooser.title = QStringLiteral("发现 DJI Mic 3 新录音");
    FloatingSurface utility(SurfaceKind::utility, {contentFile(dir), {}}, chooser);
    QQuickView *panel = utility.ensurePanel();
    EXPECT_FALSE(panel->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(panel->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(panel->minimumSize(), QSize(760, 500));
    EXPECT_EQ(panel->maximumSize(), QSize(760, 500));
    EXPECT_EQ(panel->title(), QStringLiteral("发现 DJI Mic 3 新录音"));
}
