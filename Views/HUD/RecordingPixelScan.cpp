#include "Views/HUD/RecordingPixelScan.h"

#include <QQuickWindow>
#include <QSGRectangleNode>
#include <algorithm>
#include <cmath>

namespace brintovale {

namespace {
constexpr double dot = 2;
constexpr double step = 4; // a dot and the 2-point gap after it
} // namespace

RecordingPixelScan::RecordingPixelScan(QQuickItem *parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents);
    m_timer.setInterval(30);
    connect(&m_timer, &QTimer::timeout, this, &RecordingPixelScan::advance);
}

void RecordingPixelScan::setRunning(bool on)
{
    if (on == m_running)
        return;
    m_running = on;
    if (on)
        m_timer.start();
    else
        m_timer.stop();
    Q_EMIT runningChanged();
}

void RecordingPixelScan::setScanOffset(double offset)
{
    if (offset == m_offset)
        return;
    m_offset = offset;
    update();
    Q_EMIT scanOffsetChanged();
}

void RecordingPixelScan::advance()
{
    double next = m_offset + 0.015;
    if (next > 1)
        next -= 1;
    setScanOffset(next);
}

double RecordingPixelScan::columnOpacity(int column, double offset)
{
    const double u = double(column) / (columns - 1);
    double d = std::abs(u - offset);
    d = std::min(d, 1 - d); // the band wraps round from the last column to the first
    return 0.12 + 0.65 * std::max(0.0, 1 - 5 * d);
}

QRectF RecordingPixelScan::dotRect(int column, int row, const QSizeF &size)
{
    const double x0 = (size.width() - (step * columns - (step - dot))) / 2;
    const double y0 = (size.height() - (step * rows - (step - dot))) / 2;
    return QRectF(x0 + step * column, y0 + step * row, dot, dot);
}

QSGNode *RecordingPixelScan::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    QSGNode *root = old;
    if (!root) {
        root = new QSGNode;
        for (int i = 0; i < columns * rows; ++i)
            root->appendChildNode(window()->createRectangleNode());
    }
    const QSizeF area = size();
    QSGNode *child = root->firstChild();
    // Column by column, so the dots of one colour stand next to each other and the
    // OpenGL renderer draws each run of them at once.
    for (int column = 0; column < columns; ++column) {
        const QColor colour = QColor::fromRgbF(1, 1, 1, float(columnOpacity(column, m_offset)));
        for (int row = 0; row < rows; ++row, child = child->nextSibling()) {
            auto *node = static_cast<QSGRectangleNode *>(child);
            const QRectF rect = dotRect(column, row, area);
            if (node->rect() != rect)
                node->setRect(rect);
            if (node->color() != colour)
                node->setColor(colour);
        }
    }
    return root;
}

} // namespace brintovale
