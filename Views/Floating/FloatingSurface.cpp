#include "Views/Floating/FloatingSurface.h"

#include "Platform/Core/JsonInteger.h"
#include "Platform/Logging/AppLog.h"
#include "Views/Floating/CompositingManagerWatch.h"
#include "Views/Floating/OverlayLayerPanel.h"
#include "Platform/Wayland/WaylandLayerSurface.h"
#include "Views/Floating/X11SurfaceTraits.h"

#include <QGuiApplication>
#include <QPalette>
#include <QPolygonF>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace brintovale {

namespace {
Qt::WindowFlags windowFlags(const SurfacePolicy &policy, SurfaceStyleMask style, SurfaceLevel level, bool canBecomeKey)
{
    Qt::WindowFlags flags;
    if (style.testFlag(SurfaceStyle::nonactivatingPanel) || !style.testFlag(SurfaceStyle::titled)) {
        flags = Qt::Tool | Qt::FramelessWindowHint;
    } else {
        flags = Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint;
        if (style.testFlag(SurfaceStyle::closable))
            flags |= Qt::WindowCloseButtonHint;
        if (style.testFlag(SurfaceStyle::miniaturizable))
            flags |= Qt::WindowMinimizeButtonHint;
        if (style.testFlag(SurfaceStyle::resizable))
            flags |= Qt::WindowMaximizeButtonHint;
    }
    if (level != SurfaceLevel::normal)
        flags |= Qt::WindowStaysOnTopHint;
    if (!canBecomeKey)
        flags |= Qt::WindowDoesNotAcceptFocus;
    if (policy.bypassesWindowManager)
        flags |= Qt::X11BypassWindowManagerHint;
    return flags;
}

const AppLog &log()
{
    static const AppLog l{QStringLiteral("FloatingSurface")};
    return l;
}
} // namespace

FloatingSurface::FloatingSurface(SurfaceKind kind, Content content, SurfacePresentation presentation, QObject *parent)
    : QObject(parent), m_kind(kind), m_policy(SurfacePolicy::forKind(kind)), m_content(std::move(content)),
      m_presentation(std::move(presentation)), m_clickThrough(m_policy.startsClickThrough)
{
}

FloatingSurface::~FloatingSurface() { dispose(); }

QQmlEngine *FloatingSurface::sharedEngine()
{
    static QQmlEngine *engine = [] {
        auto *e = new QQmlEngine(qApp);
        return e;
    }();
    return engine;
}

bool FloatingSurface::canBecomeKey() const
{
    if (m_policy.participatesAsKeyWindow)
        return *m_policy.participatesAsKeyWindow;
    const SurfaceStyleMask style = m_presentation.styleMask.value_or(m_policy.styleMask);
    // A panel that does not activate never takes the keyboard.
    return !style.testFlag(SurfaceStyle::nonactivatingPanel);
}

bool FloatingSurface::canBecomeMain() const
{
    if (m_policy.participatesAsKeyWindow)
        return false;
    if (m_presentation.canBecomeMain)
        return *m_presentation.canBecomeMain;
    const SurfaceStyleMask style = m_presentation.styleMask.value_or(m_policy.styleMask);
    return !style.testFlag(SurfaceStyle::nonactivatingPanel) && style.testFlag(SurfaceStyle::titled);
}

QQuickView *FloatingSurface::ensurePanel()
{
    if (m_panel)
        return m_panel;
    const SurfaceStyleMask style = m_presentation.styleMask.value_or(m_policy.styleMask);
    const SurfaceLevel level = m_presentation.level.value_or(m_policy.level);

    QQuickView *view = nullptr;
    if (auto layer = overlayLayer ? overlayLayer() : nullptr) {
        // Drawn off screen into the layer surface; a render control's view has an
        // engine of its own.
        m_overlay = new OverlayLayerPanel(std::move(layer));
        view = m_overlay->view();
    } else {
        view = new QQuickView(m_engine ? m_engine : sharedEngine(), nullptr);
    }
    view->setFlags(windowFlags(m_policy, style, level, canBecomeKey()));
    if (!canBecomeKey())
        view->setProperty("_q_showWithoutActivating", true);
    if (!m_policy.isOpaque) {
        // An alpha channel from the start, so the panel can turn transparent when a
        // compositing manager starts later.
        QSurfaceFormat format = view->format();
        format.setAlphaBufferSize(8);
        view->setFormat(format);
    }
    if (!m_policy.isOpaque && m_presentation.opaqueWithoutCompositor && !m_overlay) {
        CompositingManagerWatch &watch = CompositingManagerWatch::shared();
        m_opaqueFallback = !watch.isRunning();
        connect(&watch, &CompositingManagerWatch::runningChanged, this, &FloatingSurface::compositingChanged,
                Qt::UniqueConnection);
    }
    m_panel = view;
    applyBackground();
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setGeometry(m_presentation.initialFrame);
    if (m_presentation.title)
        view->setTitle(*m_presentation.title);
    if (prepareEngine && view->engine())
        prepareEngine(*view->engine());
    view->setInitialProperties(m_content.properties);
    view->setSource(m_content.source);
    for (const QQmlError &error : view->errors())
        log().error(QStringLiteral("surface content: ") + error.toString());
    if (configureHostingView && view->rootObject())
        configureHostingView(view->rootObject());
    if (m_presentation.minSize)
        view->setMinimumSize(*m_presentation.minSize);
    if (m_presentation.maxSize)
        view->setMaximumSize(*m_presentation.maxSize);
    if (!m_presentation.sizedByOwner && (m_presentation.locksFrameSize || !style.testFlag(SurfaceStyle::resizable))) {
        view->setMinimumSize(view->size());
        view->setMaximumSize(view->size());
    }
    if (m_presentation.centersOnCreate) {
        if (QScreen *screen = view->screen()) {
            QRect frame = view->geometry();
            frame.moveCenter(screen->availableGeometry().center());
            view->setGeometry(frame);
        }
    }
    if (m_overlay) {
        applyInputRegion();
        return view;
    }
    view->create();
    X11SurfaceTraits::applyBeforeMap(view, {m_presentation.allWorkspaces.value_or(m_policy.allWorkspaces),
                                            level != SurfaceLevel::normal, m_policy.ignoresCycle || !canBecomeKey()});
    applyInputRegion();
    return view;
}

QRegion FloatingSurface::roundedRectRegion(const QRect &rect, int radius, Qt::Edges flatEdges)
{
    radius = std::clamp(radius, 0, std::min(rect.width(), rect.height()) / 2);
    QRegion region(rect.adjusted(0, radius, 0, -radius));
    for (int row = 0; row < radius; ++row) {
        // How far the corner's arc stands in from the side on this pixel row.
        const double dy = radius - row - 0.5;
        const int inset = int(roundedInteger(radius - std::sqrt(double(radius) * radius - dy * dy), 0, radius).value_or(0));
        const int left = flatEdges.testFlag(Qt::LeftEdge) ? 0 : inset;
        const int right = flatEdges.testFlag(Qt::RightEdge) ? 0 : inset;
        const int width = rect.width() - left - right;
        region += QRect(rect.left() + left, rect.top() + row, width, 1);
        region += QRect(rect.left() + left, rect.bottom() - row, width, 1);
    }
    return region;
}

QRegion FloatingSurface::shellRegion(const QVariantList &shells)
{
    QRegion region;
    for (const QVariant &entry : shells) {
        const QVariantList v = entry.toList();
        if (v.size() < 6)
            continue;
        const QPointF corner(v[0].toDouble(), v[1].toDouble());
        if (const QVariantList outline = v.value(6).toList(); outline.size() >= 6) {
            QPolygonF polygon;
            for (qsizetype i = 0; i + 1 < outline.size(); i += 2)
                polygon << corner + QPointF(outline[i].toDouble(), outline[i + 1].toDouble());
            region += QRegion(polygon.toPolygon(), Qt::WindingFill);
            continue;
        }
        // The pixels the shell covers at least half.
        const QRectF box(corner, QSizeF(v[2].toDouble(), v[3].toDouble()));
        const QRect rect(QPoint(qRound(box.left()), qRound(box.top())),
                         QPoint(qRound(box.right()) - 1, qRound(box.bottom()) - 1));
        const int cornerRadius = roundedInteger(v[4].toDouble(), 0, 4096).value_or(0);
        const QString flat = v[5].toString();
        const Qt::Edges edges = flat == QLatin1String("left") ? Qt::LeftEdge
            : flat == QLatin1String("right")                  ? Qt::RightEdge
                                                               : Qt::Edges();
        region += roundedRectRegion(rect, cornerRadius, edges);
    }
    return region;
}

QRegion FloatingSurface::coveredWhole(const QRegion &drawn)
{
    return drawn & drawn.translated(1, 0) & drawn.translated(-1, 0) & drawn.translated(0, 1) & drawn.translated(0, -1);
}

QQuickItem *FloatingSurface::rootItem() const { return m_panel ? m_panel->rootObject() : nullptr; }

void FloatingSurface::show()
{
    QQuickView *view = ensurePanel();
    if (m_overlay) {
        m_overlay->show();
        applyInputRegion();
        return;
    }
    const bool wasVisible = view->isVisible();
    view->show();
    // Offscreen and Wayland have no stacking to change.
    if (X11SurfaceTraits::isAvailable())
        view->raise();
    if (m_presentation.makesKeyOnPresent)
        view->requestActivate();
    if (!wasVisible) {
        const SurfaceLevel level = m_presentation.level.value_or(m_policy.level);
        X11SurfaceTraits::applyAfterMap(view, {m_presentation.allWorkspaces.value_or(m_policy.allWorkspaces),
                                               level != SurfaceLevel::normal, m_policy.ignoresCycle || !canBecomeKey()});
    }
    // Also restacks the click catcher below the raised panel.
    applyInputRegion();
}

void FloatingSurface::hide()
{
    X11SurfaceTraits::unmapClickCatcher(m_clickCatcher);
    if (m_overlay)
        m_overlay->hide();
    else if (m_panel)
        m_panel->hide();
}

void FloatingSurface::update(const Content &content)
{
    m_content = content;
    if (!m_panel)
        return;
    if (QQuickItem *root = m_panel->rootObject(); root && content.source == m_panel->source()) {
        for (auto it = content.properties.begin(); it != content.properties.end(); ++it)
            root->setProperty(it.key().toUtf8().constData(), it.value());
        return;
    }
    m_panel->setInitialProperties(content.properties);
    m_panel->setSource(content.source);
}

void FloatingSurface::dispose()
{
    X11SurfaceTraits::destroyClickCatcher(m_clickCatcher);
    m_clickCatcher = 0;
    if (!m_panel)
        return;
    m_panel->hide();
    // Its content goes now; the window itself on the event loop's next turn: with
    // windows deleted at once, the scene graph's render loop now and then asked a
    // window it no longer held for its next frame, and crashed.
    m_panel->setSource(QUrl());
    if (m_overlay) {
        m_overlay->hide();
        m_overlay->deleteLater(); // with its view
        m_overlay = nullptr;
    } else {
        m_panel->deleteLater();
    }
    m_panel.clear();
}

bool FloatingSurface::isClickThrough() const { return m_clickThrough; }

bool FloatingSurface::cutsInputToShape() const { return shapeProvider && (m_overlay || X11SurfaceTraits::isAvailable()); }

bool FloatingSurface::isVisible() const { return m_overlay ? m_overlay->isVisible() : m_panel && m_panel->isVisible(); }

void FloatingSurface::setClickThrough(bool on)
{
    if (!m_panel)
        return;
    m_clickThrough = on;
    applyInputRegion();
}

void FloatingSurface::refreshHitTestRect() { applyInputRegion(); }

void FloatingSurface::applyBackground()
{
    if (!m_panel)
        return;
    if (m_opaqueFallback)
        // Nothing would blend the transparent parts: they would show black.
        m_panel->setColor(QGuiApplication::palette().color(QPalette::Window));
    else if (!m_policy.isOpaque)
        m_panel->setColor(Qt::transparent);
    else
        m_panel->setColor(m_policy.backgroundColor);
}

void FloatingSurface::compositingChanged(bool running)
{
    if (!m_panel || m_opaqueFallback == !running)
        return;
    m_opaqueFallback = !running;
    applyBackground();
    applyInputRegion();
    m_panel->update();
}

void FloatingSurface::applyInputRegion()
{
    if (!m_panel)
        return;
    // What the content draws, when its owner says so: the pixels it covers whole. On
    // those it only partly covers, its anti-aliased edge (a shell's hairline border
    // among them) is about as light as what lies beneath: without a compositor it
    // would blend into the panel's own colour, a light seam, and with one a click
    // there would land on what looks like the window beneath.
    std::optional<QRegion> drawn = shapeProvider ? shapeProvider() : std::nullopt;
    if (drawn)
        drawn = coveredWhole(*drawn);
    if (m_overlay) {
        // The compositor blends the layer and takes its input region as given.
        std::optional<QRegion> input;
        if (m_clickThrough)
            input = QRegion();
        else if (hitTestRectProvider)
            input = drawn ? drawn->intersected(hitTestRectProvider().toAlignedRect()) : QRegion(hitTestRectProvider().toAlignedRect());
        else
            input = drawn;
        m_overlay->setInputRegion(input);
        return;
    }
    std::optional<QRegion> shape;
    if (m_opaqueFallback && drawn) {
        shape = drawn;
    } else if (m_opaqueFallback && hitTestRectProvider) {
        shape = QRegion(hitTestRectProvider().toAlignedRect());
    }
    X11SurfaceTraits::setBoundingRegion(m_panel, shape);
    const QRegion catchRegion =
        clickCatchRegionProvider && !m_clickThrough && m_panel->isVisible() ? clickCatchRegionProvider() : QRegion();
    if (!catchRegion.isEmpty())
        m_clickCatcher = X11SurfaceTraits::placeClickCatcher(m_clickCatcher, m_panel,
                                                             catchRegion.translated(m_panel->position()));
    else
        X11SurfaceTraits::unmapClickCatcher(m_clickCatcher);
    if (m_clickThrough) {
        X11SurfaceTraits::setInputRegion(m_panel, QRegion());
        return;
    }
    std::optional<QRegion> input;
    if (hitTestRectProvider)
        input = QRegion(hitTestRectProvider().toAlignedRect());
    // The panel takes no click where it shows what lies beneath: cut to its shape
    // without a compositor, to what the content draws with one.
    if (shape || drawn) {
        const QRegion cut = shape ? *shape : *drawn;
        input = input ? input->intersected(cut) : cut;
    }
    X11SurfaceTraits::setInputRegion(m_panel, input);
}

QPointF FloatingSurface::convertFromScreen(const QPointF &point) const
{
    if (!m_panel)
        return point;
    return point - QPointF(m_panel->position());
}

bool FloatingSurface::ownsEventWindow(const QWindow *window) const { return window && m_panel && window == m_panel; }

} // namespace brintovale
