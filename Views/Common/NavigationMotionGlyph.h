#pragma once
#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QString>
#include <QTransform>
#include <initializer_list>

class QPainter;

namespace brintovale {

// One layer of a motion glyph, in the 24 × 24 design grid (origin top left, y down).
struct MotionLayer {
    enum class Kind { image, lookup, stroke, dot };
    Kind kind = Kind::image;
    QString name;              // image: the asset after "Motion-"; lookup: the icon name
    QPainterPath path;         // stroke
    double lineWidth = 2;
    Qt::PenCapStyle cap = Qt::RoundCap;
    Qt::PenJoinStyle join = Qt::MiterJoin;
    double trimFrom = 0;       // the drawn fraction of the path's length
    double trimTo = 1;
    QPointF center;            // dot
    double diameter = 0;
    QTransform transform;      // applied to the layer's 24 × 24 frame
    double opacity = 1;
};
using MotionFrame = QList<MotionLayer>;

// The animated line icons of the sidebar and the settings headings: each glyph is
// a pure function of (symbol, seconds since its motion started); it rests at 0 and
// rests again once its motion is over. A symbol outside the set is its static icon.
namespace NavigationMotionGlyph {
enum class Easing { inOut, out };

// The eased keyframe curve over progress p (0 < p < 1) with ascending times 0 … 1.
double keys(std::initializer_list<double> times, std::initializer_list<double> values, double p,
            Easing easing = Easing::inOut);
double ease(double u, Easing easing);
double clamp01(double v);

// Seconds one motion of the symbol lasts (0.5 for symbols without a table entry).
double duration(const QString &symbol);
bool hasGlyph(const QString &symbol);
MotionFrame glyph(const QString &symbol, double time);
// The rocket's exhaust flame at x seconds into its 2-second cycle.
QPainterPath rocketFlame(double x);
// The fraction [from, to] of the path's length, in drawing order.
QPainterPath trimmed(const QPainterPath &path, double from, double to);

// The glyph assets, the later kit components and their texts (once).
void loadResources();
// Draws the frame centred in a size × size square at `origin`, every part in `color`.
void paint(QPainter &painter, const MotionFrame &frame, const QPointF &origin, double size, const QColor &color);
} // namespace NavigationMotionGlyph

// The QML face of the glyph set: `NavigationMotionGlyph { symbol; time; color }`.
class NavigationMotionGlyphItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString symbol READ symbol WRITE setSymbol NOTIFY symbolChanged)
    Q_PROPERTY(double time READ time WRITE setTime NOTIFY timeChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(double duration READ duration NOTIFY symbolChanged)
public:
    explicit NavigationMotionGlyphItem(QQuickItem *parent = nullptr);
    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    double time() const { return m_time; }
    void setTime(double time);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    double duration() const { return NavigationMotionGlyph::duration(m_symbol); }
    void paint(QPainter *painter) override;

Q_SIGNALS:
    void symbolChanged();
    void timeChanged();
    void colorChanged();

private:
    QString m_symbol;
    double m_time = 0;
    QColor m_color = Qt::black;
};

} // namespace brintovale
