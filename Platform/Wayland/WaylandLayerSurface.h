#pragma once
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QRect>
#include <QRegion>
#include <memory>
#include <optional>
#include <vector>

struct wl_buffer;
struct wl_callback;
struct wl_compositor;
struct wl_cursor_theme;
struct wl_pointer;
struct wl_shm;
struct wl_surface;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

namespace brintovale {

class WaylandConnection;

// A surface on the compositor's overlay layer (the wlroots layer-shell protocol:
// KWin, sway, Hyprland, river, wayfire, labwc), drawn from images in shared
// memory on our own connection. It never takes the keyboard: typing goes on in
// the window the user is in. The pointer reaches it only inside its input region;
// its events are told by the signals, in surface coordinates, on a later turn of
// the event loop (never from inside another client's roundtrip). Main thread only.
class WaylandLayerSurface : public QObject {
    Q_OBJECT
public:
    enum class Edge { top, bottom, left, right };

    // Whether the compositor offers what the surface needs (null connection: false).
    static bool isOffered(const std::shared_ptr<WaylandConnection> &connection);
    // Null where it is not offered. `scope` names the surface for the compositor's rules.
    static std::unique_ptr<WaylandLayerSurface> create(std::shared_ptr<WaylandConnection> connection, const QString &scope);
    ~WaylandLayerSurface() override;

    // Where the surface goes: `rect` in the coordinates of the output it is on
    // (`outputSize` its size), anchored at `edge` and placed by margins from it.
    void setPlacement(const QRect &rect, const QSize &outputSize, Edge edge);
    QRect placement() const { return m_rect; }
    // Where the pointer reaches the surface (surface coordinates); empty: nowhere,
    // nullopt: everywhere.
    void setInputRegion(const std::optional<QRegion> &region);
    // Shows the image (ARGB32 premultiplied, the placement's size times `scale`);
    // the first one maps the surface once the compositor has configured it.
    void present(const QImage &image);
    // Takes the surface off screen; the next present maps it again.
    void unmap();
    bool isMapped() const { return m_mapped; }
    // The compositor has shown the last image and would take another now.
    bool readyForFrame() const { return !m_frameCallback; }

Q_SIGNALS:
    void pointerEntered(QPointF position);
    void pointerLeft();
    void pointerMoved(QPointF position);
    void pointerButton(Qt::MouseButton button, bool pressed);
    void pointerScrolled(QPointF angleDelta);
    void frameDone();
    // The compositor took the surface down (its output went, say); the next present
    // puts it up again.
    void closed();

private:
    struct Buffer;
    WaylandLayerSurface() = default;
    void createRole();
    void bindPointer();
    void applyPlacement();
    void applyInputRegion();
    void commitPending();
    Buffer *freeBuffer(const QSize &size);
    void setCursor(quint32 serial);
    static void onConfigure(void *data, zwlr_layer_surface_v1 *, quint32 serial, quint32 width, quint32 height);
    static void onClosed(void *data, zwlr_layer_surface_v1 *);

    std::shared_ptr<WaylandConnection> m_connection;
    QString m_scope;
    wl_compositor *m_compositor = nullptr;
    wl_shm *m_shm = nullptr;
    zwlr_layer_shell_v1 *m_shell = nullptr;
    wl_surface *m_surface = nullptr;
    zwlr_layer_surface_v1 *m_layer = nullptr;
    wl_pointer *m_pointer = nullptr;
    wl_surface *m_cursorSurface = nullptr;
    wl_cursor_theme *m_cursorTheme = nullptr;
    wl_callback *m_frameCallback = nullptr;
    std::vector<std::unique_ptr<Buffer>> m_buffers;
    QRect m_rect;
    QSize m_outputSize;
    Edge m_edge = Edge::bottom;
    std::optional<QRegion> m_input;
    QImage m_pending;
    bool m_configured = false;
    bool m_mapped = false;
    bool m_pointerInside = false;
};

} // namespace brintovale
