#pragma once
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <cmath>
#include <vector>

namespace brintovale {

class RecordingHUDViewState;

// The recording's scrolling level bars, drawn as plain rectangle nodes: every 0.06 s
// the view's level (0 below the threshold) is appended and the oldest drops out on the
// left. Kept out of the QML engine: a script tick that rebuilt an array and re-ran a
// binding per bar 16 times a second was most of the HUD's cost while recording.
class RecordingLevelBars : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QObject *view READ view WRITE setView NOTIFY viewChanged)
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(int barCount READ barCount WRITE setBarCount NOTIFY shapeChanged)
    Q_PROPERTY(double threshold READ threshold WRITE setThreshold NOTIFY shapeChanged)
    Q_PROPERTY(bool vertical READ vertical WRITE setVertical NOTIFY shapeChanged)
    Q_PROPERTY(double gain READ gain WRITE setGain NOTIFY shapeChanged)
public:
    explicit RecordingLevelBars(QQuickItem *parent = nullptr);

    QObject *view() const;
    void setView(QObject *view);
    bool running() const { return m_running; }
    void setRunning(bool on);
    int barCount() const { return int(m_samples.size()); }
    void setBarCount(int count);
    double threshold() const { return m_threshold; }
    void setThreshold(double value);
    bool vertical() const { return m_vertical; }
    void setVertical(bool value);
    double gain() const { return m_gain; }
    void setGain(double value);

    // Oldest first; 0 where the level was below the threshold.
    const std::vector<double> &samples() const { return m_samples; }
    // A bar's length for a sample: 1.5 points at rest, growing with the root of the level.
    static double barLength(double sample, double gain) { return sample > 0 ? 1.5 + gain * std::sqrt(sample) : 1.5; }
    // Where bar i lies in an item of the given size.
    QRectF barRect(int index, const QSizeF &size) const;
    // Takes one level now (the timer's step); true when the bars changed. Silence over
    // bars already at rest changes nothing, so no frame is drawn while nobody speaks.
    bool tick();

Q_SIGNALS:
    void viewChanged();
    void runningChanged();
    void shapeChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    QPointer<RecordingHUDViewState> m_view;
    QTimer m_timer;
    bool m_running = false;
    double m_threshold = 0.08;
    bool m_vertical = false;
    double m_gain = 10.5;
    std::vector<double> m_samples = std::vector<double>(20, 0.0);
};

} // namespace brintovale
