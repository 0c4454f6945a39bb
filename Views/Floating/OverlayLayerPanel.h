#pragma once
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QRegion>
#include <memory>
#include <optional>

class QOffscreenSurface;
class QQuickRenderControl;
class QQuickView;
class QTimer;

namespace brintovale {

class WaylandLayerSurface;

// A QML panel drawn on the compositor's overlay layer: the view renders off screen
// (Qt's own window would get a role that takes the keyboard and cannot be placed)
// and each frame goes to the layer surface; the pointer over the surface comes back
// to the view as Qt's own events, so hover and buttons work as in any window. The
// owner sets the view's geometry in global coordinates as for a window of its own;
// the panel anchors the surface at the screen edge nearest to it. Main thread only.
class OverlayLayerPanel : public QObject {
    Q_OBJECT
public:
    explicit OverlayLayerPanel(std::unique_ptr<WaylandLayerSurface> surface, QObject *parent = nullptr);
    ~OverlayLayerPanel() override;

    // The view to load the content into; never shown itself.
    QQuickView *view() const { return m_view; }
    void show();
    void hide();
    bool isVisible() const { return m_shown; }
    // Where the pointer reaches the panel (view coordinates); empty: nowhere, nullopt: everywhere.
    void setInputRegion(const std::optional<QRegion> &region);
    // Frames drawn so far (for tests and the log).
    quint64 framesPresented() const { return m_frames; }

private:
    void scheduleRender();
    void render();
    void applyPlacement();
    void forwardMouse(int type, QPointF position, Qt::MouseButton button);
    // A frame drawn through OpenGL into a texture of ours, read back into m_image.
    bool renderThroughOpenGL(const QSize &pixels, qreal dpr);

    std::unique_ptr<WaylandLayerSurface> m_surface;
    QQuickRenderControl *m_control;
    QQuickView *m_view;
    QTimer *m_renderTimer;
    QImage m_image;
    QOffscreenSurface *m_glSurface = nullptr;
    unsigned m_texture = 0;
    QSize m_textureSize;
    QPointF m_pointer;
    Qt::MouseButtons m_buttons;
    bool m_initialized = false;
    bool m_failed = false;
    bool m_shown = false;
    bool m_dirty = true;
    quint64 m_frames = 0;
};

} // namespace brintovale
