/*
 * Runs a QQuickView without a window on screen: scene changes and pointer signals come in,
 * finished images go out to the layer surface. A change marks the panel dirty and arms a
 * zero-length timer; render() then draws through the software renderer or OpenGL into m_image,
 * places the surface and presents the image. m_dirty, m_shown and the surface's readyForFrame()
 * pace this, so changes made while a frame is pending wait for frameDone. Pointer signals are
 * turned into Qt events sent straight to the view, with m_pointer and m_buttons holding the state
 * between them.
 */
#include "Views/Floating/OverlayLayerPanel.h"

#include "Platform/Logging/AppLog.h"
#include "Platform/Wayland/WaylandLayerSurface.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QQuickRenderControl>
#include <QQuickRenderTarget>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>

namespace brintovale {

namespace {
// Built on first use and shared by the error paths of render().
const AppLog &overlayLog()
{
    static const AppLog l{QStringLiteral("OverlayLayerPanel")};
    return l;
}
} // namespace

// The control comes before the view in the member order, because the view is constructed on it.
OverlayLayerPanel::OverlayLayerPanel(std::unique_ptr<WaylandLayerSurface> surface, QObject *parent)
    : QObject(parent), m_surface(std::move(surface)), m_control(new QQuickRenderControl(this)),
      m_view(new QQuickView(QUrl(), m_control)), m_renderTimer(new QTimer(this))
{
    // A single shot at interval zero gathers the requests of one event loop pass into one frame,
    // instead of drawing inside the signal that asked.
    m_renderTimer->setSingleShot(true);
    m_renderTimer->setInterval(0);
    connect(m_renderTimer, &QTimer::timeout, this, &OverlayLayerPanel::render);
    connect(m_control, &QQuickRenderControl::renderRequested, this, &OverlayLayerPanel::scheduleRender);
    connect(m_control, &QQuickRenderControl::sceneChanged, this, &OverlayLayerPanel::scheduleRender);
    for (auto signal : {&QWindow::xChanged, &QWindow::yChanged})
        connect(m_view, signal, this, &OverlayLayerPanel::applyPlacement);
    for (auto signal : {&QWindow::widthChanged, &QWindow::heightChanged})
        connect(m_view, signal, this, &OverlayLayerPanel::scheduleRender);
    // One frame at a time: the next once the compositor has shown the last.
    connect(m_surface.get(), &WaylandLayerSurface::frameDone, this, [this] {
        if (m_dirty)
            scheduleRender();
    });
    // A closed surface needs its content presented again, so the panel counts as dirty even if
    // nothing in the scene changed.
    connect(m_surface.get(), &WaylandLayerSurface::closed, this, [this] {
        m_dirty = true;
        if (m_shown)
            scheduleRender();
    });
    // The move sent after the enter event carries the same position, so items under the pointer
    // get their hover without waiting for it to move.
    connect(m_surface.get(), &WaylandLayerSurface::pointerEntered, this, [this](QPointF at) {
        m_pointer = at;
        QEnterEvent enter(at, at, at + QPointF(m_view->position()));
        QCoreApplication::sendEvent(m_view, &enter);
        forwardMouse(QEvent::MouseMove, at, Qt::NoButton);
    });
    connect(m_surface.get(), &WaylandLayerSurface::pointerMoved, this,
            [this](QPointF at) { forwardMouse(QEvent::MouseMove, at, Qt::NoButton); });
    // The button signal brings no position, so the last one forwarded is used.
    connect(m_surface.get(), &WaylandLayerSurface::pointerButton, this, [this](Qt::MouseButton button, bool pressed) {
        forwardMouse(pressed ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, m_pointer, button);
    });
    connect(m_surface.get(), &WaylandLayerSurface::pointerLeft, this, [this] {
        // Held buttons are forgotten here; otherwise moves after the next entry would still report
        // them as pressed.
        m_buttons = {};
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(m_view, &leave);
    });
    connect(m_surface.get(), &WaylandLayerSurface::pointerScrolled, this, [this](QPointF delta) {
        // The delta is passed as the angle delta, rounded to whole units, and the pixel delta
        // stays empty.
        QWheelEvent wheel(m_pointer, m_pointer + QPointF(m_view->position()), QPoint(), delta.toPoint(), m_buttons,
                          QGuiApplication::keyboardModifiers(), Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(m_view, &wheel);
    });
}

OverlayLayerPanel::~OverlayLayerPanel()
{
    m_surface->unmap();
    // The texture can only be deleted with its context current, and that context is reached
    // through the view, so this comes before the view is deleted.
    if (m_texture && m_view->rendererInterface()) {
        auto *context = static_cast<QOpenGLContext *>(
            m_view->rendererInterface()->getResource(m_view, QSGRendererInterface::OpenGLContextResource));
        if (context && context->makeCurrent(m_glSurface))
            context->functions()->glDeleteTextures(1, &m_texture);
    }
    // The window before the render control it draws through.
    delete m_view;
    delete m_control;
    delete m_glSurface;
}

// Global positions are the local one plus the view's position, as the owner keeps the view's
// geometry in global coordinates. m_buttons is updated first because Qt expects a press to list
// its own button among those held and a release to leave it out.
void OverlayLayerPanel::forwardMouse(int type, QPointF position, Qt::MouseButton button)
{
    m_pointer = position;
    if (type == QEvent::MouseButtonPress)
        m_buttons |= button;
    else if (type == QEvent::MouseButtonRelease)
        m_buttons &= ~button;
    QMouseEvent event(QEvent::Type(type), position, position, position + QPointF(m_view->position()), button, m_buttons,
                      QGuiApplication::keyboardModifiers());
    QCoreApplication::sendEvent(m_view, &event);
}

void OverlayLayerPanel::show()
{
    if (m_shown)
        return;
    m_shown = true;
    m_dirty = true;
    scheduleRender();
}

// Stopping the timer drops a frame already asked for. The image and texture are kept, and show()
// asks for a new frame.
void OverlayLayerPanel::hide()
{
    if (!m_shown)
        return;
    m_shown = false;
    m_renderTimer->stop();
    m_surface->unmap();
}

void OverlayLayerPanel::setInputRegion(const std::optional<QRegion> &region) { m_surface->setInputRegion(region); }

// If the surface is not ready, only m_dirty remembers the request, and the frameDone handler
// schedules it later.
void OverlayLayerPanel::scheduleRender()
{
    m_dirty = true;
    if (m_shown && m_surface->readyForFrame() && !m_renderTimer->isActive())
        m_renderTimer->start();
}

// Turns the view's global geometry into a position on one output. With an output of 1920x1080 at
// (1920, 0), a 400x100 frame at (3400, 20) becomes (1480, 20); its distances are top 20, bottom
// 960, left 1480 and right 40, so it is anchored at the top.
void OverlayLayerPanel::applyPlacement()
{
    const QRect frame = m_view->geometry();
    if (frame.isEmpty())
        return;
    // The screen under the frame's centre decides; a centre on no screen falls back to the primary
    // one.
    QScreen *screen = QGuiApplication::screenAt(frame.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect output = screen ? screen->geometry() : QRect(QPoint(), frame.size());
    const QRect onOutput = frame.translated(-output.topLeft());
    // Anchored at the nearest edge, so the compositor keeps it there (above a
    // panel of the desktop's at that edge, say).
    using Edge = WaylandLayerSurface::Edge;
    // QRect's bottom() and right() name the last pixel inside, hence the extra -1. On a tie
    // min_element keeps the first entry, so top goes before bottom, left and right.
    const std::pair<int, Edge> distances[] = {
        {onOutput.top(), Edge::top},
        {output.height() - onOutput.bottom() - 1, Edge::bottom},
        {onOutput.left(), Edge::left},
        {output.width() - onOutput.right() - 1, Edge::right},
    };
    const auto nearest = std::min_element(std::begin(distances), std::end(distances),
                                          [](const auto &a, const auto &b) { return a.first < b.first; });
    m_surface->setPlacement(onOutput, output.size(), nearest->second);
}

void OverlayLayerPanel::render()
{
    // A failure is final: m_failed stops further attempts, so the error is logged once and not at
    // each change.
    if (!m_shown || m_failed)
        return;
    if (!m_surface->readyForFrame())
        return; // the frame callback asks again
    // Qt Quick's own software renderer draws into an image without any set-up (the
    // render control's would look for a GPU context and fail).
    const bool software = m_view->rendererInterface()
        && m_view->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
    if (!m_initialized && !software) {
        if (!m_control->initialize()) {
            m_failed = true;
            overlayLog().error(QStringLiteral("the overlay panel's renderer did not start"));
            return;
        }
        m_initialized = true;
    }
    // The scale is a whole number of at least 1: a ratio of 1.5 gives 2, so a 400x100 view is
    // drawn at 800x200 pixels.
    const qreal dpr = std::max<qreal>(1, qRound(m_view->effectiveDevicePixelRatio()));
    const QSize pixels = m_view->size() * dpr;
    if (pixels.isEmpty())
        return;
    // Cleared before drawing, so a change signalled during the frame sets it again and is picked
    // up once the surface is ready.
    m_dirty = false;
    if (!software) {
        if (!renderThroughOpenGL(pixels, dpr)) {
            m_failed = true;
            overlayLog().error(QStringLiteral("the overlay panel's renderer did not start"));
            return;
        }
    } else {
        // The render target points at m_image itself, so it is set again only when a new size
        // replaces the image.
        if (m_image.size() != pixels) {
            m_image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
            m_image.setDevicePixelRatio(dpr);
            m_image.fill(Qt::transparent);
            m_view->setRenderTarget(QQuickRenderTarget::fromPaintDevice(&m_image));
        }
        // Items settle their layout in the polish step before sync() hands their state to the
        // scene graph, so this order must stay.
        m_control->polishItems();
        m_control->beginFrame();
        m_control->sync();
        m_control->render();
        m_control->endFrame();
    }
    // Size changes only schedule a frame, so the placement is brought up to date here, ahead of
    // the image that has the new size.
    applyPlacement();
    m_surface->present(m_image);
    ++m_frames;
}

bool OverlayLayerPanel::renderThroughOpenGL(const QSize &pixels, qreal dpr)
{
    // Qt 6.4 reads no frame back from a GPU for us: the scene is drawn into a
    // texture of ours and read from there (OpenGL only; another graphics API draws nothing).
    QSGRendererInterface *renderer = m_view->rendererInterface();
    auto *context = renderer ? static_cast<QOpenGLContext *>(
                                   renderer->getResource(m_view, QSGRendererInterface::OpenGLContextResource))
                             : nullptr;
    if (!context)
        return false;
    // A context needs some surface to be made current, and the view is never shown, so an
    // offscreen one in the context's format serves.
    if (!m_glSurface) {
        m_glSurface = new QOffscreenSurface;
        m_glSurface->setFormat(context->format());
        m_glSurface->create();
    }
    if (!context->makeCurrent(m_glSurface))
        return false;
    QOpenGLExtraFunctions *gl = context->extraFunctions();
    // The texture is kept between frames of one size. A new one must also be given to the view as
    // its render target, since the old name is gone.
    if (m_textureSize != pixels) {
        if (m_texture)
            gl->glDeleteTextures(1, &m_texture);
        gl->glGenTextures(1, &m_texture);
        gl->glBindTexture(GL_TEXTURE_2D, m_texture);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, pixels.width(), pixels.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl->glBindTexture(GL_TEXTURE_2D, 0);
        m_textureSize = pixels;
        m_view->setRenderTarget(QQuickRenderTarget::fromOpenGLTexture(m_texture, pixels));
    }
    m_control->polishItems();
    m_control->beginFrame();
    m_control->sync();
    m_control->render();
    m_control->endFrame();
    // Drawing the scene may have changed what is current, so the context is claimed again before
    // reading back.
    if (!context->makeCurrent(m_glSurface))
        return false;
    // Pixels are read from a framebuffer, not from a texture, so the texture is attached to one
    // that lasts for this read only.
    GLuint framebuffer = 0;
    gl->glGenFramebuffers(1, &framebuffer);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_texture, 0);
    // This format has the byte order that glReadPixels writes for GL_RGBA, and four bytes a pixel
    // leave no padding between rows.
    QImage read(pixels, QImage::Format_RGBA8888_Premultiplied);
    gl->glReadPixels(0, 0, pixels.width(), pixels.height(), GL_RGBA, GL_UNSIGNED_BYTE, read.bits());
    gl->glBindFramebuffer(GL_FRAMEBUFFER, context->defaultFramebufferObject());
    gl->glDeleteFramebuffers(1, &framebuffer);
    // OpenGL's rows run from the bottom up.
    m_image = read.mirrored().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The converted image is a new one each frame, so its ratio has to be set each time.
    m_image.setDevicePixelRatio(dpr);
    return true;
}

} // namespace brintovale
