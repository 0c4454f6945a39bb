#pragma once
#include <QQuickItem>
#include <QTimer>

namespace brintovale {

// The processing loader's "pixel scan": a 20 x 4 grid of 2-point dots with a band of
// brightness that sweeps across it once every two seconds, a step every 30 ms. Drawn
// as rectangle nodes from C++: a script that painted the grid into a canvas and
// uploaded it as a texture 33 times a second was most of the HUD's cost while it
// transcribed.
class RecordingPixelScan : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(double scanOffset READ scanOffset WRITE setScanOffset NOTIFY scanOffsetChanged)
public:
    static constexpr int columns = 20;
    static constexpr int rows = 4;

    explicit RecordingPixelScan(QQuickItem *parent = nullptr);

    bool running() const { return m_running; }
    void setRunning(bool on);
    // Where the band stands, 0 to 1 across the columns; it keeps its place while paused.
    double scanOffset() const { return m_offset; }
    void setScanOffset(double offset);

    // The opacity of column j's dots with the band at `offset`.
    static double columnOpacity(int column, double offset);
    // Where dot (column, row) lies in an item of the given size.
    static QRectF dotRect(int column, int row, const QSizeF &size);
    // One step of the sweep (the timer's).
    void advance();

Q_SIGNALS:
    void runningChanged();
    void scanOffsetChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    QTimer m_timer;
    bool m_running = false;
    double m_offset = 0;
};

} // namespace brintovale
