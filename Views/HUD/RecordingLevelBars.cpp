#include "Views/HUD/RecordingLevelBars.h"
#include "Views/HUD/RecordingHUDViewState.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSGSimpleRectNode>
#include <algorithm>
#include <cmath>

namespace brintovale {

namespace {
const QColor barColour = QColor::fromRgbF(1, 1, 1, 0.92);
} // namespace

RecordingLevelBars::RecordingLevelBars(QQuickItem *parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents);
    m_timer.setInterval(60);
    connect(&m_timer, &QTimer::timeout, this, &RecordingLevelBars::tick);
}

QObject *RecordingLevelBars::view() const { return m_view.data(); }

void RecordingLevelBars::setView(QObject *view)
{
    auto *state = qobject_cast<RecordingHUDViewState *>(view);
    if (state == m_view)
        return;
    m_view = state;
    Q_EMIT viewChanged();
}

void RecordingLevelBars::setRunning(bool on)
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

void RecordingLevelBars::setBarCount(int count)
{
    count = std::max(0, count);
    if (count == barCount())
        return;
    m_samples.assign(size_t(count), 0.0);
    update();
    Q_EMIT shapeChanged();
}

void RecordingLevelBars::setThreshold(double value)
{
    if (value == m_threshold)
        return;
    m_threshold = value;
    Q_EMIT shapeChanged();
}

void RecordingLevelBars::setVertical(bool value)
{
    if (value == m_vertical)
        return;
    m_vertical = value;
    update();
    Q_EMIT shapeChanged();
}

void RecordingLevelBars::setGain(double value)
{
    if (value == m_gain)
        return;
    m_gain = value;
    update();
    Q_EMIT shapeChanged();
}

bool RecordingLevelBars::tick()
{
    if (m_samples.empty())
        return false;
    const double level = m_view ? m_view->audioLevel() : 0.0;
    const double sample = level >= m_threshold ? level : 0.0;
    if (sample == 0.0 && std::all_of(m_samples.begin(), m_samples.end(), [](double v) { return v == 0.0; }))
        return false;
    m_samples.erase(m_samples.begin());
    m_samples.push_back(sample);
    update();
    return true;
}

QRectF RecordingLevelBars::barRect(int index, const QSizeF &size) const
{
    const int n = barCount();
    const double length = barLength(m_samples[size_t(index)], m_gain);
    if (m_vertical) {
        // Bars 1.5 high, 1 apart, centred on the item.
        const double total = n * 1.5 + std::max(0, n - 1) * 1.0;
        const double y = (size.height() - total) / 2 + index * 2.5;
        return QRectF((size.width() - length) / 2, y, length, 1.5);
    }
    // Bars 2 wide, 2 apart.
    const double total = n * 2.0 + std::max(0, n - 1) * 2.0;
    const double x = (size.width() - total) / 2 + index * 4.0;
    return QRectF(x, (size.height() - length) / 2, 2.0, length);
}

QSGNode *RecordingLevelBars::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    QSGNode *root = old ? old : new QSGNode;
    // Qt's software renderer repaints the region that changed: without a backdrop that is
    // twenty strips two pixels wide, and every layer beneath is painted through that
    // many clip rectangles (a fill that Qt hands to its thread pool each frame). A clear
    // rectangle over the whole item, changed with the bars, makes it one rectangle.
    const bool software = window() && window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
    const int backdrops = software ? 1 : 0;
    const int n = barCount() + backdrops;
    if (!old && software)
        root->appendChildNode(new QSGSimpleRectNode(QRectF(), Qt::transparent));
    while (root->childCount() < n)
        root->appendChildNode(new QSGSimpleRectNode(QRectF(), barColour));
    while (root->childCount() > n) {
        QSGNode *last = root->lastChild();
        root->removeChildNode(last);
        delete last;
    }
    const QSizeF area = size();
    QSGNode *child = root->firstChild();
    if (software) {
        auto *backdrop = static_cast<QSGSimpleRectNode *>(child);
        backdrop->setRect(QRectF(QPointF(), area));
        backdrop->markDirty(QSGNode::DirtyMaterial);
        child = child->nextSibling();
    }
    for (int i = 0; child; child = child->nextSibling(), ++i) {
        auto *bar = static_cast<QSGSimpleRectNode *>(child);
        const QRectF rect = barRect(i, area);
        if (bar->rect() != rect)
            bar->setRect(rect);
    }
    return root;
}

} // namespace brintovale
