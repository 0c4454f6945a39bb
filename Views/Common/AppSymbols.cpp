#include "Views/Common/AppSymbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <syslog.h>

static void initCommonResources()
{
    Q_INIT_RESOURCE(common);
    Q_INIT_RESOURCE(qmlcache_common);
}

namespace brintovale {

namespace {
const QHash<QString, QString> &names()
{
    // Built once, even when first uses race (static initialisation is thread-safe).
    static const QHash<QString, QString> table{
        {QStringLiteral("app.badge"), QStringLiteral("app-window")},
        {QStringLiteral("macwindow"), QStringLiteral("app-window")},
        {QStringLiteral("arrow.down"), QStringLiteral("arrow-down")},
        {QStringLiteral("arrow.down.right"), QStringLiteral("arrow-down-right")},
        {QStringLiteral("arrow.left"), QStringLiteral("arrow-left")},
        {QStringLiteral("arrow.right"), QStringLiteral("arrow-right")},
        {QStringLiteral("arrow.up"), QStringLiteral("arrow-up")},
        {QStringLiteral("arrow.up.right"), QStringLiteral("arrow-up-right")},
        {QStringLiteral("audio-lines"), QStringLiteral("audio-lines")},
        {QStringLiteral("waveform"), QStringLiteral("audio-lines")},
        {QStringLiteral("waveform.badge.exclamationmark"), QStringLiteral("audio-lines")},
        {QStringLiteral("waveform.badge.magnifyingglass"), QStringLiteral("audio-lines")},
        {QStringLiteral("waveform.badge.plus"), QStringLiteral("audio-lines")},
        {QStringLiteral("waveform.badge.xmark"), QStringLiteral("audio-lines")},
        {QStringLiteral("waveform.circle.fill"), QStringLiteral("audio-lines")},
        {QStringLiteral("seal"), QStringLiteral("badge")},
        {QStringLiteral("checkmark.seal.fill"), QStringLiteral("badge-check")},
        {QStringLiteral("book"), QStringLiteral("book-open")},
        {QStringLiteral("text.book.closed"), QStringLiteral("book-open-text")},
        {QStringLiteral("text.book.closed.fill"), QStringLiteral("book-open-text")},
        {QStringLiteral("brain.head.profile"), QStringLiteral("brain")},
        {QStringLiteral("brain"), QStringLiteral("brain")},
        {QStringLiteral("checkmark"), QStringLiteral("check")},
        {QStringLiteral("chevron.down"), QStringLiteral("chevron-down")},
        {QStringLiteral("chevron.left"), QStringLiteral("chevron-left")},
        {QStringLiteral("chevron.right"), QStringLiteral("chevron-right")},
        {QStringLiteral("chevron.up"), QStringLiteral("chevron-up")},
        {QStringLiteral("chevron.up.chevron.down"), QStringLiteral("chevrons-up-down")},
        {QStringLiteral("circle"), QStringLiteral("circle")},
        {QStringLiteral("exclamationmark.circle"), QStringLiteral("circle-alert")},
        {QStringLiteral("arrow.down.circle"), QStringLiteral("circle-arrow-down")},
        {QStringLiteral("arrow.down.circle.fill"), QStringLiteral("circle-arrow-down")},
        {QStringLiteral("checkmark.circle"), QStringLiteral("circle-check")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("circle-check")},
        {QStringLiteral("circle.dashed"), QStringLiteral("circle-dashed")},
        {QStringLiteral("circle.inset.filled"), QStringLiteral("circle-dot")},
        {QStringLiteral("largecircle.fill.circle"), QStringLiteral("circle-dot")},
        {QStringLiteral("pause.circle.fill"), QStringLiteral("circle-pause")},
        {QStringLiteral("plus.circle"), QStringLiteral("circle-plus")},
        {QStringLiteral("questionmark.circle"), QStringLiteral("circle-question-mark")},
        {QStringLiteral("xmark.circle"), QStringLiteral("circle-x")},
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("circle-x")},
        {QStringLiteral("clock"), QStringLiteral("clock")},
        {QStringLiteral("cloud"), QStringLiteral("cloud")},
        {QStringLiteral("icloud.and.arrow.down"), QStringLiteral("cloud-download")},
        {QStringLiteral("doc.on.clipboard"), QStringLiteral("copy")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("copy")},
        {QStringLiteral("cpu"), QStringLiteral("cpu")},
        {QStringLiteral("dock.rectangle"), QStringLiteral("dock")},
        {QStringLiteral("square.and.arrow.down"), QStringLiteral("download")},
        {QStringLiteral("arrow.up.right.square"), QStringLiteral("external-link")},
        {QStringLiteral("arrow.down.doc"), QStringLiteral("file-down")},
        {QStringLiteral("doc.badge.plus"), QStringLiteral("file-text")},
        {QStringLiteral("doc.plaintext"), QStringLiteral("file-text")},
        {QStringLiteral("doc.text"), QStringLiteral("file-text")},
        {QStringLiteral("folder"), QStringLiteral("folder")},
        {QStringLiteral("globe"), QStringLiteral("globe")},
        {QStringLiteral("hand.raised.fill"), QStringLiteral("hand")},
        {QStringLiteral("externaldrive"), QStringLiteral("hard-drive")},
        {QStringLiteral("internaldrive"), QStringLiteral("hard-drive")},
        {QStringLiteral("hourglass"), QStringLiteral("hourglass")},
        {QStringLiteral("photo"), QStringLiteral("image")},
        {QStringLiteral("tray"), QStringLiteral("inbox")},
        {QStringLiteral("infinity.circle.fill"), QStringLiteral("infinity")},
        {QStringLiteral("info.circle"), QStringLiteral("info")},
        {QStringLiteral("info.circle.fill"), QStringLiteral("info")},
        {QStringLiteral("key"), QStringLiteral("key-round")},
        {QStringLiteral("key.horizontal"), QStringLiteral("key-round")},
        {QStringLiteral("keyboard"), QStringLiteral("keyboard")},
        {QStringLiteral("checklist"), QStringLiteral("list-checks")},
        {QStringLiteral("textformat.123"), QStringLiteral("list-ordered")},
        {QStringLiteral("lock"), QStringLiteral("lock")},
        {QStringLiteral("envelope"), QStringLiteral("mail")},
        {QStringLiteral("bubble.left.and.text.bubble.right"), QStringLiteral("message-square-text")},
        {QStringLiteral("text.bubble"), QStringLiteral("message-square-text")},
        {QStringLiteral("mic"), QStringLiteral("mic")},
        {QStringLiteral("mic.badge.plus"), QStringLiteral("mic")},
        {QStringLiteral("mic.fill"), QStringLiteral("mic")},
        {QStringLiteral("mic.slash"), QStringLiteral("mic-off")},
        {QStringLiteral("play.rectangle"), QStringLiteral("monitor-play")},
        {QStringLiteral("point.3.connected.trianglepath.dotted"), QStringLiteral("network")},
        {QStringLiteral("xmark.octagon.fill"), QStringLiteral("octagon-x")},
        {QStringLiteral("shippingbox"), QStringLiteral("package")},
        {QStringLiteral("rectangle.bottomthird.inset.filled"), QStringLiteral("panel-bottom")},
        {QStringLiteral("rectangle.leadingthird.inset.filled"), QStringLiteral("panel-left")},
        {QStringLiteral("sidebar.left"), QStringLiteral("panel-left")},
        {QStringLiteral("panel-left-close"), QStringLiteral("panel-left-close")},
        {QStringLiteral("panel-left-open"), QStringLiteral("panel-left-open")},
        {QStringLiteral("rectangle.trailingthird.inset.filled"), QStringLiteral("panel-right")},
        {QStringLiteral("menubar.rectangle"), QStringLiteral("panel-top")},
        {QStringLiteral("rectangle.topthird.inset.filled"), QStringLiteral("panel-top")},
        {QStringLiteral("pause.fill"), QStringLiteral("pause")},
        {QStringLiteral("pencil"), QStringLiteral("pencil")},
        {QStringLiteral("play.fill"), QStringLiteral("play")},
        {QStringLiteral("plus"), QStringLiteral("plus")},
        {QStringLiteral("power"), QStringLiteral("power")},
        {QStringLiteral("radio-receiver"), QStringLiteral("radio-receiver")},
        {QStringLiteral("antenna.radiowaves.left.and.right"), QStringLiteral("radio-tower")},
        {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("refresh-cw")},
        {QStringLiteral("arrow.triangle.2.circlepath.circle.fill"), QStringLiteral("refresh-cw")},
        {QStringLiteral("arrow.counterclockwise"), QStringLiteral("rotate-ccw")},
        {QStringLiteral("arrow.trianglehead.counterclockwise.rotate.90"), QStringLiteral("rotate-ccw")},
        {QStringLiteral("clock.arrow.circlepath"), QStringLiteral("rotate-ccw")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("rotate-cw")},
        {QStringLiteral("scope"), QStringLiteral("scan")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("search")},
        {QStringLiteral("gearshape"), QStringLiteral("settings")},
        {QStringLiteral("exclamationmark.shield.fill"), QStringLiteral("shield-alert")},
        {QStringLiteral("shield.checkered"), QStringLiteral("shield-check")},
        {QStringLiteral("sparkle"), QStringLiteral("sparkle")},
        {QStringLiteral("sparkles"), QStringLiteral("sparkles")},
        {QStringLiteral("stethoscope"), QStringLiteral("stethoscope")},
        {QStringLiteral("terminal"), QStringLiteral("terminal")},
        {QStringLiteral("text.badge.xmark"), QStringLiteral("text-cursor")},
        {QStringLiteral("text.cursor"), QStringLiteral("text-cursor")},
        {QStringLiteral("text.quote"), QStringLiteral("text-quote")},
        {QStringLiteral("timer"), QStringLiteral("timer")},
        {QStringLiteral("trash"), QStringLiteral("trash")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("triangle-alert")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("triangle-alert")},
        {QStringLiteral("square.and.arrow.up"), QStringLiteral("upload")},
        {QStringLiteral("person.fill"), QStringLiteral("user-round")},
        {QStringLiteral("speaker.slash.fill"), QStringLiteral("volume-x")},
        {QStringLiteral("wand.and.stars"), QStringLiteral("wand-sparkles")},
        {QStringLiteral("wifi"), QStringLiteral("wifi")},
        {QStringLiteral("wrench"), QStringLiteral("wrench")},
        {QStringLiteral("xmark"), QStringLiteral("x")},
        {QStringLiteral("bolt.fill"), QStringLiteral("zap")},
    };
    return table;
}

const QString &folder()
{
    static const QString path = [] {
        initCommonResources();
        return QStringLiteral(":/Brintovale/Icons/");
    }();
    return path;
}
} // namespace

QString AppSymbols::resourceFolder() { return folder(); }

int AppSymbols::tableSize() { return int(names().size()); }

QString AppSymbols::mappedName(const QString &name)
{
    return names().value(name, name);
}

AppSymbols::Resolved AppSymbols::resolve(const QString &name)
{
    Resolved r;
    r.mappedName = mappedName(name);
    const QString path = folder() + r.mappedName + QStringLiteral(".svg");
    if (!r.mappedName.isEmpty() && QFile::exists(path)) {
        r.resourcePath = path;
        r.accessibleName = QString(r.mappedName).replace(QLatin1Char('-'), QLatin1Char(' '));
        return r;
    }
    // The plain system log, not the application's log file.
    ::syslog(LOG_WARNING, "Missing Lucide icon: %s", name.toUtf8().constData());
    r.isFallback = true;
    const QString fallback = folder() + QStringLiteral("circle-question-mark.svg");
    if (QFile::exists(fallback))
        r.resourcePath = fallback;
    return r;
}

QImage AppSymbols::image(const QString &name, int size, const QColor &color)
{
    const int edge = qMax(1, size);
    QImage img(edge, edge, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    const Resolved r = resolve(name);
    if (r.resourcePath.isEmpty())
        return img;
    QFile file(r.resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        return img;
    // The icons stroke with currentColor; the tint replaces it.
    QByteArray svg = file.readAll();
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing);
    if (color.alphaF() < 1.0)
        painter.setOpacity(color.alphaF());
    renderer.render(&painter, QRectF(0, 0, edge, edge));
    return img;
}

} // namespace brintovale
