#include "Views/HUD/RecordingSignOverlay.h"

#include "Models/L10n.h"
#include "Platform/Wayland/WaylandLayerSurface.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

namespace brintovale {

namespace {
constexpr int kMargin = 12;
constexpr int kHeight = 26;
constexpr int kDot = 10;
constexpr int kPadding = 10;

QFont signFont()
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    return font;
}
} // namespace

RecordingSignOverlay::RecordingSignOverlay(LayerFactory layer, QObject *parent) : QObject(parent), m_factory(std::move(layer)) {}

RecordingSignOverlay::~RecordingSignOverlay() = default;

bool RecordingSignOverlay::isShown() const { return m_surface && m_surface->isMapped(); }

void RecordingSignOverlay::setRecording(bool recording)
{
    if (!recording) {
        if (m_surface)
            m_surface->unmap();
        return;
    }
    if (!m_surface && m_factory)
        m_surface = m_factory();
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!m_surface || !screen)
        return;
    // Read at each show: the interface language may have changed.
    const QString text = L10n::translated(QStringLiteral("正在录音"));
    const QFont font = signFont();
    const int width = kPadding + kDot + 6 + QFontMetrics(font).horizontalAdvance(text) + kPadding;
    const QSize output = screen->geometry().size();
    m_surface->setPlacement(QRect(output.width() - width - kMargin, kMargin, width, kHeight), output,
                            WaylandLayerSurface::Edge::top);
    // No input region at all: the pointer goes through to what lies beneath.
    m_surface->setInputRegion(QRegion());
    const qreal dpr = std::max<qreal>(1, qRound(screen->devicePixelRatio()));
    QImage image(QSize(width, kHeight) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    pill.addRoundedRect(QRectF(0, 0, width, kHeight), kHeight / 2.0, kHeight / 2.0);
    p.fillPath(pill, QColor(20, 20, 20, 230));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 59, 48));
    p.drawEllipse(QRectF(kPadding, (kHeight - kDot) / 2.0, kDot, kDot));
    p.setPen(Qt::white);
    p.setFont(font);
    p.drawText(QRectF(kPadding + kDot + 6, 0, width, kHeight), Qt::AlignVCenter | Qt::AlignLeft, text);
    p.end();
    m_surface->present(image);
}

} // namespace brintovale
