#pragma once
#include "Views/Floating/ClickThroughSurface.h"
#include "Views/Floating/SurfaceKind.h"

#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QRectF>
#include <QRegion>
#include <QUrl>
#include <QVariantMap>
#include <functional>

class QQmlEngine;
class QQuickItem;

class QWindow;

namespace brintovale {

class OverlayLayerPanel;
class WaylandLayerSurface;

// The host of one floating panel: a window whose whole content is one QML item,
// created at first need with the kind's policy and the presentation's overrides,
// then shown, made click-through, updated and disposed by its owner. Never-focus
// kinds never take keyboard focus, whatever the user clicks. Main thread only.
class FloatingSurface : public QObject, public ClickThroughSurface {
    Q_OBJECT
public:
    // The root view: a QML file and the properties it is given.
    struct Content {
        QUrl source;
        QVariantMap properties;
    };

    FloatingSurface(SurfaceKind kind, Content content, SurfacePresentation presentation, QObject *parent = nullptr);
    ~FloatingSurface() override;

    SurfaceKind kind() const { return m_kind; }
    const SurfacePresentation &presentation() const { return m_presentation; }
    const SurfacePolicy &policy() const { return m_policy; }

    // The rectangle (window coordinates, top-left origin) that takes clicks while
    // the panel is not click-through; outside it clicks fall through. Absent: the
    // whole panel. Owners call refreshHitTestRect() when it may have changed.
    std::function<QRectF()> hitTestRectProvider;
    void refreshHitTestRect();
    // Where the content draws (window coordinates): the panel is shaped to it when no
    // compositing manager blends its transparent parts, and takes clicks only there
    // (with or without one), so the pointer over the rest reaches the window beneath
    // and the content's hover needs no pointer watch. Absent (or answering nullopt):
    // the hit-test rectangle shapes it and takes its clicks.
    std::function<std::optional<QRegion>()> shapeProvider;
    // Whether the window system cuts the panel's input to shapeProvider's region
    // (where the provider answers one).
    bool cutsInputToShape() const;
    // A region (window coordinates; it may reach past the window) where, while the
    // panel takes clicks, a click it does not draw under is kept from the windows
    // beneath instead of going through: the area the owner answers for as a whole
    // while its content changes shape. Absent, or empty: none.
    std::function<QRegion()> clickCatchRegionProvider;
    // The pixels of a drawn region that its content covers whole (not those its
    // anti-aliased edge only partly covers).
    static QRegion coveredWhole(const QRegion &drawn);
    // Run once on the root item right after it is created.
    std::function<void(QQuickItem *)> configureHostingView;
    // The engine the content runs in; one per process unless given.
    void setEngine(QQmlEngine *engine) { m_engine = engine; }
    // Where set (before the panel is built) and answering a surface: the panel is
    // drawn on the compositor's overlay layer instead of as a window of its own
    // (Wayland, where a window of ours would take the keyboard and could not be
    // placed). panel() is then a view that is never shown itself.
    std::function<std::unique_ptr<WaylandLayerSurface>()> overlayLayer;
    bool isOnOverlayLayer() const { return m_overlay != nullptr; }
    // Run on the engine the content will run in, before it is loaded (an overlay
    // panel's engine is its own, not the shared one).
    std::function<void(QQmlEngine &)> prepareEngine;

    QQuickView *ensurePanel();
    QQuickView *panel() const { return m_panel; }
    QQuickItem *rootItem() const;
    void show();
    void hide();
    void update(const Content &content);
    void dispose();

    bool isClickThrough() const;
    // The panel is drawn opaque and cut to its content's shape, for want of a
    // compositor; it follows the compositing manager as it starts and ends.
    bool drawsOpaqueFallback() const { return m_opaqueFallback; }
    bool canBecomeKey() const;
    bool canBecomeMain() const;

    bool isVisible() const override;
    void setClickThrough(bool on) override;
    QPointF convertFromScreen(const QPointF &point) const override;
    bool ownsEventWindow(const QWindow *window) const override;

    static QQmlEngine *sharedEngine();
    // A rounded rectangle as X shapes take it: whole-pixel strips, the corners on the
    // flat edges left square.
    static QRegion roundedRectRegion(const QRect &rect, int radius, Qt::Edges flatEdges = {});
    // The region of shells as QML content lists them, one entry each: x, y, width,
    // height, corner radius, the flat side ("left", "right" or "") and optionally an
    // outline (x, y pairs from the shell's corner) for a shell of another form.
    static QRegion shellRegion(const QVariantList &shells);

private:
    void applyInputRegion();
    void applyBackground();
    void compositingChanged(bool running);

    SurfaceKind m_kind;
    SurfacePolicy m_policy;
    Content m_content;
    SurfacePresentation m_presentation;
    QPointer<QQuickView> m_panel;
    QQmlEngine *m_engine = nullptr;
    bool m_clickThrough;
    bool m_opaqueFallback = false;
    quintptr m_clickCatcher = 0;
    OverlayLayerPanel *m_overlay = nullptr;
};

} // namespace brintovale
