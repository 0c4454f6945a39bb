/*
 * Shows images on a layer-shell overlay and passes pointer events on as Qt signals. present keeps
 * the newest image pending and creates the surface when there is none; the image is committed once
 * the compositor has configured the surface, at once or from onConfigure. commitPending copies it
 * into a shared-memory buffer that stays busy until the compositor releases it. Placement and
 * input region are kept in members, so they can be set before the surface exists and survive
 * unmap. Signals go out through the event queue, not from inside the listeners.
 */
#include "Platform/Wayland/WaylandLayerSurface.h"

#include "Platform/Wayland/WaylandConnection.h"

#include <cstring>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-cursor.h>

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace brintovale {

// One image in memory shared with the compositor. It owns both the wl_buffer and the mapping;
// either may still be null when setting it up failed halfway.
struct WaylandLayerSurface::Buffer {
    wl_buffer *buffer = nullptr;
    void *data = nullptr;
    size_t bytes = 0;
    QSize size;
    // True from the commit until the compositor's release event. The pixels must not be written in
    // between, as the compositor may be reading them.
    bool busy = false;

    ~Buffer()
    {
        if (buffer)
            wl_buffer_destroy(buffer);
        if (data)
            munmap(data, bytes);
    }
};

namespace {
// Emitted on a later turn: the events are read inside whatever roundtrip of this
// connection runs (a paste's keys among them), where QML must not run.
template<typename F>
void later(QObject *owner, F &&f)
{
    // With the owner as context, Qt drops the call if the owner is destroyed before its turn
    // comes.
    QMetaObject::invokeMethod(owner, std::forward<F>(f), Qt::QueuedConnection);
}
} // namespace

bool WaylandLayerSurface::isOffered(const std::shared_ptr<WaylandConnection> &connection)
{
    return connection && connection->globalVersion(zwlr_layer_shell_v1_interface.name) > 0
        && connection->globalVersion(wl_compositor_interface.name) > 0 && connection->globalVersion(wl_shm_interface.name) > 0;
}

std::unique_ptr<WaylandLayerSurface> WaylandLayerSurface::create(std::shared_ptr<WaylandConnection> connection,
                                                                 const QString &scope)
{
    if (!isOffered(connection))
        return nullptr;
    std::unique_ptr<WaylandLayerSurface> s(new WaylandLayerSurface);
    s->m_connection = std::move(connection);
    s->m_scope = scope;
    // Version 4 for damage in buffer coordinates; 3 has buffer scale.
    s->m_compositor = static_cast<wl_compositor *>(s->m_connection->bind(&wl_compositor_interface, 4));
    s->m_shm = static_cast<wl_shm *>(s->m_connection->bind(&wl_shm_interface, 1));
    s->m_shell = static_cast<zwlr_layer_shell_v1 *>(s->m_connection->bind(&zwlr_layer_shell_v1_interface, 4));
    // Returning here destroys the object, and its destructor releases whichever globals were
    // bound.
    if (!s->m_compositor || !s->m_shm || !s->m_shell)
        return nullptr;
    s->bindPointer();
    s->m_connection->flush();
    return s;
}

// Harmless to call again: it returns at once when the pointer exists. The cursor theme is loaded
// here too, once, together with the pointer.
void WaylandLayerSurface::bindPointer()
{
    // A seat that had no pointer at the start (a mouse plugged in later) gets one at
    // the next frame shown.
    if (m_pointer || !m_connection->seat() || !m_connection->seatHasPointer())
        return;
    m_pointer = wl_seat_get_pointer(m_connection->seat());
    // The empty entries at the end are needed: libwayland aborts when an event arrives that has no
    // handler.
    static const wl_pointer_listener listener = {
        // enter
        [](void *data, wl_pointer *, quint32 serial, wl_surface *surface, wl_fixed_t x, wl_fixed_t y) {
            auto *self = static_cast<WaylandLayerSurface *>(data);
            // An event for a surface already destroyed on our side carries null, and m_surface is
            // null after unmap, so equality alone would let that pair through.
            if (surface != self->m_surface || !surface)
                return;
            self->m_pointerInside = true;
            // Done here and not on a later turn, because the compositor accepts a cursor only with
            // the serial of the current enter.
            self->setCursor(serial);
            const QPointF at(wl_fixed_to_double(x), wl_fixed_to_double(y));
            later(self, [self, at] { Q_EMIT self->pointerEntered(at); });
        },
        // leave
        [](void *data, wl_pointer *, quint32, wl_surface *) {
            auto *self = static_cast<WaylandLayerSurface *>(data);
            // After unmap the flag is already cleared and pointerLeft queued, so a late leave does
            // not report it twice.
            if (!self->m_pointerInside)
                return;
            self->m_pointerInside = false;
            later(self, [self] { Q_EMIT self->pointerLeft(); });
        },
        // motion
        [](void *data, wl_pointer *, quint32, wl_fixed_t x, wl_fixed_t y) {
            auto *self = static_cast<WaylandLayerSurface *>(data);
            if (!self->m_pointerInside)
                return;
            const QPointF at(wl_fixed_to_double(x), wl_fixed_to_double(y));
            later(self, [self, at] { Q_EMIT self->pointerMoved(at); });
        },
        // button
        [](void *data, wl_pointer *, quint32, quint32, quint32 button, quint32 state) {
            auto *self = static_cast<WaylandLayerSurface *>(data);
            if (!self->m_pointerInside)
                return;
            const Qt::MouseButton b = button == BTN_LEFT    ? Qt::LeftButton
                                      : button == BTN_RIGHT  ? Qt::RightButton
                                      : button == BTN_MIDDLE ? Qt::MiddleButton
                                                             : Qt::NoButton;
            if (b == Qt::NoButton)
                return;
            const bool pressed = state == WL_POINTER_BUTTON_STATE_PRESSED;
            later(self, [self, b, pressed] { Q_EMIT self->pointerButton(b, pressed); });
        },
        // axis: 10 units a wheel step, where Qt counts 120
        [](void *data, wl_pointer *, quint32, quint32 axis, wl_fixed_t value) {
            auto *self = static_cast<WaylandLayerSurface *>(data);
            if (!self->m_pointerInside)
                return;
            // One wheel step down is 10 and becomes -120. The sign turns because Wayland counts
            // downwards as positive and Qt upwards.
            const double v = -wl_fixed_to_double(value) * 12;
            const QPointF delta = axis == WL_POINTER_AXIS_HORIZONTAL_SCROLL ? QPointF(v, 0) : QPointF(0, v);
            later(self, [self, delta] { Q_EMIT self->pointerScrolled(delta); });
        },
        [](void *, wl_pointer *) {},                         // frame
        [](void *, wl_pointer *, quint32) {},                // axis_source
        [](void *, wl_pointer *, quint32, quint32) {},       // axis_stop
        [](void *, wl_pointer *, quint32, qint32) {},        // axis_discrete
#ifdef WL_POINTER_AXIS_VALUE120_SINCE_VERSION
        [](void *, wl_pointer *, quint32, qint32) {},        // axis_value120
#endif
    };
    wl_pointer_add_listener(m_pointer, &listener, this);
    const QByteArray theme = qgetenv("XCURSOR_THEME");
    const int size = qEnvironmentVariableIntValue("XCURSOR_SIZE");
    // An unset or non-numeric size reads as 0 and becomes 24; a null name loads the default theme.
    m_cursorTheme = wl_cursor_theme_load(theme.isEmpty() ? nullptr : theme.constData(), size > 0 ? size : 24, m_shm);
    m_cursorSurface = wl_compositor_create_surface(m_compositor);
}

WaylandLayerSurface::~WaylandLayerSurface()
{
    // The surface goes first, so the buffers freed next are no longer on show. The pointerLeft
    // that unmap may queue is dropped with this object.
    unmap();
    m_buffers.clear();
    if (m_cursorSurface)
        wl_surface_destroy(m_cursorSurface);
    if (m_cursorTheme)
        wl_cursor_theme_destroy(m_cursorTheme);
    if (m_pointer)
        wl_pointer_release(m_pointer);
    if (m_shell)
        zwlr_layer_shell_v1_destroy(m_shell);
    if (m_shm)
        wl_shm_destroy(m_shm);
    if (m_compositor)
        wl_compositor_destroy(m_compositor);
    // The destroy requests above are only queued until they are flushed. The connection is shared,
    // so its closing cannot be relied on to send them.
    if (m_connection)
        m_connection->flush();
}

void WaylandLayerSurface::setCursor(quint32 serial)
{
    if (!m_cursorTheme || !m_cursorSurface)
        return;
    // Themes differ in the name of the plain arrow. When neither name is found, no cursor is set.
    wl_cursor *cursor = wl_cursor_theme_get_cursor(m_cursorTheme, "left_ptr");
    if (!cursor)
        cursor = wl_cursor_theme_get_cursor(m_cursorTheme, "default");
    if (!cursor || cursor->image_count == 0)
        return;
    wl_cursor_image *image = cursor->images[0];
    // The buffer belongs to the cursor theme and must not be destroyed here.
    wl_buffer *buffer = wl_cursor_image_get_buffer(image);
    if (!buffer)
        return;
    wl_surface_attach(m_cursorSurface, buffer, 0, 0);
    wl_surface_damage(m_cursorSurface, 0, 0, int(image->width), int(image->height));
    wl_surface_commit(m_cursorSurface);
    wl_pointer_set_cursor(m_pointer, serial, m_cursorSurface, int(image->hotspot_x), int(image->hotspot_y));
    m_connection->flush();
}

// Called from present when there is no layer and the rectangle is not empty. The size must be set
// before the first commit: the protocol refuses a size of 0 on an axis not anchored to both edges.
void WaylandLayerSurface::createRole()
{
    m_surface = wl_compositor_create_surface(m_compositor);
    // No output named: the compositor's own choice, the one the user is working on.
    m_layer = zwlr_layer_shell_v1_get_layer_surface(m_shell, m_surface, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                    m_scope.toUtf8().constData());
    static const zwlr_layer_surface_v1_listener listener = {&WaylandLayerSurface::onConfigure, &WaylandLayerSurface::onClosed};
    zwlr_layer_surface_v1_add_listener(m_layer, &listener, this);
    // The keyboard focus stays with the window the user is working in.
    zwlr_layer_surface_v1_set_keyboard_interactivity(m_layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    m_configured = false;
    applyPlacement();
    applyInputRegion();
    // The first commit carries no buffer: the compositor answers it with a configure.
    wl_surface_commit(m_surface);
    m_connection->flush();
}

void WaylandLayerSurface::applyPlacement()
{
    // Nothing to do without a layer; present sees to it that the rectangle is not empty before one
    // is created.
    if (!m_layer || m_rect.isEmpty())
        return;
    const QRect &r = m_rect;
    quint32 anchor = 0;
    int top = 0, right = 0, bottom = 0, left = 0;
    // The surface is anchored to a corner, and margins place it from there. On an output 1080
    // high, a bottom rectangle at y 1000 with height 60 gets the margin 1080 - 1000 - 60 = 20. Top
    // and left come to the same request; bottom and right measure from the far edge and so need
    // the output's size.
    switch (m_edge) {
    case Edge::top:
        anchor = ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT;
        top = r.y();
        left = r.x();
        break;
    case Edge::bottom:
        anchor = ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT;
        bottom = m_outputSize.height() - r.y() - r.height();
        left = r.x();
        break;
    case Edge::left:
        anchor = ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP;
        left = r.x();
        top = r.y();
        break;
    case Edge::right:
        anchor = ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT | ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP;
        right = m_outputSize.width() - r.x() - r.width();
        top = r.y();
        break;
    }
    // These three requests take effect with the surface's next commit, which is left to the
    // caller.
    zwlr_layer_surface_v1_set_size(m_layer, quint32(r.width()), quint32(r.height()));
    zwlr_layer_surface_v1_set_anchor(m_layer, anchor);
    zwlr_layer_surface_v1_set_margin(m_layer, top, right, bottom, left);
}

void WaylandLayerSurface::setPlacement(const QRect &rect, const QSize &outputSize, Edge edge)
{
    if (rect == m_rect && outputSize == m_outputSize && edge == m_edge)
        return;
    // Has to be worked out before m_rect is overwritten.
    const bool resized = rect.size() != m_rect.size();
    m_rect = rect;
    m_outputSize = outputSize;
    m_edge = edge;
    if (!m_layer)
        return;
    applyPlacement();
    // A new size waits for an image of that size (the next present commits both);
    // a move alone is committed now, over the image already shown.
    if (!resized && m_mapped) {
        wl_surface_commit(m_surface);
        m_connection->flush();
    }
}

void WaylandLayerSurface::setInputRegion(const std::optional<QRegion> &region)
{
    if (region == m_input)
        return;
    m_input = region;
    if (!m_surface)
        return;
    applyInputRegion();
    // With an image pending, its own commit carries the region along. Before the first image is
    // shown, there is nothing to commit for.
    if (m_mapped && m_pending.isNull()) {
        wl_surface_commit(m_surface);
        m_connection->flush();
    }
}

void WaylandLayerSurface::applyInputRegion()
{
    if (!m_surface)
        return;
    // No region means that the whole surface takes input. An empty region is something else: it
    // adds no rectangle below, so the pointer goes through to what lies beneath.
    if (!m_input) {
        wl_surface_set_input_region(m_surface, nullptr);
        return;
    }
    wl_region *region = wl_compositor_create_region(m_compositor);
    for (const QRect &r : *m_input)
        wl_region_add(region, r.x(), r.y(), r.width(), r.height());
    wl_surface_set_input_region(m_surface, region);
    // The compositor copies the region when it is set, so ours can go at once.
    wl_region_destroy(region);
}

// Returns a buffer that is not busy, creating one when needed, or null when the memory cannot be
// had. m_buffers keeps the ownership.
WaylandLayerSurface::Buffer *WaylandLayerSurface::freeBuffer(const QSize &size)
{
    // Buffers of another size go once the compositor has let them go.
    std::erase_if(m_buffers, [&](const std::unique_ptr<Buffer> &b) { return !b->busy && b->size != size; });
    // After the erase above, a buffer that is not busy has the wanted size.
    for (const auto &b : m_buffers)
        if (!b->busy)
            return b.get();
    // Four bytes a pixel: 200 x 50 gives a stride of 800 and 40000 bytes.
    const int stride = size.width() * 4;
    const size_t bytes = size_t(stride) * size_t(size.height());
    const int fd = memfd_create("brintovale-layer", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto b = std::make_unique<Buffer>();
    // A new memfd is empty; touching a mapping beyond the file's end would raise SIGBUS.
    if (ftruncate(fd, off_t(bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    void *data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    b->data = data;
    b->bytes = bytes;
    b->size = size;
    wl_shm_pool *pool = wl_shm_create_pool(m_shm, fd, int(bytes));
    b->buffer = wl_shm_pool_create_buffer(pool, 0, size.width(), size.height(), stride, WL_SHM_FORMAT_ARGB8888);
    // The buffer keeps the pool's memory alive, and the mapping outlasts the descriptor, so
    // neither pool nor descriptor is needed any longer.
    wl_shm_pool_destroy(pool);
    close(fd);
    static const wl_buffer_listener listener = {[](void *data, wl_buffer *) { static_cast<Buffer *>(data)->busy = false; }};
    // The listener keeps the Buffer's address. It stays valid when m_buffers grows, since only the
    // owning pointers move.
    wl_buffer_add_listener(b->buffer, &listener, b.get());
    m_buffers.push_back(std::move(b));
    return m_buffers.back().get();
}

// Takes the newest image: one still waiting for a configure is replaced, not queued. Without a
// placement the image is ignored, so setPlacement has to come first.
void WaylandLayerSurface::present(const QImage &image)
{
    if (image.isNull() || m_rect.isEmpty())
        return;
    // Premultiplied ARGB in native order is what ARGB8888 is on a little-endian machine.
    m_pending = image.format() == QImage::Format_ARGB32_Premultiplied
        ? image
        : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!m_layer)
        createRole();
    bindPointer();
    // Otherwise the image waits in m_pending until onConfigure commits it; attaching a buffer
    // before the first configure is a protocol error.
    if (m_configured)
        commitPending();
}

void WaylandLayerSurface::commitPending()
{
    if (m_pending.isNull() || !m_surface)
        return;
    // Taken out before a buffer is sought, so when none can be had this image is dropped and not
    // tried again.
    const QImage image = std::exchange(m_pending, QImage());
    Buffer *b = freeBuffer(image.size());
    if (!b)
        return;
    const int stride = image.width() * 4;
    auto *out = static_cast<uchar *>(b->data);
    // Copied row by row, so the image's own line length need not match the buffer's stride.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(out + size_t(y) * size_t(stride), image.constScanLine(y), size_t(stride));
    b->busy = true;
    // Sent again so that a new size takes effect in the same commit as the image made for it.
    applyPlacement();
    // The scale is a whole number, at least 1: a ratio of 1.5 becomes 2. At scale 2 a 400 x 100
    // image covers 200 x 50 on the surface.
    wl_surface_set_buffer_scale(m_surface, std::max(1, qRound(image.devicePixelRatio())));
    wl_surface_attach(m_surface, b->buffer, 0, 0);
    wl_surface_damage_buffer(m_surface, 0, 0, image.width(), image.height());
    // One callback is outstanding at a time, so several images committed before it fires lead to a
    // single frameDone.
    if (!m_frameCallback) {
        m_frameCallback = wl_surface_frame(m_surface);
        static const wl_callback_listener listener = {[](void *data, wl_callback *callback, quint32) {
            auto *self = static_cast<WaylandLayerSurface *>(data);
            // A frame callback fires once. Clearing the member lets the next commit ask for
            // another.
            wl_callback_destroy(callback);
            self->m_frameCallback = nullptr;
            later(self, [self] { Q_EMIT self->frameDone(); });
        }};
        wl_callback_add_listener(m_frameCallback, &listener, this);
    }
    wl_surface_commit(m_surface);
    m_mapped = true;
    m_connection->flush();
}

void WaylandLayerSurface::unmap()
{
    // The role goes with the surface: the next present sets both up anew, which is
    // what the protocol asks of a surface mapped again anyway.
    if (m_frameCallback) {
        // Without this the callback could still fire for a surface that is gone. No frameDone
        // follows for that frame.
        wl_callback_destroy(m_frameCallback);
        m_frameCallback = nullptr;
    }
    if (m_layer) {
        // The role object has to be destroyed before its wl_surface. The buffers are kept, for the
        // next present to use again.
        zwlr_layer_surface_v1_destroy(m_layer);
        m_layer = nullptr;
    }
    if (m_surface) {
        wl_surface_destroy(m_surface);
        m_surface = nullptr;
    }
    m_pending = QImage();
    m_configured = false;
    m_mapped = false;
    // The leave handler ignores events once the flag is cleared, so the leaving is reported from
    // here.
    if (m_pointerInside) {
        m_pointerInside = false;
        later(this, [this] { Q_EMIT pointerLeft(); });
    }
    if (m_connection)
        m_connection->flush();
}

void WaylandLayerSurface::onConfigure(void *data, zwlr_layer_surface_v1 *layer, quint32 serial, quint32, quint32)
{
    auto *self = static_cast<WaylandLayerSurface *>(data);
    // The acknowledgement must come before the commit that answers the configure. The size the
    // compositor suggests is not used; the placement decides.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    self->m_configured = true;
    if (!self->m_pending.isNull()) {
        self->commitPending();
    } else if (self->m_mapped) {
        // Without a new image, a bare commit lets the acknowledgement take effect over the one
        // already shown.
        wl_surface_commit(self->m_surface);
        self->m_connection->flush();
    }
}

void WaylandLayerSurface::onClosed(void *data, zwlr_layer_surface_v1 *)
{
    auto *self = static_cast<WaylandLayerSurface *>(data);
    // Put off to a later turn, so the layer is not destroyed inside its own listener. closed comes
    // after unmap, so its receiver finds no surface left and may present again.
    later(self, [self] {
        self->unmap();
        Q_EMIT self->closed();
    });
}

} // namespace brintovale
